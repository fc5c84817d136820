// The record of what was forwarded keeps catch-up from queuing a contact
// twice: it holds whatever the queue holds, even after a crash between the
// two writes, and a write of it that fails is said and made again.
#include "agent/forwarding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "agent_harness.h"
#include "base/files.h"
#include "queue/item.h"
#include "queue/queue.h"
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
        agent->Start();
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

TEST(Forwarding, ARecordThatCannotBeWrittenIsSaidOnceAndWrittenAgainWithoutANewContact) {
    test::TempDir dir;
    test::Recorder rec;
    auto options = test::fastOptions(dir.path(), rec);
    options.HeldRetryEvery = 5ms;
    auto agent = test::makeAgent(rec, options);
    agent->Start();
    test::FailingOps ops;
    ops.fail(FileOp::Kind::Open, "forwarded.jsonl", 1000);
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
