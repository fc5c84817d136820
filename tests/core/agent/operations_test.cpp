#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "agent/port_owner.h"
#include "agent/udp_listener.h"
#include "agent_harness.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Recorder;
using test::Reply;
using test::TempDir;

constexpr auto delayedStation = R"({"callsign":"PY3XXX","name":"Estação","visibility":"delayed","delay_minutes":15,
    "lat":-29.68,"lon":-51.13,"grid":null,"map_url":"https://mapa/m/PY3XXX","private_url":"https://mapa/p/x"})";

struct Operations : ::testing::Test {
    TempDir dir;
    FakeServer server;
    Recorder rec;
    std::unique_ptr<Agent> agent;
    std::uint16_t port = test::freeUDPPort();

    void SetUp() override {
        server.reply("GET", "/api/agent/v1/ping", Reply(200, delayedStation));
        server.reply("PUT", "/api/agent/v1/config", Reply(200, delayedStation));
        ASSERT_TRUE(SaveConfig(test::readyConfig(server.url(), port), dir.path()));
        agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
    }
    void TearDown() override {
        if (agent) agent->Stop();
    }
    std::size_t listening(std::int64_t p) const {
        return rec.count("Escutando o N1MM na porta UDP " + std::to_string(p));
    }
};

TEST_F(Operations, InvalidSettingsChangeNothing) {
    EXPECT_TRUE(agent->Start());
    const auto fileBefore = test::readFile(dir / "config.json");
    Config c = agent->Config();
    c.Callsign = "  ";
    c.UDPPort = port + 1;
    const auto r = agent->ApplyConfig(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "informe o indicativo");
    EXPECT_EQ(agent->Config().UDPPort, port);
    EXPECT_EQ(test::readFile(dir / "config.json"), fileBefore);
    EXPECT_EQ(listening(port + 1), 0u);
}

TEST_F(Operations, SamePortWhileOpenIsNotReopened) {
    EXPECT_TRUE(agent->Start());
    Config c = agent->Config();
    c.Callsign = " py2aa ";
    c.Server = server.url() + "//";
    ASSERT_TRUE(agent->ApplyConfig(c));
    EXPECT_EQ(agent->Config().Callsign, "PY2AA");
    EXPECT_EQ(agent->Config().Server, server.url());
    EXPECT_EQ(LoadConfig(dir.path()).Callsign, "PY2AA");
    EXPECT_EQ(listening(port), 1u);
}

TEST_F(Operations, NewPortIsOpenedAndTheOldOneClosed) {
    EXPECT_TRUE(agent->Start());
    const auto next = test::freeUDPPort();
    Config c = agent->Config();
    c.UDPPort = next;
    ASSERT_TRUE(agent->ApplyConfig(c));
    EXPECT_EQ(listening(next), 1u);
    EXPECT_TRUE(agent->Status().Listening);
    // The old port is free again; the new one receives.
    auto probe = UDPListener::Open(port, [](std::vector<Datagram>&) {});
    EXPECT_TRUE(probe) << probe.error().Text();
    test::sendUDP(next, "<contactinfo><call>PY2AA</call></contactinfo>");
    ASSERT_TRUE(rec.waitForLog("QSO PY2AA  (na fila)"));
}

TEST_F(Operations, PortThatFailedToOpenIsRetriedOnApply) {
    auto blocker = UDPListener::Open(port, [](std::vector<Datagram>&) {});
    ASSERT_TRUE(blocker);
    EXPECT_TRUE(agent->Start());
    auto s = agent->Status();
    EXPECT_FALSE(s.Listening);
    EXPECT_FALSE(s.ListenErr.empty());
    EXPECT_EQ(rec.countPrefix("ERRO: não foi possível abrir a porta UDP " + std::to_string(port) + ": " + s.ListenErr),
              1u);

    (*blocker)->Close();
    ASSERT_TRUE(agent->ApplyConfig(agent->Config()));
    s = agent->Status();
    EXPECT_TRUE(s.Listening);
    EXPECT_EQ(s.ListenErr, "");
    EXPECT_EQ(listening(port), 1u);
}

// The program that held the port lets go in the middle of a contest: the
// port opens by itself, the operator told once as it closed and once as it
// opened, and the retries in between say nothing new.
TEST_F(Operations, PortTakenAtStartOpensByItselfOnceFreed) {
    agent.reset();
    auto options = test::fastOptions(dir.path(), rec);
    options.PortRetryEvery = 5ms;
    agent = test::makeAgent(rec, options);
    auto blocker = UDPListener::Open(port, [](std::vector<Datagram>&) {});
    ASSERT_TRUE(blocker);
    EXPECT_TRUE(agent->Start());
    const std::string closed = "A porta UDP " + std::to_string(port) + " está fechada (em uso por ";
    ASSERT_TRUE(rec.waitForNotice(closed));
    auto s = agent->Status();
    EXPECT_FALSE(s.Listening);
    EXPECT_TRUE(s.ListenCause.starts_with("em uso por ")) << s.ListenCause;
    // The holder, when the system names it, in the system's words too.
    if (s.ListenCause != "em uso por outro programa") {
        EXPECT_NE(s.ListenErr.find(s.ListenCause), std::string::npos) << s.ListenErr;
    }
    // Several retries, all failing the same way.
    ASSERT_TRUE(rec.waitUntil([&] {
        return std::ranges::count_if(rec.statusesLocked(), [](const Status& st) { return !st.Listening; }) >= 5;
    }));
    EXPECT_EQ(rec.countPrefix("ERRO: não foi possível abrir a porta UDP"), 1u);

    (*blocker)->Close();
    ASSERT_TRUE(rec.waitForNotice("O agente voltou a escutar o N1MM na porta UDP " + std::to_string(port) + "."));
    EXPECT_EQ(listening(port), 1u);
    const auto told = rec.noticesTold();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].starts_with("+" + closed)) << told[0];
    EXPECT_TRUE(
        told[0].ends_with("): nenhum contato do N1MM chega ao agente. Feche o programa que a usa ou escolha "
                          "outra porta em Configuração."))
        << told[0];
    test::sendUDP(port, "<contactinfo><call>PY2AA</call></contactinfo>");
    ASSERT_TRUE(rec.waitForLog("QSO PY2AA  (na fila)"));
}

#ifndef _WIN32
// The socket fails under the agent (here its descriptor is taken away from
// it): the port is told closed, and opens again by itself.
TEST_F(Operations, ASocketThatFailsLaterIsToldAndOpensAgain) {
    agent.reset();
    auto options = test::fastOptions(dir.path(), rec);
    options.PortRetryEvery = 5ms;
    agent = test::makeAgent(rec, options);
    EXPECT_TRUE(agent->Start());
    ASSERT_EQ(listening(port), 1u);
    const auto inodes = udpSocketInodes(test::readFile("/proc/net/udp"), port);
    ASSERT_EQ(inodes.size(), 1u);
    int fd = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == "socket:[" + std::to_string(inodes[0]) + "]") {
            fd = std::stoi(entry.path().filename().string());
        }
    }
    ASSERT_GE(fd, 0);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::dup2(null, fd), fd);
    ::close(null);
    // Wakes the reader on the socket it was waiting on; its next read finds
    // no socket.
    test::sendUDP(port, "<contactinfo><call>PY2AA</call></contactinfo>");
    const std::string p = std::to_string(port);
    ASSERT_TRUE(rec.waitForNotice("A porta UDP " + p + " está fechada (parou de receber: recvfrom: "))
        << ::testing::PrintToString(rec.noticesTold());
    ASSERT_TRUE(rec.waitForNotice("O agente voltou a escutar o N1MM na porta UDP " + p + "."));
    EXPECT_EQ(rec.countPrefix("ERRO: a porta UDP " + p + " parou de receber: recvfrom: "), 1u);
    test::sendUDP(port, "<contactinfo><call>PY2BB</call></contactinfo>");
    ASSERT_TRUE(rec.waitForLog("QSO PY2BB  (na fila)"));
}
#endif

constexpr const char* clearTextWarning = "AVISO: servidor sem HTTPS; a chave de API trafega sem criptografia";

// Plain http stays allowed; the operator is told when the key would cross a
// network in clear text, once per save.
TEST_F(Operations, SavingAPlainHttpServerElsewhereWarnsOnce) {
    for (const auto& [address, warns] : std::vector<std::pair<std::string, bool>>{
             {"http://mapa.example.com", true},
             {"HTTP://Mapa.Example.com:8080/base", true},
             {"http://10.0.0.7", true},
             {"http://127.0.0.1.example.com", true},
             {"http://128.0.0.1", true},
             {"https://mapa.example.com", false},
             {"http://127.0.0.1:8080", false},
             {"http://127.1.2.3", false},
             {"http://localhost:8080", false},
             {"http://LocalHost", false},
             {"http://[::1]:8080", false},
         }) {
        SCOPED_TRACE(address);
        const auto before = rec.count(clearTextWarning);
        Config c = agent->Config();
        c.Server = address;
        ASSERT_TRUE(agent->ApplyConfig(c));
        EXPECT_EQ(rec.count(clearTextWarning) - before, warns ? 1u : 0u);
    }
}

TEST_F(Operations, StartingWithAPlainHttpServerElsewhereWarnsOnce) {
    Config c = test::readyConfig("http://192.0.2.1", port);
    c.APIKey.clear();  // nothing is sent anywhere
    ASSERT_TRUE(SaveConfig(c, dir.path()));
    agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
    EXPECT_TRUE(agent->Start());
    ASSERT_TRUE(rec.waitUntil([&] { return !rec.waitsLocked().empty(); }));
    EXPECT_EQ(rec.count(clearTextWarning), 1u);
}

TEST_F(Operations, SaveFailureIsWrappedWithItsCause) {
    EXPECT_TRUE(agent->Start());
    std::filesystem::create_directory(dir / "config.json.tmp");  // the write cannot happen
    Config c = agent->Config();
    c.Callsign = "PY2AA";
    const auto r = agent->ApplyConfig(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("não foi possível salvar: ")) << r.error().Text();
    ASSERT_NE(r.error().Cause(), nullptr);
    EXPECT_EQ(r.error().Text(), "não foi possível salvar: " + r.error().Cause()->Text());
    EXPECT_EQ(agent->Config().Callsign, "PY3XXX");
}

TEST_F(Operations, TestConnectionTouchesNothing) {
    EXPECT_TRUE(agent->Start());
    ASSERT_TRUE(rec.waitUntil([&] { return !rec.waitsLocked().empty(); }));  // first ping done
    const auto statusBefore = agent->Status();
    const auto logsBefore = rec.logs().size();
    server.on("GET", "/api/agent/v1/ping", [](const test::ReceivedRequest& req) {
        if (req.header("X-Api-Key") == "wrong") return Reply(401, R"({"detail":"Chave de API inválida"})");
        return Reply(200, delayedStation);
    });
    Config c = agent->Config();
    c.APIKey = " wrong ";
    const auto r = agent->TestConnection(c);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().API(), nullptr);
    EXPECT_EQ(r.error().API()->Status, 401);
    EXPECT_EQ(r.error().Text(), "Chave de API inválida (HTTP 401)");

    c.APIKey = "";
    EXPECT_EQ(agent->TestConnection(c).error().Text(), "informe a chave de API (gerada na página Config do site)");

    c.APIKey = "other";
    const auto ok = agent->TestConnection(c);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Visibility, "delayed");

    EXPECT_EQ(agent->Status().Connected, statusBefore.Connected);
    EXPECT_EQ(agent->Status().ServerMsg, statusBefore.ServerMsg);
    EXPECT_EQ(rec.logs().size(), logsBefore);
    EXPECT_EQ(agent->Config().APIKey, "tsk_secret");
}

TEST_F(Operations, VisibilityAndPositionStoreTheRecordAndLog) {
    const auto vis = agent->SetVisibility("delayed");
    ASSERT_TRUE(vis);
    EXPECT_EQ(vis->DelayMinutes, 15);
    EXPECT_EQ(rec.logs().back(), "Visibilidade do mapa alterada para: delayed");
    ASSERT_NE(agent->Status().Server, nullptr);
    EXPECT_EQ(agent->Status().Server->Visibility, "delayed");

    Config c = agent->Config();
    c.Lat = "-29,68";
    c.Lon = "-51.13";
    c.Grid = "GG40";
    ASSERT_TRUE(agent->ApplyConfig(c));
    ASSERT_TRUE(agent->SendPosition());
    EXPECT_EQ(rec.logs().back(), "Posição da estação atualizada no servidor (grid )");
    const auto put = server.requests().back();
    EXPECT_EQ(put.body, R"({"lat":-29.68,"lon":-51.13,"set_position":true})");

    server.reply("PUT", "/api/agent/v1/config", Reply(500));
    const auto logs = rec.logs().size();
    const auto before = agent->Status().Server;
    EXPECT_FALSE(agent->SetVisibility("private"));
    EXPECT_FALSE(agent->SendPosition());
    EXPECT_EQ(rec.logs().size(), logs);
    EXPECT_EQ(agent->Status().Server, before);
}

TEST_F(Operations, RefreshServerPingsOnlyWithValidSettings) {
    agent->RefreshServer();
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(agent->Status().Connected);

    TempDir empty;
    Recorder second;
    auto unconfigured = test::makeAgent(second, test::fastOptions(empty.path(), second));
    unconfigured->RefreshServer();
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(Operations, StopEndsBothTasksWithoutAStatusChange) {
    EXPECT_TRUE(agent->Start());
    ASSERT_TRUE(rec.waitUntil([&] { return !rec.waitsLocked().empty(); }));
    const auto statuses = rec.statuses().size();
    agent->Stop();
    EXPECT_EQ(rec.statuses().size(), statuses);
    EXPECT_TRUE(agent->Status().Listening);  // Stop leaves the status as it was
    auto probe = UDPListener::Open(port, [](std::vector<Datagram>&) {});
    EXPECT_TRUE(probe);  // the port was released
    agent->Stop();       // twice is harmless
}

TEST_F(Operations, RestartSendsWhatTheLastRunLeft) {
    server.hang("POST", "/api/agent/v1/packets");
    EXPECT_TRUE(agent->Start());
    test::sendUDP(port, "<contactinfo><call>PY2AA</call></contactinfo>");
    // The upload, which hangs; on a slow machine it may come before the ping.
    ASSERT_TRUE(server.waitForRequest("POST", "/api/agent/v1/packets")) << ::testing::PrintToString(rec.logs());
    agent->Stop();
    agent.reset();

    server.on("POST", "/api/agent/v1/packets", [](const test::ReceivedRequest&) {
        return Reply(200, R"({"received":1,"saved":1,"deleted":0,"ignored":0,"invalid":0})");
    });
    Recorder again;
    // Declared after its recorder: the agent's threads report into it until it stops.
    auto second = test::makeAgent(again, test::fastOptions(dir.path(), again));
    EXPECT_TRUE(second->Start());
    ASSERT_TRUE(again.waitForLog("Enviados 1 pacote(s): 1 salvos, 0 excluídos, 0 ignorados"));
    EXPECT_EQ(again.count("1 contato(s) pendentes da última execução serão enviados"), 1u);
}

}  // namespace
}  // namespace tessaly
