// Contacts N1MM logged while the port missed them come back from its log:
// each once, only this computer's and those whose contacts come here, only
// the current contest, and never while a file cannot be read.
#include "agent/catch_up.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/forwarding.h"
#include "agent/report.h"
#include "agent_harness.h"
#include "base/files.h"
#include "n1mm/contact_message.h"
#include "n1mm/log_reader.h"
#include "queue/queue.h"
#include "support/n1mm_log_file.h"
#include "support/patience.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::logTimeAgo;
using test::N1MMLogFile;

using Reports = test::RecordingReport;

N1MMLogFile::Row row(const std::string& call, std::int64_t secondsAgo, const std::string& station = "SHACK",
                     std::int64_t contest = 7) {
    return {{"Call", call},           {"TS", logTimeAgo(secondsAgo)},
            {"ContestNR", contest},   {"Band", 14.0},
            {"Freq", 14025.0},        {"Mode", std::string("CW")},
            {"NetBiosName", station}, {"ContestName", std::string("CQWWCW")},
            {"ID", std::string()}};
}

// A catch-up on a data folder and a log of its own, this computer being
// SHACK; passes run on the test's thread, on a clock the test moves.
struct Bench {
    test::TempDir dir;
    std::unique_ptr<Queue> queue = OpenQueue(dir.path()).value();
    ForwardedRecord record{dir / "forwarded.jsonl"};
    Reports reports;
    Forwarding forwarding{*queue, record, reports};
    N1MMLogFile log{dir / "N1MM Logger.s3db"};
    std::string logPath = PathText(log.path());
    TimePoint now = NowUTC();
    PortOpening port;  // closed
    CatchUp catchUp{forwarding,
                    reports,
                    [this] { return logPath; },
                    [] {},
                    "shack",
                    CatchUpTimes{.Every = 1h, .BusyTimeout = 50ms, .Now = [this] { return now; }},
                    [this] { return port; }};

    Bench() {
        queue->OnHeldSaved([this](std::size_t) { forwarding.heldSaved(); });
        log.addContest(7, "CQWWCW");
        EXPECT_TRUE(record.Load(now));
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

TEST(CatchUp, QueuesOnlyTheContestsContactsThatWereNeverForwarded) {
    Bench b;
    b.log.addRow(row("PY2FF", 3600 * 24 * 9, "SHACK", 3));  // last week's contest
    const auto own = b.log.addRow(row("PY2AA", 600));
    b.log.addRow(row("PY2BB", 500, ""));         // a single-PC log names no computer
    b.log.addRow(row("PY2CC", 400, "OTHERPC"));  // its own agent forwards it
    const auto byUDP = row("PY2DD", 300);        // came by UDP
    b.log.addRow(byUDP);
    b.log.addRow(row("PY2EE", 10));                // left to its broadcast for now
    b.log.addRow(row("PY2GG", 200, "SHACK", -1));  // deleted in N1MM
    b.record.Add(IdentityOf("", std::get<std::string>(byUDP.at("TS")), "py2dd", "14", "CW", "SHACK"), ForwardedVia::UDP,
                 b.now);

    EXPECT_EQ(b.catchUp.pass(false), 2);
    EXPECT_EQ(b.queuedCalls(), (std::vector<std::string>{"PY2AA", "PY2BB"}));
    EXPECT_EQ(b.reports.take(), (std::vector<std::string>{"Recuperado do log do N1MM: QSO PY2AA 14 CW  (na fila)",
                                                          "Recuperado do log do N1MM: QSO PY2BB 14 CW  (na fila)",
                                                          "2 contato(s) recuperado(s) do log do N1MM (CQWWCW)"}));
    // Queued as N1MM would have broadcast it, at the time it was queued.
    auto reader = LogReader::Open(b.log.path(), 1s);
    ASSERT_TRUE(reader);
    const auto first = b.queue->Peek(1).value().at(0);
    EXPECT_EQ(first.XML, ContactInfoFromRow((*reader)->Row(own).value().value(), "CQWWCW"));
    EXPECT_EQ(first.ReceivedAt, b.now);
    auto s = b.reports.status();
    EXPECT_EQ(s.Received, 2);
    EXPECT_EQ(s.LogContest, "CQWWCW");
    EXPECT_EQ(s.LogContacts, 5);
    EXPECT_EQ(s.LogRecovered, 2);
    EXPECT_NE(s.LogRecoveredAt, TimePoint{});

    // Nothing twice; the young row once it is old enough.
    EXPECT_EQ(b.catchUp.pass(false), 0);
    b.now += 61s;
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.queuedCalls().back(), "PY2EE");
    EXPECT_EQ(b.catchUp.pass(true), 0);
    // The other computer's contacts count once one came from it by UDP.
    b.record.NoteReceived("OTHERPC", b.now);
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.queuedCalls().back(), "PY2CC");
}

// A contact logged while the port was open and recovered from the log
// means the broadcast does not reach the agent: told once, by the row's
// first sight, never by the clocks of N1MM's computers.
TEST(CatchUp, ContactsLoggedWhileThePortWasOpenTellTheBroadcastIsLost) {
    Bench b;
    b.port = {1, 12060};
    b.log.addRow(row("PY2AA", 600));  // before the port opened: a gap, nothing more
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_TRUE(b.reports.notices().empty());

    b.log.addRow(row("PY2BB", 3600));  // stamped an hour ago, first seen now
    b.log.addRow(row("PY2CC", 10));    // young: its broadcast has a minute yet
    EXPECT_EQ(b.catchUp.pass(false), 1);
    const std::string told =
        "O N1MM registrou 1 contato(s) que não chegaram por UDP: em Broadcast Data, marque Contacts e envie para "
        "127.0.0.1:12060. Eles foram recuperados do log.";
    ASSERT_EQ(b.reports.notices().size(), 1u);
    EXPECT_EQ(b.reports.notices()[0].Of, Problem::BroadcastLost);
    EXPECT_EQ(b.reports.notices()[0].Text, told);
    EXPECT_EQ(b.reports.status().BroadcastLost, 1);
    b.now += 61s;
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.reports.status().BroadcastLost, 2);
    EXPECT_EQ(b.reports.notices().size(), 1u);  // while it lasts, nothing more

    // Opened again, or closed: what the next pass finds is a gap.
    for (const PortOpening port : {PortOpening{2, 12060}, PortOpening{}}) {
        b.port = port;
        b.log.addRow(row(port.Number != 0 ? "PY2DD" : "PY2EE", 300));
        EXPECT_EQ(b.catchUp.pass(false), 1);
        EXPECT_EQ(b.reports.status().BroadcastLost, 2);
    }
    b.reports.problems().end(Problem::BroadcastLost, {});
    b.port = {3, 12060};
    EXPECT_EQ(b.catchUp.pass(false), 0);
    b.log.addRow(row("PY2FF", 300));
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.reports.notices().size(), 1u);  // a gap after the reopening
}

// New rows are read on the next pass; a log compacted or replaced in
// between is read whole again, and what was forwarded stays forwarded.
TEST(CatchUp, ReadsWhatChangedAndAllOfALogThatShrank) {
    Bench b;
    for (int i = 0; i < 3; ++i) b.log.addRow(row("PY2A" + std::to_string(i), 600 - i));
    EXPECT_EQ(b.catchUp.pass(false), 3);
    b.log.addRow(row("PY2B0", 500));
    EXPECT_EQ(b.catchUp.pass(false), 1);
    // The two newest rows go, and a new one takes the freed rowid.
    b.log.exec("DELETE FROM DXLOG WHERE rowid >= 3");
    b.log.exec("VACUUM");
    b.log.addRow(row("PY2C0", 400));
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.queuedCalls(), (std::vector<std::string>{"PY2A0", "PY2A1", "PY2A2", "PY2B0", "PY2C0"}));
    // A row replaced in place under the same rowid and count.
    b.log.exec("UPDATE DXLOG SET Call = 'PY2D0', TS = '" + logTimeAgo(300) + "' WHERE Call = 'PY2C0'");
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.queuedCalls().back(), "PY2D0");
}

// The newest row decides the contest, and only while it is recent: last
// month's log recovers nothing.
TEST(CatchUp, AnOldLogRecoversNothing) {
    Bench b;
    b.log.addRow(row("PY2AA", 3600 * 49));
    EXPECT_EQ(b.catchUp.pass(false), 0);
    EXPECT_TRUE(b.reports.status().LogChecked);
    EXPECT_EQ(b.reports.status().LogErr, "");
    EXPECT_EQ(b.reports.status().LogContest, "");
    EXPECT_EQ(b.queue->Len(), 0u);
}

// The contest catch-up takes, as another part asks it: the newest row's
// by insertion among those whose time reads, while that row is recent;
// and the pass takes that one.
TEST(CatchUp, TheContestItTakesIsTheOneItSaysItTakes) {
    const auto with = [](N1MMLogFile::Row r, const std::string& column, N1MMLogFile::Value v) {
        r[column] = std::move(v);
        return r;
    };
    struct Case {
        const char* name;
        std::vector<N1MMLogFile::Row> rows;
        std::optional<std::int64_t> contest;
    };
    const std::vector<Case> cases{
        {"an empty log", {}, std::nullopt},
        {"a row of 49 h ago", {row("PY2AA", 3600 * 49)}, std::nullopt},
        {"the last row logged, not the latest time", {row("PY2AA", 60), row("PY2BB", 900, "SHACK", 3)}, 3},
        {"a row stamped 5 h ahead", {row("PY2AA", 60), row("PY2BB", -5 * 3600, "SHACK", 3)}, 3},
        {"a deleted row", {row("PY2AA", 600), row("PY2BB", 60, "SHACK", -1)}, 7},
        {"a row whose time does not read",
         {row("PY2AA", 600), with(row("PY2BB", 60, "SHACK", 3), "TS", std::string("x"))},
         7},
        {"an old contest after a deleted row",
         {row("PY2AA", 3600 * 49, "SHACK", 3), row("PY2BB", 60, "SHACK", -1)},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.log.addContest(3, "CQWPXCW");
        for (const auto& r : c.rows) b.log.addRow(r);
        auto log = LogReader::Open(b.log.path(), 50ms);
        ASSERT_TRUE(log) << log.error().Text();
        const auto taken = ContestCatchUpTakes(**log, b.now);
        ASSERT_TRUE(taken) << taken.error().Text();
        ASSERT_EQ(taken->has_value(), c.contest.has_value());
        if (c.contest) {
            EXPECT_EQ((*taken)->ContestNR, *c.contest);
        }
        log->reset();

        (void)b.catchUp.pass(false);
        const std::string shown = !c.contest ? "" : *c.contest == 3 ? "CQWPXCW" : "CQWWCW";
        EXPECT_EQ(b.reports.status().LogContest, shown);
    }
    EXPECT_EQ(ContestShown("", 12), "log nº 12");
    EXPECT_EQ(ContestShown("CQWWCW", 12), "CQWWCW");
}

// A log that cannot be read says why, queues nothing, and is tried again.
TEST(CatchUp, ALogThatCannotBeReadSaysWhyAndIsTriedAgain) {
    Bench b;
    b.log.addRow(row("PY2AA", 600));
    const std::string real = b.logPath;
    b.logPath = PathText(b.dir / "moved.s3db");
    EXPECT_EQ(b.catchUp.pass(false), 0);
    EXPECT_TRUE(b.reports.status().LogErr.starts_with("arquivo não encontrado: ")) << b.reports.status().LogErr;
    test::writeFile(b.dir / "moved.s3db", "not a log");
    EXPECT_EQ(b.catchUp.pass(false), 0);
    EXPECT_EQ(b.reports.status().LogErr, "não é um banco de dados SQLite");

    b.logPath = real;
    b.log.exec("BEGIN EXCLUSIVE");
    EXPECT_EQ(b.catchUp.pass(false), 0);
    EXPECT_NE(b.reports.status().LogErr.find("ocupado"), std::string::npos);
    b.log.exec("ROLLBACK");
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.reports.status().LogErr, "");

    // An empty setting switches it off.
    b.logPath.clear();
    EXPECT_EQ(b.catchUp.pass(false), 0);
    EXPECT_FALSE(b.reports.status().LogOn);
}

TEST(CatchUp, NothingIsRecoveredWhileTheRecordCannotBeRead) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "forwarded.jsonl");
    auto queue = OpenQueue(dir.path()).value();
    ForwardedRecord record(dir / "forwarded.jsonl");
    EXPECT_FALSE(record.Load(NowUTC()));
    Reports reports;
    Forwarding forwarding(*queue, record, reports);
    N1MMLogFile log(dir / "log.s3db");
    const auto logged = row("PY2AA", 600);
    log.addRow(logged);
    CatchUp catchUp(
        forwarding, reports, [&] { return PathText(log.path()); }, [] {}, "SHACK", {});
    EXPECT_EQ(catchUp.pass(false), 0);
    EXPECT_EQ(queue->Len(), 0u);
    EXPECT_NE(reports.status().LogErr.find("forwarded.jsonl"), std::string::npos) << reports.status().LogErr;

    // Its broadcast came meanwhile; once the record reads, it counts as forwarded.
    ASSERT_TRUE(queue->Push("<contactinfo><timestamp>" + std::get<std::string>(logged.at("TS")) +
                                "</timestamp><band>14</band><call>PY2AA</call><mode>CW</mode>"
                                "<NetBiosName>SHACK</NetBiosName></contactinfo>",
                            NowUTC()));
    std::filesystem::remove(dir / "forwarded.jsonl");
    EXPECT_EQ(catchUp.pass(false), 0);
    EXPECT_EQ(queue->Len(), 1u);
    EXPECT_EQ(reports.status().LogErr, "");
}

// N1MM logs on while passes run, each row in a transaction of its own:
// every row comes once, none twice.
TEST(CatchUp, AWriterMeanwhileLosesNothingAndDoublesNothing) {
    for (const bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "WAL" : "rollback journal");
        Bench b;
        N1MMLogFile writer(b.dir / "live.s3db", wal);
        writer.addContest(7, "CQWWCW");
        b.logPath = PathText(writer.path());
        constexpr int rows = 300;
        std::atomic<bool> done{false};
        std::thread n1mm([&] {
            for (int i = 0; i < rows; ++i) {
                writer.exec("BEGIN IMMEDIATE");
                writer.addRow(row("PY" + std::to_string(i), 600));
                writer.exec("COMMIT");
            }
            done = true;
        });
        std::int64_t recovered = 0;
        while (!done) recovered += b.catchUp.pass(false);
        n1mm.join();
        recovered += b.catchUp.pass(false);
        EXPECT_EQ(recovered, rows);
        auto calls = b.queuedCalls();
        std::ranges::sort(calls);
        EXPECT_EQ(std::ranges::unique(calls).size(), 0u);
        EXPECT_EQ(calls.size(), static_cast<std::size_t>(rows));
    }
}

// A recovered contact the disk refused is held like any other; its record
// follows it to disk, never ahead of it.
TEST(CatchUp, TheRecordFollowsHeldContactsToDisk) {
    Bench b;
    b.log.addRow(row("PY2AA", 600));
    std::filesystem::create_directory(b.dir / "queue.jsonl.tmp");
    std::filesystem::create_directory(b.dir / "queue.jsonl");
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.queue->Held(), 1u);
    EXPECT_FALSE(std::filesystem::exists(b.dir / "forwarded.jsonl"));
    std::filesystem::remove(b.dir / "queue.jsonl");
    std::filesystem::remove(b.dir / "queue.jsonl.tmp");
    ASSERT_TRUE(b.queue->SaveHeld());
    EXPECT_NE(test::readFile(b.dir / "forwarded.jsonl").find("PY2AA"), std::string::npos);
}

// Through the agent: the broadcast of a contact recovered first is not
// queued again, and says so; its edit still goes.
TEST(CatchUp, ABroadcastAfterItsRowWasRecoveredIsNotQueuedAgain) {
    test::TempDir dir;
    test::Recorder rec;
    N1MMLogFile log(dir / "log.s3db");
    log.addContest(7, "CQWWCW");
    auto recovered = row("PY2AA", 600);
    recovered["ID"] = std::string("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    log.addRow(recovered);
    Config cfg = DefaultConfig();
    cfg.UDPPort = test::freeUDPPort();
    cfg.N1MMLog = PathText(log.path());
    ASSERT_TRUE(SaveConfig(cfg, dir.path()));
    auto options = test::fastOptions(dir.path(), rec);
    options.ComputerName = "shack";
    auto agent = test::makeAgent(rec, options);
    EXPECT_TRUE(agent->Start());
    ASSERT_TRUE(rec.waitForLog("1 contato(s) recuperado(s) do log do N1MM (CQWWCW)"));
    const std::string fields = "<timestamp>" + std::get<std::string>(recovered.at("TS")) +
                               "</timestamp><band>14</band><call>PY2AA</call><mode>CW</mode>"
                               "<NetBiosName>SHACK</NetBiosName><ID>0F1E2D3C4B5A69788796A5B4C3D2E1F0</ID>";
    agent->HandlePacket("<contactinfo>" + fields + "</contactinfo>");
    agent->HandlePacket("<contactreplace>" + fields + "</contactreplace>");
    agent->Stop();
    EXPECT_EQ(rec.count("QSO PY2AA 14 CW  (já recuperado do log do N1MM; não reenviado)"), 1u);
    EXPECT_EQ(rec.count("Edição PY2AA 14 CW  (na fila)"), 1u);
    auto queue = OpenQueue(dir.path());
    ASSERT_TRUE(queue);
    EXPECT_EQ((*queue)->Len(), 2u);
    EXPECT_EQ(agent->Status().Received, 2);
}

// One odd row never switches catch-up off: the contest is the one of the
// newest row by insertion whose time reads, and a row of it that cannot be
// a contact is never recovered, only counted.
TEST(CatchUp, AnOddRowNeitherChoosesTheContestNorIsRecovered) {
    const auto with = [](N1MMLogFile::Row r, const std::string& column, N1MMLogFile::Value v) {
        r[column] = std::move(v);
        return r;
    };
    std::string iso = logTimeAgo(900);
    iso[10] = 'T';
    struct Case {
        const char* name;
        std::optional<N1MMLogFile::Row> odd;
        bool first;  // logged before the contest's rows, as an older contest's are
        int copies;
        std::int64_t unreadable;
    };
    const std::vector<Case> cases{
        {"none", std::nullopt, false, 1, 0},
        {"an older contest's row stamped 5 h ahead", row("PY9ZZ", -5 * 3600, "SHACK", 3), true, 1, 0},
        {"an older contest's row with a T in its time", with(row("PY9ZZ", 0, "SHACK", 3), "TS", iso), true, 1, 0},
        {"TS garbage", with(row("PY9ZZ", 0), "TS", std::string("garbage")), false, 1, 1},
        {"more rows of TS garbage than one read takes", with(row("PY9ZZ", 0), "TS", std::string("garbage")), false, 250,
         250},
        {"TS NULL", with(row("PY9ZZ", 0), "TS", nullptr), false, 1, 1},
        {"TS an integer", with(row("PY9ZZ", 0), "TS", std::int64_t{1799086636}), false, 1, 1},
        {"no call", with(row("PY9ZZ", 300), "Call", std::string()), false, 1, 1},
        {"band abc", with(row("PY9ZZ", 300), "Band", std::string("abc")), false, 1, 1},
    };
    // A log whose TS may be NULL, as a program other than N1MM may write it.
    auto columns = N1MMLogFile::DefaultColumns();
    std::ranges::find(columns, "TS", &std::pair<std::string, std::string>::first)->second = "DATETIME";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        N1MMLogFile log(b.dir / "odd.s3db", false, columns);
        log.addContest(3, "CQWPXCW");
        log.addContest(7, "CQWWCW");
        b.logPath = PathText(log.path());
        const auto addOdd = [&] {
            log.exec("BEGIN");
            for (int i = 0; i < c.copies; ++i) log.addRow(*c.odd);
            log.exec("COMMIT");
        };
        if (c.odd && c.first) addOdd();
        std::vector<std::string> calls;
        for (int i = 0; i < 5; ++i) {
            calls.push_back("PY2A" + std::to_string(i));
            log.addRow(row(calls.back(), 600 - 60 * i));
        }
        if (c.odd && !c.first) addOdd();

        EXPECT_EQ(b.catchUp.pass(false), 5);
        EXPECT_EQ(b.queuedCalls(), calls);
        const auto s = b.reports.status();
        EXPECT_EQ(s.LogUnreadable, c.unreadable);
        EXPECT_EQ(s.LogContacts, 5 + c.unreadable);
        EXPECT_EQ(s.LogContest, "CQWWCW");
        EXPECT_EQ(s.LogRecovered, 5);
    }
}

// A full pass counts the rows that cannot be a contact again; a pass
// after it adds only those it had not seen, whatever it reads again.
TEST(CatchUp, UnreadableRowsAreCountedOnceAcrossPasses) {
    Bench b;
    auto noCall = row("", 600);
    b.log.addRow(row("PY2AA", 600));
    b.log.addRow(noCall);
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.reports.status().LogUnreadable, 1);
    // A young row, read again by itself and whole once of age, beside a
    // new unreadable one.
    b.log.addRow(row("PY2BB", 10));
    b.log.addRow(noCall);
    EXPECT_EQ(b.catchUp.pass(false), 0);
    EXPECT_EQ(b.reports.status().LogUnreadable, 2);
    b.now += 61s;
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.catchUp.pass(false), 0);
    EXPECT_EQ(b.reports.status().LogUnreadable, 2);
    EXPECT_EQ(b.catchUp.pass(true), 0);
    EXPECT_EQ(b.reports.status().LogUnreadable, 2);
    EXPECT_EQ(b.reports.status().LogContacts, 4);
    EXPECT_EQ(b.reports.status().LogContest, "CQWWCW");
    EXPECT_EQ(b.reports.status().LogRecovered, 1);
}

// A PC whose clock runs ahead stamps its rows in the future: each is
// recovered once a pass has seen it for a minute, a full pass between
// them or not.
TEST(CatchUp, ARowStampedAheadIsRecoveredAMinuteAfterAPassFirstSawIt) {
    Bench b;
    b.log.addRow(row("PY2AA", -2 * 3600));
    EXPECT_EQ(b.catchUp.pass(false), 0);
    b.now += 30s;
    EXPECT_EQ(b.catchUp.pass(true), 0);
    b.log.addRow(row("PY2BB", -2 * 3600));
    EXPECT_EQ(b.catchUp.pass(false), 0);
    b.now += 31s;
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.queuedCalls(), (std::vector<std::string>{"PY2AA"}));
    b.now += 30s;
    EXPECT_EQ(b.catchUp.pass(false), 1);
    EXPECT_EQ(b.queuedCalls(), (std::vector<std::string>{"PY2AA", "PY2BB"}));
}

// The thread makes a pass as soon as a young row comes of age, by its time
// or since a pass saw it, not at its rhythm's next pass.
TEST(CatchUp, TheThreadTakesAYoungRowOnceItComesOfAge) {
    Bench b;
    b.log.addRow(row("PY2AA", -3600));  // a clock running ahead
    b.log.addRow(row("PY2BB", 0));
    std::mutex mu;
    std::condition_variable queued;
    CatchUp live(
        b.forwarding, b.reports, [&] { return b.logPath; },
        [&] {
            std::lock_guard lock(mu);
            queued.notify_all();
        },
        "shack", CatchUpTimes{.Every = 1h, .MinAge = 2s, .BusyTimeout = 50ms, .Now = NowUTC});
    live.start();
    std::unique_lock lock(mu);
    EXPECT_TRUE(queued.wait_for(lock, test::Patience, [&] { return b.queue->Len() == 2; }));
    lock.unlock();
    live.stop();
    auto calls = b.queuedCalls();
    std::ranges::sort(calls);
    EXPECT_EQ(calls, (std::vector<std::string>{"PY2AA", "PY2BB"}));
}

}  // namespace
}  // namespace tessaly
