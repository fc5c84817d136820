#include "agent/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_harness.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::Recorder;
using test::TempDir;

const std::string py2aa = "<contactinfo><call>PY2AA</call><band>14</band><mode>CW</mode></contactinfo>";
const std::string py2bb = "<contactinfo><call>PY2BB</call><band>7</band><mode>SSB</mode></contactinfo>";

// The queue is read by Start, once the port is open.
TEST(Agent, CreationCallsNoObserverAndStartCountsTheQueue) {
    TempDir dir;
    {
        auto q = OpenQueue(dir.path());
        ASSERT_TRUE(q);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE((*q)->Push(py2aa, NowUTC()));
    }
    Recorder rec;
    auto agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
    const auto s = agent->Status();
    EXPECT_EQ(s.Pending, 0);
    EXPECT_FALSE(s.Listening);
    EXPECT_FALSE(s.Connected);
    EXPECT_EQ(s.ServerMsg, "");
    EXPECT_EQ(s.Received, 0);
    EXPECT_EQ(s.Server, nullptr);
    EXPECT_EQ(agent->Version, "0.1.0");
    EXPECT_EQ(agent->Config().UDPPort, 12060);
    EXPECT_TRUE(rec.statuses().empty());
    EXPECT_TRUE(rec.logs().empty());
    ASSERT_TRUE(agent->Start());
    EXPECT_EQ(agent->Status().Pending, 3);
    EXPECT_EQ(rec.count("3 contato(s) pendentes da última execução serão enviados"), 1u);
    agent->Stop();
}

TEST(Agent, CreationFailsWhenTheDataDirectoryCannotBeMade) {
    TempDir dir;
    test::writeFile(dir / "file", "x");
    AgentOptions o;
    o.DataDir = dir.path() / "file" / "sub";
    EXPECT_FALSE(NewAgent("0.1.0", nullptr, nullptr, o));
}

TEST(Agent, CreationFailsWhenTheQueueFileCannotBeRead) {
    TempDir dir;
    std::filesystem::create_directory(dir / "queue.jsonl");
    AgentOptions o;
    o.DataDir = dir.path();
    o.Queue.ReadAttempts = 1;
    const auto agent = NewAgent("0.1.0", nullptr, nullptr, o);
    ASSERT_FALSE(agent);
    EXPECT_TRUE(agent.error().Text().starts_with("não foi possível ler a fila de contatos")) << agent.error().Text();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "queue.jsonl"));
}

// The port opens before the queue is read: a contact that comes while a
// backlog is read goes behind it, and the count says the backlog alone.
// Unreadable, the queue stops the start: the port closes again, and what
// came meanwhile is held and said, its loss at the end counted.
TEST(Agent, AContactThatComesWhileTheQueueIsReadGoesBehindItOrIsHeld) {
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "read at the second try" : "unreadable");
        TempDir dir;
        {
            auto q = OpenQueue(dir.path());
            ASSERT_TRUE(q);
            ASSERT_TRUE((*q)->PushAll({{py2aa, NowUTC()}, {py2bb, NowUTC()}}));
        }
        const auto port = test::freeUDPPort();
        Config c = DefaultConfig();
        c.UDPPort = port;
        ASSERT_TRUE(SaveConfig(c, dir.path()));
        Recorder rec;
        AgentOptions o = test::fastOptions(dir.path(), rec);
        o.Queue.ReadAttempts = 2;
        bool listeningMeanwhile = false;
        std::thread meanwhile;
        const std::string late = "<contactinfo><call>PY2CC</call><band>21</band><mode>CW</mode></contactinfo>";
        // Between the two tries, the read holding the queue.
        o.Queue.Wait = [&](std::chrono::milliseconds) {
            listeningMeanwhile = rec.agent.load()->Status().Listening;
            if (readable) {
                test::sendUDP(port, late);
                std::filesystem::remove(dir / "queue.jsonl");
                std::filesystem::rename(dir / "moved", dir / "queue.jsonl");
            } else {
                meanwhile = std::thread([&] { rec.agent.load()->HandlePacket(late); });
            }
        };
        auto agent = test::makeAgent(rec, o);
        std::filesystem::rename(dir / "queue.jsonl", dir / "moved");
        std::filesystem::create_directory(dir / "queue.jsonl");
        const auto started = agent->Start();
        if (meanwhile.joinable()) meanwhile.join();
        EXPECT_TRUE(listeningMeanwhile);
        if (readable) {
            ASSERT_TRUE(started) << started.error().Text();
            EXPECT_TRUE(rec.waitForLog("QSO PY2CC 21 CW  (na fila)"));
            agent->Stop();
            EXPECT_EQ(rec.count("2 contato(s) pendentes da última execução serão enviados"), 1u);
            auto reopened = OpenQueue(dir.path());
            ASSERT_TRUE(reopened);
            std::vector<std::string> texts;
            for (const auto& item : std::vector<Item>((*reopened)->Peek(10).value())) texts.push_back(item.XML);
            EXPECT_EQ(texts, (std::vector<std::string>{py2aa, py2bb, late}));
            continue;
        }
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().Text().starts_with("não foi possível ler a fila de contatos"))
            << started.error().Text();
        const auto s = agent->Status();
        EXPECT_FALSE(s.Listening);
        EXPECT_EQ(s.Held, 1);
        EXPECT_EQ(rec.count("ERRO: " + started.error().Text()), 1u);
        EXPECT_EQ(rec.countPrefix("ERRO: não foi possível gravar 1 contato(s) no disco: não foi possível ler a fila"),
                  1u);
        EXPECT_EQ(rec.countPrefix("0 contato(s) pendentes"), 0u);
        agent->Stop();
        EXPECT_EQ(agent->SaveHeld(std::chrono::milliseconds(0)), 1u);
        EXPECT_EQ(rec.count("ERRO: 1 contato(s) não gravados no disco se perdem ao sair"), 1u);
        EXPECT_TRUE(std::filesystem::is_empty(dir / "queue.jsonl"));
        rec.agent = nullptr;
    }
}

// The read thread only receives: a burst waits in memory while the contacts
// are written in groups, and each is logged as queued only once on disk.
TEST(Agent, ABurstThroughTheSocketIsQueuedWholeInOrderAndOnDiskWhenLogged) {
    TempDir dir;
    const auto port = test::freeUDPPort();
    Config c = DefaultConfig();
    c.UDPPort = port;
    ASSERT_TRUE(SaveConfig(c, dir.path()));
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> queued;
    std::size_t notYetOnDisk = 0;
    constexpr std::size_t padding = 1000;
    AgentOptions o;
    o.DataDir = dir.path();
    auto agent = NewAgent(
        "0.1.0", nullptr,
        [&](const std::string& line) {
            if (!line.ends_with("(na fila)")) return;
            // Each line of the file is longer than the padding of its datagram.
            std::error_code ec;
            const auto onDisk = std::filesystem::file_size(dir / "queue.jsonl", ec);
            std::lock_guard lock(mu);
            queued.push_back(line.substr(10));
            if (ec || onDisk < queued.size() * padding) ++notYetOnDisk;
            cv.notify_all();
        },
        o);
    ASSERT_TRUE(agent) << agent.error().Text();
    EXPECT_TRUE((*agent)->Start());

    constexpr int n = 500;
    std::vector<std::string> expected;
    for (int i = 0; i < n; ++i) {
        // Appended, not a literal plus a string: GCC 12 at -O3 sees a false
        // overlap in that (-Wrestrict).
        const auto call = std::string("T").append(std::to_string(i));
        test::sendUDP(port, "<contactinfo><call>" + call + "</call><band>14</band>" + std::string(padding, ' ') +
                                "</contactinfo>");
        test::sendUDP(port, "<RadioInfo><call>X</call></RadioInfo>");
        expected.push_back("QSO " + call + " 14  (na fila)");
    }
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, test::Patience, [&] { return queued.size() >= n; }))
            << queued.size() << " queued";
    }
    (*agent)->Stop();
    EXPECT_EQ(queued, expected);
    EXPECT_EQ(notYetOnDisk, 0u);
    EXPECT_EQ((*agent)->Status().Received, n);
    EXPECT_EQ((*agent)->Status().LastContact, "QSO T499 14");
    auto reopened = OpenQueue(dir.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->Len(), static_cast<std::size_t>(n));
}

TEST(Agent, AcceptedDatagramIsQueuedCountedDescribedAndLogged) {
    TempDir dir;
    Recorder rec;
    auto agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
    agent->HandlePacket("<RadioInfo><call>X</call></RadioInfo>");
    agent->HandlePacket("");
    EXPECT_TRUE(rec.statuses().empty());

    agent->HandlePacket(py2aa);
    const auto s = agent->Status();
    EXPECT_EQ(s.Received, 1);
    EXPECT_EQ(s.Pending, 1);
    EXPECT_EQ(s.LastContact, "QSO PY2AA 14 CW");
    ASSERT_EQ(rec.logs(), std::vector<std::string>{"QSO PY2AA 14 CW  (na fila)"});
    const auto raw = rec.rawLogs()[0];
    ASSERT_GE(raw.size(), 10u);
    EXPECT_EQ(raw[2], ':');
    EXPECT_EQ(raw.substr(8, 2), "  ");

    auto reopened = OpenQueue(dir.path());
    ASSERT_TRUE(reopened);
    ASSERT_EQ((*reopened)->Len(), 1u);
    EXPECT_EQ((*reopened)->Peek(1).value()[0].XML, py2aa);
}

// A call holding an escape sequence and a line break must not colour a
// terminal or forge a line of the agent's own; the queued text stays as sent.
TEST(Agent, ControlCharactersFromADatagramShowAsVisibleSubstitutes) {
    TempDir dir;
    Recorder rec;
    auto agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
    // ESC, LF, CR, tab, DEL, U+0085 (C1) and U+2028 (a line break to Qt).
    const std::string call = "\x1b[31mPY2AA\n12:00:00  ERRO: forjado\r\t\x7f\xc2\x85\xe2\x80\xa8ok";
    const std::string datagram = "<contactinfo><call>" + call + "</call><band>14</band></contactinfo>";
    agent->HandlePacket(datagram);
    // A lone 0x9B, no UTF-8: a control sequence on 8-bit terminals.
    agent->HandlePacket(
        "<contactinfo><call>\x9b"
        "2J</call></contactinfo>");

    const std::string shown = "QSO \uFFFD[31mPY2AA\uFFFD12:00:00  ERRO: forjado\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDok 14";
    EXPECT_EQ(rec.statuses().at(0).LastContact, shown);
    EXPECT_EQ(agent->Status().LastContact, "QSO \uFFFD2J");
    EXPECT_EQ(rec.logs(), (std::vector<std::string>{shown + "  (na fila)", "QSO \uFFFD2J  (na fila)"}));
    auto reopened = OpenQueue(dir.path());
    ASSERT_TRUE(reopened);
    ASSERT_EQ((*reopened)->Len(), 2u);
    EXPECT_EQ((*reopened)->Peek(1).value()[0].XML, datagram);
}

// The disk refuses the queue's file (a folder in its place): the contacts
// are held in memory, said so, shown in the status, and written by the
// agent itself, ahead of later ones, once the file can be written again.
TEST(Agent, ContactsTheDiskRefusedAreHeldAndWrittenByItselfLater) {
    TempDir dir;
    Recorder rec;
    auto options = test::fastOptions(dir.path(), rec);
    options.HeldRetryEvery = std::chrono::milliseconds(5);
    ASSERT_TRUE(SaveConfig(test::readyConfig("http://127.0.0.1:9", test::freeUDPPort()), dir.path()));
    auto agent = test::makeAgent(rec, options);
    agent->HandlePacket(py2aa);
    std::filesystem::create_directory(dir / "queue.jsonl.tmp");
    std::filesystem::rename(dir / "queue.jsonl", dir / "moved");
    std::filesystem::create_directory(dir / "queue.jsonl");
    agent->HandlePacket(py2bb);
    agent->HandlePacket(py2bb);

    auto logs = rec.logs();
    ASSERT_EQ(logs.size(), 5u);
    EXPECT_EQ(logs[0], "QSO PY2AA 14 CW  (na fila)");
    EXPECT_EQ(logs[1], "QSO PY2BB 7 SSB");
    EXPECT_TRUE(logs[2].starts_with("ERRO: não foi possível gravar 1 contato(s) no disco: ")) << logs[2];
    EXPECT_TRUE(logs[2].ends_with(" — guardados só na memória, nova tentativa em instantes")) << logs[2];
    EXPECT_NE(logs[2].find("queue.jsonl"), std::string::npos) << logs[2];
    // One line, and one notice, while they stay held.
    EXPECT_TRUE(logs[3].starts_with("AVISO: Não foi possível gravar 1 contato(s) no disco (")) << logs[3];
    EXPECT_EQ(logs[4], "QSO PY2BB 7 SSB");
    ASSERT_EQ(rec.notices().size(), 1u);
    EXPECT_EQ(rec.notices()[0].Of, Problem::DiskFailing);
    EXPECT_TRUE(rec.notices()[0].Text.ends_with("): eles estão só na memória e o agente tenta de novo a cada 5 s."));
    auto s = agent->Status();
    EXPECT_EQ(s.Pending, 3);
    EXPECT_EQ(s.Held, 2);
    EXPECT_EQ(s.Received, 3);

    // Retried while the file stays unwritable, quietly.
    EXPECT_TRUE(agent->Start());
    ASSERT_TRUE(rec.waitUntil([&] {
        return std::ranges::any_of(rec.logsLocked(), [](const std::string& l) { return l.starts_with("Escutando"); });
    }));
    std::filesystem::remove(dir / "queue.jsonl");
    std::filesystem::remove(dir / "queue.jsonl.tmp");
    std::filesystem::rename(dir / "moved", dir / "queue.jsonl");
    ASSERT_TRUE(rec.waitForLog("2 contato(s) gravados no disco"));
    ASSERT_TRUE(rec.waitUntil([&] { return rec.statusesLocked().back().Held == 0; }));
    ASSERT_TRUE(rec.waitForNotice("Os contatos voltaram a ser gravados no disco."));
    agent->HandlePacket(py2aa);
    agent->Stop();
    EXPECT_EQ(rec.countPrefix("ERRO: não foi possível gravar"), 1u);
    auto reopened = OpenQueue(dir.path());
    ASSERT_TRUE(reopened);
    std::vector<std::string> texts;
    for (const auto& item : std::vector<Item>((*reopened)->Peek(10).value())) texts.push_back(item.XML);
    EXPECT_EQ(texts, (std::vector<std::string>{py2aa, py2bb, py2bb, py2aa}));
}

// At the end the held contacts are tried once more, then for as long as
// the caller allows; what is still held is said and counted.
TEST(Agent, HeldContactsAreTriedAgainAtTheEndAndTheLostOnesCounted) {
    TempDir dir;
    Recorder rec;
    auto options = test::fastOptions(dir.path(), rec);
    options.HeldRetryEvery = std::chrono::milliseconds(1);
    auto agent = test::makeAgent(rec, options);
    std::filesystem::create_directory(dir / "queue.jsonl");
    std::filesystem::create_directory(dir / "queue.jsonl.tmp");
    agent->HandlePacket(py2aa);
    agent->HandlePacket(py2bb);
    agent->Stop();
    EXPECT_EQ(agent->SaveHeld(std::chrono::milliseconds(20)), 2u);
    EXPECT_EQ(rec.logs().back(), "ERRO: 2 contato(s) não gravados no disco se perdem ao sair");

    std::filesystem::remove(dir / "queue.jsonl");
    std::filesystem::remove(dir / "queue.jsonl.tmp");
    EXPECT_EQ(agent->SaveHeld(std::chrono::milliseconds(20)), 0u);
    EXPECT_EQ(rec.logs().end()[-2], "2 contato(s) gravados no disco");
    EXPECT_EQ(rec.logs().back(), "Os contatos voltaram a ser gravados no disco.");
    EXPECT_EQ(agent->Status().Held, 0);
    auto reopened = OpenQueue(dir.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->Len(), 2u);
}

TEST(Agent, WithoutObserversNothingIsCalled) {
    TempDir dir;
    AgentOptions o;
    o.DataDir = dir.path();
    auto agent = NewAgent("0.1.0", nullptr, nullptr, o);
    ASSERT_TRUE(agent);
    (*agent)->HandlePacket(py2aa);
    EXPECT_EQ((*agent)->Status().Received, 1);
}

TEST(Agent, TwoWakesLeaveOnePendingSignal) {
    TempDir dir;
    Recorder rec;
    auto options = test::fastOptions(dir.path(), rec);  // settings do not validate: each pass waits 60 s
    auto agent = test::makeAgent(rec, options);
    agent->Wake();
    agent->Wake();
    EXPECT_TRUE(agent->Start());
    // The first wait returns at once on the pending signal; the second blocks.
    ASSERT_TRUE(rec.waitUntil([&] { return rec.waitsLocked().size() >= 2; }));
    EXPECT_FALSE(rec.waitUntil([&] { return rec.waitsLocked().size() >= 3; }, 300ms));
    agent->Wake();
    ASSERT_TRUE(rec.waitUntil([&] { return rec.waitsLocked().size() >= 3; }));
    agent->Stop();
    EXPECT_EQ(rec.waits(), (std::vector<std::chrono::milliseconds>(3, 60s)));
    EXPECT_EQ(agent->Status().ServerMsg, "Configure o agente");
}

TEST(Agent, EveryStatusCarriesTheQueueLengthUnderConcurrentPushes) {
    TempDir dir;
    std::mutex mu;
    bool consistent = true;
    Agent* self = nullptr;
    AgentOptions o;
    o.DataDir = dir.path();
    auto created = NewAgent(
        "0.1.0",
        [&](const Status& s) {
            // Observers may read the agent back; the copy is whole.
            const auto now = self->Status();
            std::lock_guard lock(mu);
            // A push may land between another thread's push and its update.
            consistent = consistent && s.Pending >= s.Received && now.Received >= s.Received;
        },
        [&](const std::string&) { (void)self->Config(); }, o);
    ASSERT_TRUE(created);
    self = created->get();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) self->HandlePacket(py2aa);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(consistent);
    EXPECT_EQ(self->Status().Received, 200);
    EXPECT_EQ(self->Status().Pending, 200);
}

}  // namespace
}  // namespace tessaly
