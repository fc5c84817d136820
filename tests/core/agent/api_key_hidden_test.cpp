#include <gtest/gtest.h>

#include <string>

#include "agent_harness.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

namespace tessaly {
namespace {

// A server that echoes the key it was sent: the key shows nowhere.
TEST(Agent, TheApiKeyNeverShowsInTheLogOrTheStatus) {
    test::TempDir dir;
    test::FakeServer server;
    server.reply("GET", "/api/agent/v1/ping", test::Reply(401, R"({"detail":"chave tsk_secret inválida"})"));
    test::Recorder rec;
    ASSERT_TRUE(SaveConfig(test::readyConfig(server.url(), test::freeUDPPort()), dir.path()));
    auto agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
    EXPECT_TRUE(agent->Start());
    ASSERT_TRUE(rec.waitForLog("ERRO: chave ******** inválida (chave ******** inválida (HTTP 401))"))
        << ::testing::PrintToString(rec.logs());
    agent->Stop();
    EXPECT_EQ(agent->Status().ServerMsg, "chave ******** inválida");
    for (const auto& line : rec.rawLogs()) EXPECT_EQ(line.find("tsk_secret"), std::string::npos) << line;
}

}  // namespace
}  // namespace tessaly
