#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

namespace tessaly {
namespace {

using test::Recorder;
using test::TempDir;

const std::string py2aaOn14 = "<contactinfo><call>PY2AA</call><band>14</band></contactinfo>";
const std::string barrier = "QSO PY2AA 14  (na fila)";

std::string notice(const std::string& root) {
    return "Chegam pacotes do N1MM (" + root + "), mas ainda nenhum contato: em Broadcast Data, marque Contacts";
}

// Every line after the port opened, up to and including the contact that
// ends each case (datagrams on loopback arrive in order).
std::vector<std::string> linesAfterOpening(const Recorder& rec, std::uint16_t port) {
    const auto logs = rec.logs();
    const auto opened = std::find(logs.begin(), logs.end(), "Escutando o N1MM na porta UDP " + std::to_string(port));
    std::vector<std::string> out;
    if (opened == logs.end()) return out;
    for (auto it = opened + 1; it != logs.end(); ++it) {
        if (!it->starts_with("ERRO")) out.push_back(*it);  // the sender's, without a server
    }
    return out;
}

struct NoticeCase {
    const char* name;
    std::vector<std::string> datagrams;  // sent before the closing contact
    std::vector<std::string> expected;   // every line after the port opened
};

TEST(Listener, OtherN1mmPacketsBeforeAnyContactAreNamedOnceAndStillIgnored) {
    const std::string longName(100, 'x');
    const std::vector<NoticeCase> cases{
        {"root element as written",
         {"<RadioInfo><App>N1MM</App></RadioInfo>", "<spot><call>X</call></spot>"},
         {notice("RadioInfo"), barrier}},
        {"after an XML declaration",
         {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<AppInfo>\r\n<app>N1MM</app></AppInfo>"},
         {notice("AppInfo"), barrier}},
        {"no root element says nothing, and the next one still counts",
         {"", "hello", "<!-- x -->", "</RadioInfo>", "<a/>", "<dynamicresults >"},
         {notice("dynamicresults"), barrier}},
        {"a contact first: nothing", {py2aaOn14, "<RadioInfo></RadioInfo>"}, {barrier, barrier}},
        {"a long name is cut", {"<" + longName + ">"}, {notice(std::string(40, 'x') + "…"), barrier}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Recorder rec;
        const auto port = test::freeUDPPort();
        Config cfg = DefaultConfig();
        cfg.UDPPort = port;
        ASSERT_TRUE(SaveConfig(cfg, dir.path()));
        auto agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
        EXPECT_TRUE(agent->Start());
        for (const auto& d : c.datagrams) test::sendUDP(port, d);
        test::sendUDP(port, py2aaOn14);
        const auto contacts = std::count(c.expected.begin(), c.expected.end(), barrier);
        ASSERT_TRUE(rec.waitUntil(
            [&] { return std::count(rec.logsLocked().begin(), rec.logsLocked().end(), barrier) == contacts; }));
        agent->Stop();
        EXPECT_EQ(linesAfterOpening(rec, port), c.expected);
        // Only contacts are counted and queued.
        EXPECT_EQ(agent->Status().Received, contacts);
    }
}

TEST(Listener, TheNoticeComesAgainForEachOpenedPort) {
    TempDir dir;
    test::FakeServer server;
    Recorder rec;
    const auto first = test::freeUDPPort();
    ASSERT_TRUE(SaveConfig(test::readyConfig(server.url(), first), dir.path()));
    auto agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
    EXPECT_TRUE(agent->Start());
    test::sendUDP(first, "<RadioInfo></RadioInfo>");
    test::sendUDP(first, "<RadioInfo></RadioInfo>");
    ASSERT_TRUE(rec.waitForLog(notice("RadioInfo")));

    const auto second = test::freeUDPPort();
    Config c = agent->Config();
    c.UDPPort = second;
    ASSERT_TRUE(agent->ApplyConfig(c));
    test::sendUDP(second, "<spot></spot>");
    ASSERT_TRUE(rec.waitForLog(notice("spot")));
    test::sendUDP(second, "<RadioInfo></RadioInfo>");
    test::sendUDP(second, py2aaOn14);
    ASSERT_TRUE(rec.waitForLog(barrier));
    agent->Stop();
    EXPECT_EQ(rec.count(notice("RadioInfo")), 1u);
    EXPECT_EQ(rec.count(notice("spot")), 1u);
}

// A setup hint: once this data folder has had a contact, radio packets
// first after a restart in a quiet hour say nothing about the Contacts box.
TEST(Listener, TheNoticeIsNeverGivenOnceContactsCame) {
    TempDir dir;
    const auto port = test::freeUDPPort();
    Config cfg = DefaultConfig();
    cfg.UDPPort = port;
    ASSERT_TRUE(SaveConfig(cfg, dir.path()));
    for (const bool restarted : {false, true}) {
        Recorder rec;
        auto agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
        EXPECT_TRUE(agent->Start());
        if (restarted) test::sendUDP(port, "<RadioInfo></RadioInfo>");
        test::sendUDP(port, py2aaOn14);
        ASSERT_TRUE(rec.waitForLog(barrier));
        agent->Stop();
        EXPECT_EQ(rec.count(notice("RadioInfo")), 0u);
    }
}

}  // namespace
}  // namespace tessaly
