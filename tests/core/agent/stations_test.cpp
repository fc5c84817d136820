// A station of several computers: what the intake makes of who sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/owner_only.h"
#else
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "agent/forwarding.h"
#include "agent/intake.h"
#include "agent/udp_listener.h"
#include "agent_harness.h"
#include "config/allow_list.h"
#include "queue/queue.h"
#include "support/patience.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t secondPC = 0x7F000002;  // 127.0.0.2: this machine's too, standing for another computer
constexpr std::uint32_t thirdPC = 0x7F000003;

// A contact as N1MM sends it; `station` as both names, `original` as IsOriginal.
std::string n1mmContact(const std::string& root, const std::string& call, const std::string& id,
                        const std::string& station = "OP2", const std::string& original = "True",
                        const std::string& stamp = "2024-11-23 12:00:00", const std::string& points = "3") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<" + root + ">\r\n\t<app>N1MM</app>\r\n\t<timestamp>" +
           stamp + "</timestamp>\r\n\t<band>14</band>\r\n\t<mode>CW</mode>\r\n\t<call>" + call +
           "</call>\r\n\t<points>" + points + "</points>\r\n\t<NetworkedCompNr>" + (original == "True" ? "1" : "2") +
           "</NetworkedCompNr>\r\n\t<IsOriginal>" + original + "</IsOriginal>\r\n\t<NetBiosName>" + station +
           "</NetBiosName>\r\n\t<StationName>" + station + "</StationName>\r\n" +
           (id.empty() ? "" : "\t<ID>" + id + "</ID>\r\n") + "</" + root + ">";
}

// An intake on a data folder of its own, with what it reports.
struct StationBench {
    test::TempDir dir;
    std::unique_ptr<Queue> queue = OpenQueue(dir.path()).value();
    ForwardedRecord record{dir / "forwarded.jsonl"};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    test::RecordingReport reports{[this](const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
        cv.notify_all();
    }};
    Forwarding forwarding{*queue, record, reports};
    Intake intake{forwarding, reports, [] {}, [] {}};

    StationBench() { EXPECT_TRUE(record.Load(NowUTC())); }

    void handle(std::uint32_t from, const std::string& text, TimePoint at) {
        std::vector<Datagram> batch{Datagram{text, at, from}};
        intake.handlePackets(batch);
    }
    bool waitFor(const std::string& line) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, test::Patience, [&] { return std::ranges::count(lines, line) > 0; });
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return std::exchange(lines, {});
    }
    std::vector<std::string> queuedCalls() const {
        std::vector<std::string> calls;
        for (const auto& item : std::vector<Item>(queue->Peek(queue->Len()).value())) {
            const auto at = item.XML.find("<call>") + 6;
            calls.push_back(item.XML.substr(at, item.XML.find("</call>") - at));
        }
        return calls;
    }
};

TEST(Stations, EachContactIsForwardedOnceWhatItsCopiesSay) {
    const std::string id = "5f2c0e4a9d8b4c7e8f1a2b3c4d5e6f70";
    const TimePoint t0 = NowUTC();
    struct SentDatagram {
        std::uint32_t from;
        std::string text;
        std::chrono::seconds after;
    };
    struct CopyCase {
        const char* name;
        std::vector<SentDatagram> sent;
        std::vector<std::string> queued;  // calls, in order
        std::size_t copies;               // lines "(repetido pela rede; não reenviado)"
    } cases[] = {
        {"same ID from two senders, in any case, naming either computer",
         {{secondPC, n1mmContact("contactinfo", "PY2XX", id), 0s},
          {thirdPC, n1mmContact("contactinfo", "PY2XX", "5F2C0E4A-9D8B-4C7E-8F1A-2B3C4D5E6F70", "OP3", "False"), 1s}},
         {"PY2XX"},
         1},
        {"same content without an ID",
         {{secondPC, n1mmContact("contactinfo", "PY2XX", ""), 0s},
          {thirdPC, n1mmContact("contactinfo", "PY2XX", "", "OP3", "False"), 1s}},
         {"PY2XX"},
         1},
        {"the copy first: the original is the copy then",
         {{thirdPC, n1mmContact("contactinfo", "PY2XX", id, "OP3", "False"), 0s},
          {secondPC, n1mmContact("contactinfo", "PY2XX", id), 1s}},
         {"PY2XX"},
         1},
        {"other content: an edit sent as contactinfo",
         {{secondPC, n1mmContact("contactinfo", "PY2XX", id), 0s},
          {thirdPC, n1mmContact("contactinfo", "PY2XX", id, "OP3", "False", "2024-11-23 12:00:00", "6"), 1s}},
         {"PY2XX", "PY2XX"},
         0},
        {"another contact with the same ID's neighbours",
         {{secondPC, n1mmContact("contactinfo", "PY2XX", ""), 0s},
          {thirdPC, n1mmContact("contactinfo", "PY2YY", "", "OP3", "False"), 1s}},
         {"PY2XX", "PY2YY"},
         0},
        {"replace and delete always go",
         {{secondPC, n1mmContact("contactreplace", "PY2XX", id), 0s},
          {thirdPC, n1mmContact("contactreplace", "PY2XX", id, "OP3", "False"), 1s},
          {secondPC, n1mmContact("contactdelete", "PY2XX", id), 2s},
          {thirdPC, n1mmContact("contactdelete", "PY2XX", id, "OP3", "False"), 3s}},
         {"PY2XX", "PY2XX", "PY2XX", "PY2XX"},
         0},
        {"a copy alone goes", {{thirdPC, n1mmContact("contactinfo", "PY2XX", id, "OP3", "False"), 0s}}, {"PY2XX"}, 0},
        {"the same computer again: the operator's re-send",
         {{secondPC, n1mmContact("contactinfo", "PY2XX", id), 0s},
          {secondPC, n1mmContact("contactinfo", "PY2XX", id), 1s}},
         {"PY2XX", "PY2XX"},
         0},
        {"ten minutes on, a copy goes",
         {{secondPC, n1mmContact("contactinfo", "PY2XX", id), 0s},
          {thirdPC, n1mmContact("contactinfo", "PY2XX", id, "OP3", "False"), 9min + 59s},
          {thirdPC, n1mmContact("contactinfo", "PY2XX", id, "OP3", "False"), 10min}},
         {"PY2XX", "PY2XX"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StationBench b;
        for (const auto& s : c.sent) b.handle(s.from, s.text, t0 + s.after);
        EXPECT_EQ(b.queuedCalls(), c.queued);
        const auto lines = b.taken();
        EXPECT_EQ(std::ranges::count(lines, "QSO PY2XX 14 CW  (repetido pela rede; não reenviado)"),
                  static_cast<std::ptrdiff_t>(c.copies));
        EXPECT_EQ(b.reports.status().Received, static_cast<std::int64_t>(c.queued.size()));
    }
}

TEST(Stations, EveryComputerIsSeenByItsNameAndAddress) {
    StationBench b;
    const TimePoint t0 = NowUTC();
    b.handle(ThisPCAddress, n1mmContact("contactinfo", "PY2AA", "", "CONTEST-PC"), t0);
    b.handle(secondPC, n1mmContact("contactinfo", "PY2BB", "", "OP2"), t0 + 1s);
    b.handle(secondPC, n1mmContact("contactinfo", "PY2CC", "", "OP2"), t0 + 2s);
    // A copy of OP2's contact names OP2: it counts for nobody, nor names OP3.
    b.handle(thirdPC, n1mmContact("contactinfo", "PY2CC", "", "OP2", "False"), t0 + 3s);
    b.handle(thirdPC, n1mmContact("contactinfo", "PY2DD", "", "OP3"), t0 + 4s);
    b.handle(thirdPC, n1mmContact("contactdelete", "PY2DD", "", "OP3"), t0 + 5s);
    b.handle(thirdPC, "<RadioInfo><StationName>X</StationName></RadioInfo>", t0 + 6s);

    const auto computers = b.reports.status().Computers;
    ASSERT_EQ(computers.size(), 3U);
    EXPECT_EQ(computers[0], (ComputerSeen{ThisPCAddress, "CONTEST-PC", 1, t0}));
    EXPECT_EQ(computers[1], (ComputerSeen{secondPC, "OP2", 2, t0 + 2s}));
    EXPECT_EQ(computers[2], (ComputerSeen{thirdPC, "OP3", 1, t0 + 4s}));
    const auto lines = b.taken();
    // This PC's first contact says nothing: one computer logs as before.
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("Primeiro contato"); }), 2);
    EXPECT_EQ(std::ranges::count(lines, "Primeiro contato de OP2 (127.0.0.2)"), 1);
    // Its first message passed OP2's contact on: known by its address alone
    // until its own contact names it.
    EXPECT_EQ(std::ranges::count(lines, "Primeiro contato de 127.0.0.3"), 1);
    EXPECT_EQ(std::ranges::count(lines, "Primeiro contato de OP2 (127.0.0.3)"), 0);
}

TEST(Stations, AClockOffByTheSameAmountThreeTimesInARowIsToldOncePerComputer) {
    const TimePoint t0 = std::chrono::sys_days(std::chrono::year(2024) / 11 / 23) + 12h;
    const auto at = [&](std::chrono::seconds after) { return t0 + after; };
    struct ClockCase {
        const char* name;
        std::vector<std::pair<std::string, std::chrono::seconds>> stamps;  // stamp, arrival after t0
        std::vector<std::string> told;
    } cases[] = {
        {"ahead, give or take a minute",
         {{"2024-11-23 14:03:00", 0s},
          {"2024-11-23 14:04:30", 60s},
          {"2024-11-23 14:04:00", 90s},
          {"2024-11-23 14:05:00", 120s}},
         {"O relógio do computador OP2 parece 2 h 3 min adiantado: o mapa mostra os contatos dele com a hora errada."}},
        {"behind",
         {{"2024-11-23 11:50:00", 0s}, {"2024-11-23 11:50:00", 5s}, {"2024-11-23 11:50:30", 10s}},
         {"O relógio do computador OP2 parece 10 min atrasado: o mapa mostra os contatos dele com a hora errada."}},
        {"a contact entered late by hand",
         {{"2024-11-23 09:00:00", 0s},
          {"2024-11-23 12:00:10", 5s},
          {"2024-11-23 09:00:00", 10s},
          {"2024-11-23 12:00:20", 15s}},
         {}},
        {"old contacts off by different amounts",
         {{"2024-11-23 09:00:00", 0s}, {"2024-11-23 09:10:00", 1s}, {"2024-11-23 09:20:00", 2s}},
         {}},
        {"within five minutes",
         {{"2024-11-23 12:04:59", 0s}, {"2024-11-23 12:04:59", 0s}, {"2024-11-23 12:04:59", 0s}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StationBench b;
        int n = 0;
        for (const auto& [stamp, after] : c.stamps) {
            b.handle(secondPC, n1mmContact("contactinfo", "PY2A" + std::to_string(n++), "", "OP2", "True", stamp),
                     at(after));
        }
        std::vector<std::string> told;
        for (const Notice& notice : b.reports.notices()) told.push_back(notice.Text);
        EXPECT_EQ(told, c.told);
    }

    // Contacts another computer logged bear that computer's clock, not the
    // sender's: three passed on, 2 h off, alone (none came first), say nothing.
    StationBench b;
    for (int n = 0; n < 3; ++n) {
        b.handle(secondPC,
                 n1mmContact("contactinfo", "PY2B" + std::to_string(n), "", "OP1", "False", "2024-11-23 14:03:00"),
                 at(std::chrono::seconds(n)));
    }
    EXPECT_TRUE(b.reports.notices().empty());
    EXPECT_EQ(b.reports.status().Computers.at(0).Name, "");
}

// Sends from a loopback address of the sender's own, as another computer would.
void sendFromAddress(std::uint32_t from, std::uint16_t port, const std::string& bytes) {
#ifdef _WIN32
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool open = s != INVALID_SOCKET;
#else
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool open = s >= 0;
#endif
    if (!open) throw std::runtime_error("socket");
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ThisPCAddress);
    to.sin_port = htons(port);
    const bool sent = ::bind(s, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
                      ::sendto(s, bytes.data(), static_cast<int>(bytes.size()), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<int>(bytes.size());
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
    if (!sent) throw std::runtime_error("send from " + AddressText(from));
}

// Wine hands a datagram sent from 127.0.0.2 to the receiver as from
// 127.0.0.1, and refuses 127.0.0.2 a port bound to 127.0.0.1: there the
// senders of their own cannot be told apart.
bool loopbackSendersTold() {
#ifdef _WIN32
    return !RunningUnderWine();
#else
    return true;
#endif
}

// Whether another socket may take the port on 127.0.0.2: only while ours is
// bound to 127.0.0.1 alone, not to every interface.
bool secondAddressFree(std::uint16_t port) {
    const auto s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(secondPC);
    at.sin_port = htons(port);
    const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
    return bound;
}

TEST(Stations, OnlyTheComputersAllowedAreHeard) {
    if (!loopbackSendersTold()) GTEST_SKIP() << "every loopback sender comes as 127.0.0.1";
    const std::string refused3 = "Recusado pacote de 127.0.0.3: não está em Aceitar contatos de (Configuração)";
    const std::string refused2 = "Recusado pacote de 127.0.0.2: não está em Aceitar contatos de (Configuração)";
    struct AllowCase {
        const char* acceptFrom;
        std::string opened;
        bool thisPCAlone;
        std::vector<std::string> queued;
        std::vector<std::string> refusals;
    } cases[] = {
        {"", "", false, {"FROM2", "FROM3", "FROM2", "FROM3", "FROM1"}, {}},
        {"127.0.0.2", " (aceita contatos de este PC e 127.0.0.2)", false, {"FROM2", "FROM2", "FROM1"}, {refused3}},
        {"127.0.0.0/30",
         " (aceita contatos de este PC e 127.0.0.0/30)",
         false,
         {"FROM2", "FROM3", "FROM2", "FROM3", "FROM1"},
         {}},
        {"this_pc", " (aceita contatos de só este PC)", true, {"FROM1"}, {refused2, refused3}},
        {"192.168.1.300", " (aceita contatos de este PC e 127.0.0.1)", false, {"FROM1"}, {refused2, refused3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acceptFrom);
        StationBench b;
        const auto port = test::freeUDPPort();
        b.intake.listen([&] { return Intake::Listening{.Port = port, .AcceptFrom = c.acceptFrom}; });
        ASSERT_TRUE(b.waitFor("Escutando o N1MM na porta UDP " + std::to_string(port) + c.opened));
        EXPECT_EQ(secondAddressFree(port), c.thisPCAlone);
        for (int twice = 0; twice < 2; ++twice) {
            sendFromAddress(
                secondPC, port,
                n1mmContact("contactinfo", "FROM2", "", "OP2", "True", "2024-11-23 12:00:0" + std::to_string(twice)));
            sendFromAddress(
                thirdPC, port,
                n1mmContact("contactinfo", "FROM3", "", "OP3", "True", "2024-11-23 12:00:0" + std::to_string(twice)));
        }
        test::sendUDP(port, n1mmContact("contactinfo", "FROM1", "", "CONTEST-PC"));
        ASSERT_TRUE(b.waitFor("QSO FROM1 14 CW  (na fila)"));
        b.intake.close();
        EXPECT_EQ(b.queuedCalls(), c.queued);
        const auto lines = b.taken();
        std::vector<std::string> refusals;
        std::ranges::copy_if(lines, std::back_inserter(refusals),
                             [](const std::string& l) { return l.starts_with("Recusado"); });
        EXPECT_EQ(refusals, c.refusals);  // once per address
        // Each sender's address as the system gave it.
        std::vector<std::uint32_t> addresses;
        for (const auto& computer : b.reports.status().Computers) addresses.push_back(computer.Address);
        std::vector<std::uint32_t> expected;
        for (const auto& call : c.queued) {
            const std::uint32_t from = call == "FROM2" ? secondPC : call == "FROM3" ? thirdPC : ThisPCAddress;
            if (std::ranges::find(expected, from) == expected.end()) expected.push_back(from);
        }
        EXPECT_EQ(addresses, expected);
    }
}

// The agent opens the port for whom the settings allow, and again when
// they change.
TEST(Stations, TheAgentOpensThePortForWhomTheSettingsAllow) {
    if (!loopbackSendersTold()) GTEST_SKIP() << "every loopback sender comes as 127.0.0.1";
    test::TempDir dir;
    test::Recorder rec;
    const auto port = test::freeUDPPort();
    Config cfg = DefaultConfig();
    cfg.UDPPort = port;
    cfg.AcceptFrom = "this_pc";
    ASSERT_TRUE(SaveConfig(cfg, dir.path()));
    auto agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
    EXPECT_TRUE(agent->Start());
    const std::string opened = "Escutando o N1MM na porta UDP " + std::to_string(port);
    ASSERT_TRUE(rec.waitForLog(opened + " (aceita contatos de só este PC)"));
    EXPECT_TRUE(secondAddressFree(port));

    cfg = agent->Config();
    cfg.Callsign = "PY3XXX";
    cfg.APIKey = "tsk_k";
    cfg.AcceptFrom = "127.0.0.2";
    ASSERT_TRUE(agent->ApplyConfig(cfg));
    ASSERT_TRUE(rec.waitForLog(opened + " (aceita contatos de este PC e 127.0.0.2)"));
    EXPECT_FALSE(secondAddressFree(port));
    sendFromAddress(thirdPC, port, n1mmContact("contactinfo", "FROM3", ""));
    sendFromAddress(secondPC, port, n1mmContact("contactinfo", "FROM2", ""));
    ASSERT_TRUE(rec.waitForLog("QSO FROM2 14 CW  (na fila)"));
    EXPECT_EQ(rec.count("Recusado pacote de 127.0.0.3: não está em Aceitar contatos de (Configuração)"), 1U);
    agent->Stop();
}

}  // namespace
}  // namespace tessaly
