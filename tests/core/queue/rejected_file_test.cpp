#include "queue/rejected_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/files.h"
#include "support/failing_ops.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using namespace std::chrono;
using test::readFile;
using test::TempDir;
using test::writeFile;

const TimePoint receivedAt = TimePoint{sys_days{2024y / 5 / 1}} + 12h + 34min + 56s + 123456789ns;
const TimePoint t1 = TimePoint{sys_days{2024y / 5 / 2}} + 8h;

RejectedItem refused(const std::string& xml, int status = 422, std::string detail = "Unprocessable Entity") {
    return RejectedItem{Item{xml, receivedAt}, t1, status, std::move(detail)};
}

std::string rejectedLine(const std::string& call) {
    return EncodeRejected(refused("<contactinfo><call>" + call + "</call></contactinfo>"));
}

std::vector<std::string> calls(const std::vector<RejectedItem>& items) {
    std::vector<std::string> out;
    for (const auto& r : items) out.push_back(r.Message.XML.substr(19, r.Message.XML.find("</call>") - 19));
    return out;
}

TEST(Rejected, LineIsTheQueueLineFollowedByWhyAndWhen) {
    const RejectedItem r = refused("<contactinfo>\"a\"\n</contactinfo>", 413, "grande <demais>");
    const std::string queueLine = EncodeItem(r.Message);
    EXPECT_EQ(EncodeRejected(r), queueLine.substr(0, queueLine.size() - 1) +
                                     R"(,"rejected_at":"2024-05-02T08:00:00Z","status":413,"detail":"grande )"
                                     R"(\u003cdemais\u003e"})");
}

TEST(Rejected, ReadingKeepsEveryWholeLineAndSkipsATornLast) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> calls;
        std::vector<std::string> otherLines;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}, {}},
        {"two lines", rejectedLine("A") + "\n" + rejectedLine("B") + "\n", {"A", "B"}, {}},
        {"carriage returns and blank lines",
         rejectedLine("A") + "\r\n\n  \r\n" + rejectedLine("B") + "\r\n",
         {"A", "B"},
         {}},
        {"torn last line", rejectedLine("A") + "\n" + rejectedLine("B").substr(0, 30), {"A"}, {}},
        {"whole last line without its feed", rejectedLine("A") + "\n" + rejectedLine("B"), {"A", "B"}, {}},
        {"damaged line between",
         rejectedLine("A") + "\nnot json\n" + R"({"xml":""})" + "\n" + rejectedLine("B") + "\n",
         {"A", "B"},
         {"not json", R"({"xml":""})"}},
        {"bad time of receipt",
         R"({"xml":"<c/>","received_at":"ontem"})"
         "\n",
         {},
         {R"({"xml":"<c/>","received_at":"ontem"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "rejected.jsonl", c.file);
        const auto read = ReadRejected(dir / "rejected.jsonl");
        ASSERT_TRUE(read) << read.error().Text();
        EXPECT_EQ(calls(read->Items), c.calls);
        EXPECT_EQ(read->OtherLines, c.otherLines);
        RejectedFile file(dir / "rejected.jsonl");
        EXPECT_EQ(file.Count(), c.calls.size());
    }
    TempDir dir;
    const auto read = ReadRejected(dir / "rejected.jsonl");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->Items.empty());
    writeFile(dir / "rejected.jsonl", rejectedLine("A") + "\n");
    const auto back = ReadRejected(dir / "rejected.jsonl");
    ASSERT_EQ(back->Items.size(), 1u);
    EXPECT_EQ(back->Items[0], refused("<contactinfo><call>A</call></contactinfo>"));
}

// A file that exists but cannot be read is never an empty one: its count
// stays unknown and nothing is put back from it.
TEST(Rejected, AnUnreadableFileIsNotEmpty) {
    TempDir dir;
    std::filesystem::create_directory(dir / "rejected.jsonl");
    EXPECT_FALSE(ReadRejected(dir / "rejected.jsonl"));
    RejectedFile file(dir / "rejected.jsonl");
    EXPECT_EQ(file.Count(), std::nullopt);
    EXPECT_NE(file.ReadError(), "");
    bool called = false;
    const auto r = file.TakeBack([&](std::vector<Item>) -> Result<void> {
        called = true;
        return {};
    });
    EXPECT_FALSE(r);
    EXPECT_FALSE(called);
    EXPECT_FALSE(file.Append({refused("<c/>")}));

    std::filesystem::remove(dir / "rejected.jsonl");
    ASSERT_TRUE(file.Recount());
    EXPECT_EQ(file.Count(), 0u);
}

TEST(Rejected, AppendsAreNeverGluedToATornLine) {
    TempDir dir;
    writeFile(dir / "rejected.jsonl", rejectedLine("A") + "\n" + rejectedLine("B").substr(0, 30));
    RejectedFile file(dir / "rejected.jsonl");
    ASSERT_EQ(file.Count(), 1u);
    ASSERT_TRUE(file.Append(
        {refused("<contactinfo><call>C</call></contactinfo>"), refused("<contactinfo><call>D</call></contactinfo>")}));
    EXPECT_EQ(file.Count(), 3u);
    ASSERT_TRUE(file.Append({refused("<contactinfo><call>E</call></contactinfo>")}));
    const auto read = ReadRejected(dir / "rejected.jsonl");
    ASSERT_TRUE(read);
    EXPECT_EQ(calls(read->Items), (std::vector<std::string>{"A", "C", "D", "E"}));
    EXPECT_EQ(read->OtherLines.size(), 1u);  // the torn one, kept as it was
    EXPECT_EQ(RejectedFile(dir / "rejected.jsonl").Count(), 4u);
}

TEST(Rejected, TakeBackHandsOverInOrderThenKeepsOnlyWhatDoesNotDecode) {
    TempDir dir;
    writeFile(dir / "rejected.jsonl", rejectedLine("A") + "\nnot json\n" + rejectedLine("B") + "\n");
    RejectedFile file(dir / "rejected.jsonl");
    std::vector<Item> got;
    const auto r = file.TakeBack([&](std::vector<Item> items) -> Result<void> {
        got = std::move(items);
        return {};
    });
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, 2u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Item{"<contactinfo><call>A</call></contactinfo>", receivedAt}));
    EXPECT_EQ(got[1].XML, "<contactinfo><call>B</call></contactinfo>");
    EXPECT_EQ(readFile(dir / "rejected.jsonl"), "not json\n");
    EXPECT_EQ(file.Count(), 0u);

    // Nothing to hand over: putBack is not called.
    const auto again = file.TakeBack([](std::vector<Item>) -> Result<void> { return Fail("não chamado"); });
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);

    // All of them handed over: the file goes.
    ASSERT_TRUE(file.Append({refused("<c/>")}));
    std::filesystem::remove(dir / "rejected.jsonl");
    ASSERT_TRUE(file.Append({refused("<c/>")}));
    ASSERT_TRUE(file.TakeBack([](std::vector<Item>) -> Result<void> { return {}; }));
    EXPECT_FALSE(std::filesystem::exists(dir / "rejected.jsonl"));
}

// All or nothing: nothing leaves rejected.jsonl unless the queue took it,
// and what the queue took never counts in rejected.jsonl again, even when
// cutting it out fails (the file is then left whole, and cut later).
TEST(Rejected, TakeBackMovesEachContactOnceWhateverStepFails) {
    struct Case {
        const char* name;
        std::string file;
        bool putBackFails;
        std::function<void(const TempDir&, test::FailingOps&)> breakCut;
        std::size_t moved;  // 0: the call fails
        std::string afterCut;
    };
    const std::string twoAndOther = rejectedLine("A") + "\nnot json\n" + rejectedLine("B") + "\n";
    const std::vector<Case> cases = {
        {"queue not written", twoAndOther, true, {}, 0, twoAndOther},
        {"rejected.jsonl not rewritten", twoAndOther, false,
         [](const TempDir& dir, test::FailingOps&) { std::filesystem::create_directory(dir / "rejected.jsonl.tmp"); },
         2, "not json\n"},
        {"rejected.jsonl not removed", rejectedLine("A") + "\n", false,
         [](const TempDir&, test::FailingOps& ops) { ops.fail(FileOp::Kind::Remove, "rejected.jsonl"); }, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "rejected.jsonl", c.file);
        RejectedFile file(dir / "rejected.jsonl");
        int handedOver = 0;
        const auto putBack = [&](std::vector<Item> items) -> Result<void> {
            if (c.putBackFails) return Fail("disco cheio");
            handedOver += static_cast<int>(items.size());
            return {};
        };
        {
            test::FailingOps ops;
            if (c.breakCut) c.breakCut(dir, ops);
            const auto r = file.TakeBack(putBack);
            EXPECT_EQ(readFile(dir / "rejected.jsonl"), c.file);  // whole, whatever failed
            if (c.moved == 0) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().Text(), "disco cheio");
                EXPECT_EQ(file.Count(), 2u);
                EXPECT_FALSE(file.Untidy());
                continue;
            }
            ASSERT_TRUE(r) << r.error().Text();
            EXPECT_EQ(*r, c.moved);
            EXPECT_EQ(file.Count(), 0u);
            EXPECT_NE(file.CutError(), "");
            EXPECT_TRUE(file.Untidy());
            ASSERT_TRUE(file.Recount());
            EXPECT_EQ(file.Count(), 0u);
        }
        std::filesystem::remove(dir / "rejected.jsonl.tmp");
        // The next put-back hands nothing over twice, and cuts the file.
        const auto again = file.TakeBack(putBack);
        ASSERT_TRUE(again) << again.error().Text();
        EXPECT_EQ(*again, 0u);
        EXPECT_EQ(handedOver, static_cast<int>(c.moved));
        EXPECT_EQ(std::filesystem::exists(dir / "rejected.jsonl") ? readFile(dir / "rejected.jsonl") : "", c.afterCut);
        EXPECT_EQ(file.CutError(), "");
        EXPECT_FALSE(file.Untidy());
    }
}

// An append whose flush fails may be on disk or not: its lines do not
// count, nothing of it is put back (the contacts are still queued), and the
// sender's next try leaves one copy of each.
TEST(Rejected, AnAppendOfUnknownOutcomeIsNeverDoubled) {
    const auto r = [](const char* call) {
        return refused(std::string("<contactinfo><call>") + call + "</call></contactinfo>");
    };
    struct Case {
        const char* name;
        int failedFlushes;  // of rejected.jsonl, then of its rewrite
        bool takeBackBetween;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {"the append's flush fails", 1, false, {"A", "B", "C"}},
        {"the rewrite's flush fails too", 2, false, {"A", "B", "C"}},
        {"a put-back between", 1, true, {"B", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RejectedFile file(dir / "rejected.jsonl");
        ASSERT_TRUE(file.Append({r("A")}));
        {
            test::FailingOps ops;
            ops.fail(FileOp::Kind::Flush, "rejected.jsonl").fail(FileOp::Kind::Flush, "rejected.jsonl.tmp");
            EXPECT_FALSE(file.Append({r("B"), r("C")}));
            EXPECT_EQ(calls(ReadRejected(dir / "rejected.jsonl")->Items), (std::vector<std::string>{"A", "B", "C"}));
            EXPECT_EQ(file.Count(), 1u);
            ASSERT_TRUE(file.Recount());
            EXPECT_EQ(file.Count(), 1u);
            if (c.failedFlushes > 1) {
                EXPECT_FALSE(file.Append({r("B"), r("C")}));
            }
        }
        if (c.takeBackBetween) {
            std::vector<std::string> got;
            ASSERT_TRUE(file.TakeBack([&](std::vector<Item> items) -> Result<void> {
                for (const auto& item : items) got.push_back(item.XML);
                return {};
            }));
            EXPECT_EQ(got, (std::vector<std::string>{"<contactinfo><call>A</call></contactinfo>"}));
        }
        ASSERT_TRUE(file.Append({r("B"), r("C")}));
        EXPECT_EQ(calls(ReadRejected(dir / "rejected.jsonl")->Items), c.after);
        EXPECT_EQ(file.Count(), c.after.size());
        EXPECT_FALSE(file.Untidy());
    }
}

}  // namespace
}  // namespace tessaly
