// The record of what was forwarded keeps catch-up from queuing a contact
// twice: it holds whatever the queue holds, even after a crash between the
// two writes, and a write of it that fails is said and made again.
#include "agent/forwarding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.h"
#include "base/files.h"
#include "n1mm/contact_identity.h"
#include "queue/item.h"
#include "queue/queue.h"
#include "record/forwarded_record.h"
#include "support/failing_ops.h"
#include "support/n1mm_log_file.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::N1MMLogFile;

// A data folder whose agent died after queuing a contact by UDP and before
// recording it, and N1MM's log, which holds that contact.
struct DiedBetweenTheWrites {
    test::TempDir dir;
    N1MMLogFile log{dir / "log.s3db"};
    std::string stamp = test::logTimeAgo(600);

    DiedBetweenTheWrites() {
        log.addContest(7, "CQWWCW");
        log.addRow({{"Call", std::string("PY2AA")},
                    {"TS", stamp},
                    {"ContestNR", std::int64_t{7}},
                    {"Band", 14.0},
                    {"Mode", std::string("CW")},
                    {"NetBiosName", std::string("SHACK")}});
        Config cfg = DefaultConfig();
        cfg.UDPPort = test::freeUDPPort();
        cfg.N1MMLog = PathText(log.path());
        EXPECT_TRUE(SaveConfig(cfg, dir.path()));
    }
    void queueTheBroadcast() const {
        const std::string xml = "<contactinfo><timestamp>" + stamp +
                                "</timestamp><band>14</band><call>PY2AA</call><mode>CW</mode>"
                                "<NetBiosName>SHACK</NetBiosName></contactinfo>";
        test::writeFile(dir / "queue.jsonl", EncodeItem({xml, NowUTC()}) + "\n");
    }
    // Runs an agent until its first pass over the log has ended; how many
    // contacts it recovered.
    std::size_t run() const {
        test::Recorder rec;
        auto options = test::fastOptions(dir.path(), rec);
        options.ComputerName = "shack";
        auto agent = test::makeAgent(rec, options);
        EXPECT_TRUE(agent->Start());
        EXPECT_TRUE(rec.waitUntil([&] {
            return std::ranges::any_of(rec.statusesLocked(), [](const Status& s) { return !s.LogContest.empty(); });
        }));
        agent->Stop();
        return rec.countPrefix("Recuperado do log do N1MM: ");
    }
};

TEST(Forwarding, AContactQueuedWhenTheAgentDiedBeforeItsRecordIsNotRecoveredAgain) {
    DiedBetweenTheWrites d;
    d.queueTheBroadcast();
    EXPECT_EQ(d.run(), 0u);
    EXPECT_EQ((*OpenQueue(d.dir.path()))->Len(), 1u);
    // Sent meanwhile: gone from the queue, and still not brought back.
    std::filesystem::remove(d.dir / "queue.jsonl");
    EXPECT_EQ(d.run(), 0u);
    EXPECT_EQ((*OpenQueue(d.dir.path()))->Len(), 0u);
}

// Unread at the start, the record cannot say what it lacks: all the queue
// holds is noted, so a contact sent before the record reads is not brought
// again either.
TEST(Forwarding, AContactSentBeforeTheRecordCouldBeReadIsNotRecoveredAgain) {
    DiedBetweenTheWrites d;
    d.queueTheBroadcast();
    std::filesystem::create_directory(d.dir / "forwarded.jsonl");
    {
        auto queue = OpenQueue(d.dir.path()).value();
        ForwardedRecord record(d.dir / "forwarded.jsonl");
        ASSERT_FALSE(record.Load(NowUTC()));
        test::RecordingReport report;
        Forwarding forwarding(*queue, record, report);
        EXPECT_EQ(forwarding.recordQueued(), 1u);
        ASSERT_TRUE(queue->Drop(queue->Peek(1).value().back()));  // sent meanwhile
        std::filesystem::remove(d.dir / "forwarded.jsonl");
        ASSERT_TRUE(record.Load(NowUTC()));
        forwarding.commit();
    }
    EXPECT_EQ(d.run(), 0u);
}

// A contact once sent leaves the queue only after its record is on disk:
// a drop that comes as soon as the queue's write is done waits for it.
TEST(Forwarding, ADropOfContactsNeverComesBeforeTheirRecord) {
    test::TempDir dir;
    auto queue = OpenQueue(dir.path()).value();
    ForwardedRecord record(dir / "forwarded.jsonl");
    ASSERT_TRUE(record.Load(NowUTC()));
    test::RecordingReport report;
    Forwarding forwarding(*queue, record, report);
    std::mutex mu;
    std::condition_variable cv;
    bool dropped = false;
    bool droppedBeforeRecord = false;
    struct Unhook {
        ~Unhook() { SetFileOpHook({}); }
    } unhook;
    SetFileOpHook([&](const FileOp& op) {
        if (op.What != FileOp::Kind::Open || op.Path.filename() != "forwarded.jsonl") return 0;
        // Time for a drop that need not wait to overtake the record.
        std::unique_lock lock(mu);
        droppedBeforeRecord = cv.wait_for(lock, 500ms, [&] { return dropped; });
        return 0;
    });
    std::thread sender;
    std::vector<Forwarding::Contact> contacts;
    contacts.push_back({.Message = Item{"<contactinfo><call>PY2AA</call></contactinfo>", NowUTC()},
                        .What = ContactKind::Info,
                        .Identity = IdentityOf("", "", "PY2AA", "", "", ""),
                        .Description = "QSO PY2AA"});
    forwarding.admit(std::move(contacts), ForwardedVia::UDP,
                     [&] {
                         // As the sender does: uploaded from memory, dropped once accepted.
                         sender = std::thread([&] {
                             const auto sent = queue->Peek(1).value();
                             EXPECT_TRUE(queue->Drop(sent.back()));
                             std::lock_guard lock(mu);
                             dropped = true;
                             cv.notify_all();
                         });
                     },
                     {});
    sender.join();
    EXPECT_FALSE(droppedBeforeRecord);
    EXPECT_NE(test::readFile(dir / "forwarded.jsonl").find("PY2AA"), std::string::npos);
}

TEST(Forwarding, ARecordThatCannotBeWrittenIsSaidOnceAndWrittenAgainWithoutANewContact) {
    test::TempDir dir;
    test::Recorder rec;
    auto options = test::fastOptions(dir.path(), rec);
    options.HeldRetryEvery = 5ms;
    auto agent = test::makeAgent(rec, options);
    EXPECT_TRUE(agent->Start());
    test::FailingOps ops;
    ops.fail(FileOp::Kind::Open, "forwarded.jsonl", std::numeric_limits<int>::max());
    agent->HandlePacket("<contactinfo><call>PY2AA</call><band>14</band><mode>CW</mode></contactinfo>");
    agent->HandlePacket("<contactinfo><call>PY2BB</call><band>7</band><mode>SSB</mode></contactinfo>");

    const std::string erro = "ERRO: não foi possível gravar o registro do que foi enviado: ";
    EXPECT_EQ(rec.countPrefix(erro), 1u);
    EXPECT_EQ(rec.count("QSO PY2BB 7 SSB  (na fila)"), 1u);  // contacts still flow
    const std::string why = agent->Status().RecordErr;
    EXPECT_NE(why.find("forwarded.jsonl"), std::string::npos) << why;
    const auto logs = rec.logs();
    const auto line = std::ranges::find_if(logs, [&](const std::string& l) { return l.starts_with(erro); });
    ASSERT_NE(line, logs.end());
    EXPECT_TRUE(line->ends_with(" — nova tentativa em instantes")) << *line;

    ops.clear();
    ASSERT_TRUE(rec.waitUntil([&] { return rec.statusesLocked().back().RecordErr.empty(); }));
    const std::string record = test::readFile(dir / "forwarded.jsonl");
    EXPECT_NE(record.find("PY2AA"), std::string::npos) << record;
    EXPECT_NE(record.find("PY2BB"), std::string::npos) << record;
    agent->Stop();
    EXPECT_EQ(rec.countPrefix(erro), 1u);
}

}  // namespace
}  // namespace tessaly
