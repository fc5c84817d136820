#include "queue/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "base/files.h"
#include "queue_helpers.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using namespace std::chrono;
using test::dropFirst;
using test::readFile;
using test::TempDir;
using test::texts;
using test::writeFile;

const TimePoint t0 = TimePoint{sys_days{2024y / 5 / 1}} + 12h + 34min + 56s + 123456789ns;

std::unique_ptr<Queue> open(const TempDir& dir) {
    auto q = OpenQueue(dir.path());
    EXPECT_TRUE(q) << q.error().Text();
    return std::move(*q);
}

std::string line(const std::string& xml) {
    return R"({"xml":")" + xml + R"(","received_at":"2024-05-01T12:34:56Z"})";
}

TEST(Queue, NoFileUntilTheFirstPush) {
    TempDir dir;
    auto q = open(dir);
    EXPECT_EQ(q->Len(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "queue.jsonl"));
    ASSERT_TRUE(q->Push("<contactinfo>a</contactinfo>", t0));
    EXPECT_EQ(readFile(dir / "queue.jsonl"),
              "{\"xml\":\"\\u003ccontactinfo\\u003ea\\u003c/contactinfo\\u003e\","
              "\"received_at\":\"2024-05-01T12:34:56.123456789Z\"}\n");
}

TEST(Queue, OpeningSkipsWhatDoesNotDecode) {
    TempDir dir;
    writeFile(dir / "queue.jsonl",
              line("one") + "\n" +   //
                  "\n" +             // empty line
                  "   \t \n" +       // blank line
                  line("") + "\n" +  // empty xml
                  "not json\n" +     //
                  R"({"xml":7,"received_at":"2024-05-01T12:34:56Z"})"
                  "\n" +
                  R"({"xml":"bad time","received_at":"yesterday"})"
                  "\n" +
                  line("two") + "\r\n" +              // CRLF
                  std::string(2 << 20, 'x') + "\n" +  // over 1 MiB: damage, skipped
                  R"({"received_at":"2024-05-01T12:34:56Z", "xml" : "three" })"
                  "\n" +
                  R"({"xml":"cut","received_at":"2024-05-01T12:3)");
    auto q = open(dir);
    EXPECT_EQ(texts(*q), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(q->Peek(1).value()[0].ReceivedAt, TimePoint{sys_days{2024y / 5 / 1}} + 12h + 34min + 56s);
}

TEST(Queue, PushAfterACutLastLineStartsANewLine) {
    TempDir dir;
    writeFile(dir / "queue.jsonl", line("one") + "\n" + R"({"xml":"cut","rec)");
    {
        auto q = open(dir);
        ASSERT_TRUE(q->Push("new", t0));
    }
    EXPECT_EQ(texts(*open(dir)), (std::vector<std::string>{"one", "new"}));
}

TEST(Queue, PushAfterACompleteLastLineWithoutLineFeed) {
    TempDir dir;
    writeFile(dir / "queue.jsonl", line("one"));
    {
        auto q = open(dir);
        ASSERT_TRUE(q->Push("two", t0));
    }
    EXPECT_EQ(texts(*open(dir)), (std::vector<std::string>{"one", "two"}));
}

TEST(Queue, PeekAndDrop) {
    TempDir dir;
    auto q = open(dir);
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(q->Push(std::string("m").append(std::to_string(i)), t0 + seconds{i}));
    const auto batch = q->Peek(100).value();
    ASSERT_EQ(batch.size(), 100u);
    EXPECT_EQ(batch.front().XML, "m0");
    EXPECT_EQ(batch.back().XML, "m99");
    ASSERT_TRUE(dropFirst(*q, 100));
    EXPECT_EQ(batch.front().XML, "m0");  // the caller's copy is its own
    EXPECT_EQ(q->Len(), 150u);
    EXPECT_EQ(q->Peek(1).value()[0].XML, "m100");
    EXPECT_EQ(open(dir)->Len(), 150u);

    ASSERT_TRUE(dropFirst(*q, 1000));
    EXPECT_EQ(q->Len(), 0u);
    EXPECT_EQ(q->Peek(100).value().size(), 0u);
    EXPECT_EQ(readFile(dir / "queue.jsonl"), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "queue.jsonl.tmp"));
}

TEST(Queue, TwoPushesAndADropLeaveExactlyTheSecondLine) {
    TempDir dir;
    auto q = open(dir);
    ASSERT_TRUE(q->Push("first", t0));
    ASSERT_TRUE(q->Push("second", t0 + 1500ms));
    ASSERT_TRUE(dropFirst(*q, 1));
    EXPECT_EQ(readFile(dir / "queue.jsonl"), R"({"xml":"second","received_at":"2024-05-01T12:34:57.623456789Z"})"
                                             "\n");
    const auto items = open(dir)->Peek(10).value();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], (Item{"second", t0 + 1500ms}));
}

TEST(Queue, TextRoundTrips) {
    TempDir dir;
    const std::string tricky[] = {
        "<contactinfo>\"quoted\" back\\slash\r\n\tline</contactinfo>",
        "Exclusão ✔ 😀 \u2028 & < >",
        std::string("nul\0inside", 10),
    };
    {
        auto q = open(dir);
        for (const auto& t : tricky) ASSERT_TRUE(q->Push(t, t0));
    }
    auto q = open(dir);
    ASSERT_EQ(q->Len(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(q->Peek(3).value()[i].XML, tricky[i]);
    // One line per item, whatever the text holds.
    const auto file = readFile(dir / "queue.jsonl");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
}

TEST(Queue, InvalidUtf8IsKeptInMemoryAndWrittenReplaced) {
    TempDir dir;
    auto q = open(dir);
    const std::string raw = "<contactinfo><call>P\xFFY</call>";
    ASSERT_TRUE(q->Push(raw, t0));
    EXPECT_EQ(q->Peek(1).value()[0].XML, raw);
    EXPECT_EQ(open(dir)->Peek(1).value()[0].XML, "<contactinfo><call>P\xEF\xBF\xBDY</call>");
}

TEST(Queue, OpenFailsWhenTheDirectoryCannotBeMade) {
    TempDir dir;
    writeFile(dir / "file", "x");
    EXPECT_FALSE(OpenQueue(dir.path() / "file" / "sub"));
    EXPECT_TRUE(OpenQueue(dir.path() / "new" / "sub"));
}

// Starting empty would replace the unread contacts at the first rewrite.
TEST(Queue, AnUnreadableFileIsRetriedThenFailsTheStartUntouched) {
    TempDir dir;
    // A folder in the file's place: it opens, but reading fails.
    std::filesystem::create_directories(dir / "queue.jsonl" / "inside");
    std::vector<std::chrono::milliseconds> waits;
    const QueueOptions options{
        .ReadAttempts = 3, .ReadRetryEvery = 7ms, .Wait = [&](milliseconds d) { waits.push_back(d); }};
    const auto failed = OpenQueue(dir.path(), options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text().rfind("não foi possível ler a fila de contatos", 0), 0u) << failed.error().Text();
    EXPECT_NE(failed.error().Text().find("queue.jsonl"), std::string::npos) << failed.error().Text();
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{7ms, 7ms}));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "queue.jsonl" / "inside"));

    // A hold that passes while retrying: the file is read once it can be.
    waits.clear();
    const QueueOptions passing{.ReadAttempts = 3, .ReadRetryEvery = 7ms, .Wait = [&](milliseconds d) {
                                   waits.push_back(d);
                                   std::filesystem::remove_all(dir / "queue.jsonl");
                                   writeFile(dir / "queue.jsonl", line("one") + "\n");
                               }};
    const auto opened = OpenQueue(dir.path(), passing);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(texts(**opened), (std::vector<std::string>{"one"}));
    EXPECT_EQ(waits.size(), 1u);
}

// Items large enough that a few of them are worth keeping in place.
std::vector<std::string> pushNumbered(Queue& q, int count) {
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i) {
        all.push_back(std::string("m").append(std::to_string(i)).append(40000, ' '));
        EXPECT_TRUE(q.Push(all.back(), t0 + seconds{i}));
    }
    return all;
}

std::vector<std::string> from(const std::vector<std::string>& all, std::size_t first) {
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
}

// A long backlog is not rewritten per batch: the accepted start is named by
// a checkpoint until it outweighs the rest, then cut in one rewrite.
TEST(Queue, AcceptedBatchesAreCheckpointedThenCutOnceTheyOutweighTheRest) {
    TempDir dir;
    auto q = open(dir);
    const auto all = pushNumbered(*q, 10);
    const auto full = readFile(dir / "queue.jsonl");

    ASSERT_TRUE(dropFirst(*q, 2));
    EXPECT_EQ(readFile(dir / "queue.jsonl"), full);  // not rewritten
    EXPECT_TRUE(std::filesystem::exists(q->CheckpointPath()));
    EXPECT_EQ(texts(*open(dir)), from(all, 2));
    ASSERT_TRUE(dropFirst(*q, 2));  // 4 accepted, 6 left: still named
    EXPECT_EQ(readFile(dir / "queue.jsonl"), full);
    EXPECT_EQ(texts(*open(dir)), from(all, 4));
    ASSERT_TRUE(q->Push(all[9], t0));  // appended behind the accepted part
    auto expected = from(all, 4);
    expected.push_back(all[9]);
    EXPECT_EQ(texts(*open(dir)), expected);

    ASSERT_TRUE(dropFirst(*q, 2));  // 6 accepted outweigh the 5 left: cut
    EXPECT_FALSE(std::filesystem::exists(q->CheckpointPath()));
    const auto cut = readFile(dir / "queue.jsonl");
    EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 5);
    expected.erase(expected.begin(), expected.begin() + 2);
    EXPECT_EQ(texts(*open(dir)), expected);
    // The rewritten file is checkpointed like any other.
    ASSERT_TRUE(dropFirst(*q, 2));
    EXPECT_TRUE(std::filesystem::exists(q->CheckpointPath()));
    expected.erase(expected.begin(), expected.begin() + 2);
    EXPECT_EQ(texts(*open(dir)), expected);
    ASSERT_TRUE(dropFirst(*q, 3));
    EXPECT_EQ(readFile(dir / "queue.jsonl"), "");
    EXPECT_FALSE(std::filesystem::exists(q->CheckpointPath()));
}

// A crash between two steps leaves files that must still load every
// contact not yet accepted, and repeat at most the batch in flight.
TEST(Queue, ACheckpointIsTrustedOnlyForTheFileItWasWrittenFor) {
    TempDir dir;
    std::string checkpointOfTwo;
    std::vector<std::string> all;
    {
        auto q = open(dir);
        all = pushNumbered(*q, 10);
        ASSERT_TRUE(dropFirst(*q, 2));
        checkpointOfTwo = readFile(q->CheckpointPath());
        ASSERT_TRUE(dropFirst(*q, 5));  // cut: 3 left
    }
    const auto cutFile = readFile(dir / "queue.jsonl");
    const auto checkpoint = dir / "queue.checkpoint";
    struct Case {
        const char* what;
        std::string file;
        std::string checkpoint;
        std::vector<std::string> loaded;
    };
    std::string uncut;
    for (int i = 0; i < 10; ++i) uncut += EncodeItem(Item{all[static_cast<std::size_t>(i)], t0 + seconds{i}}) + "\n";
    const Case cases[] = {
        {"a checkpoint of the file before the cut", cutFile, checkpointOfTwo, from(all, 7)},
        {"killed after a batch, before its checkpoint", uncut, checkpointOfTwo, from(all, 2)},
        {"the file replaced by an older copy", std::string("X").append(uncut, 1), checkpointOfTwo, from(all, 1)},
        {"damaged checkpoint", uncut, "{\"accepted_bytes\":", all},
        {"checkpoint past the end", cutFile, R"({"accepted_bytes":99999,"hash":"1"})", from(all, 7)},
        {"checkpoint in the middle of a line", uncut, R"({"accepted_bytes":5,"hash":"1"})", all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "queue.jsonl", c.file);
        writeFile(checkpoint, c.checkpoint);
        auto q = open(dir);
        EXPECT_EQ(texts(*q), c.loaded);
        // Opening rewrites nothing, and a checkpoint that did not fit is gone.
        EXPECT_EQ(readFile(dir / "queue.jsonl"), c.file);
        EXPECT_EQ(std::filesystem::exists(checkpoint), c.checkpoint == checkpointOfTwo && c.file == uncut);
    }
}

// A write that fails holds the items in memory; the next write that
// succeeds puts them on disk ahead of anything newer.
TEST(Queue, HeldItemsReachTheDiskAheadOfLaterOnes) {
    struct Fault {
        const char* what;
        std::function<void(const TempDir&)> on;
        std::function<void(const TempDir&)> off;
    };
    const auto failing = [](FileOp::Kind kind) {
        return
            [kind](const TempDir&) { SetFileOpHook([kind](const FileOp& op) { return op.What == kind ? EIO : 0; }); };
    };
    const auto healed = [](const TempDir&) { SetFileOpHook({}); };
    std::vector<Fault> faults{
        {"a folder where queue.jsonl was",
         [](const TempDir& d) {
             std::filesystem::rename(d / "queue.jsonl", d / "moved");
             std::filesystem::create_directory(d / "queue.jsonl");
             std::filesystem::create_directory(d / "queue.jsonl.tmp");
         },
         [](const TempDir& d) {
             std::filesystem::remove(d / "queue.jsonl");
             std::filesystem::remove(d / "queue.jsonl.tmp");
             std::filesystem::rename(d / "moved", d / "queue.jsonl");
         }},
        {"opening fails", failing(FileOp::Kind::Open), healed},
        {"writing fails", failing(FileOp::Kind::Write), healed},
        {"flushing fails", failing(FileOp::Kind::Flush), healed},
    };
#ifndef _WIN32
    // The disk full as a file size limit, the signal it sends ignored.
    faults.push_back({"the file size limit reached",
                      [](const TempDir& d) {
                          std::signal(SIGXFSZ, SIG_IGN);
                          const rlimit limit{std::filesystem::file_size(d / "queue.jsonl"), RLIM_INFINITY};
                          ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
                      },
                      [](const TempDir&) {
                          const rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
                          ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
                          std::signal(SIGXFSZ, SIG_DFL);
                      }});
#endif
    for (const bool saveFirst : {false, true}) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(fault.what) + (saveFirst ? ", then saved" : ", then a push"));
            TempDir dir;
            auto q = open(dir);
            std::vector<std::size_t> saved;
            q->OnHeldSaved([&](std::size_t n) { saved.push_back(n); });
            ASSERT_TRUE(q->Push("A", t0));
            fault.on(dir);
            EXPECT_FALSE(q->Push("B", t0));
            EXPECT_FALSE(q->PushAll({{"C", t0}, {"D", t0}}));
            EXPECT_FALSE(q->SaveHeld());
            EXPECT_EQ(q->Held(), 3u);
            EXPECT_EQ(texts(*q), (std::vector<std::string>{"A", "B", "C", "D"}));
            fault.off(dir);
            if (saveFirst) {
                ASSERT_TRUE(q->SaveHeld());
            }
            ASSERT_TRUE(q->Push("E", t0));
            EXPECT_EQ(q->Held(), 0u);
            EXPECT_EQ(saved, (std::vector<std::size_t>{3}));
            EXPECT_EQ(texts(*open(dir)), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
            // Laid out again: a drop by checkpoint or by cut fits the file.
            ASSERT_TRUE(dropFirst(*q, 2));
            ASSERT_TRUE(q->Push("F", t0));
            EXPECT_EQ(texts(*open(dir)), (std::vector<std::string>{"C", "D", "E", "F"}));
        }
    }
}

// The server may take held items before the disk does: the drop that takes
// the last of them out unwritten says so, once, and nothing else does.
TEST(Queue, TheLastHeldItemsDroppedUnwrittenAreSaidSent) {
    TempDir dir;
    auto q = open(dir);
    int sent = 0;
    q->OnHeldSent([&] { ++sent; });
    ASSERT_TRUE(q->Push("A", t0));
    std::filesystem::create_directory(dir / "queue.jsonl.tmp");
    std::filesystem::rename(dir / "queue.jsonl", dir / "moved");
    std::filesystem::create_directory(dir / "queue.jsonl");
    EXPECT_FALSE(q->PushAll({{"B", t0}, {"C", t0}}));
    ASSERT_EQ(q->Held(), 2u);
    (void)dropFirst(*q, 2);  // C is still held
    EXPECT_EQ(sent, 0);
    (void)dropFirst(*q, 1);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(q->Held(), 0u);
    std::filesystem::remove(dir / "queue.jsonl");
    std::filesystem::remove(dir / "queue.jsonl.tmp");
    ASSERT_TRUE(q->Push("D", t0));
    ASSERT_TRUE(dropFirst(*q, 1));
    EXPECT_EQ(sent, 1);
}

TEST(Queue, ConcurrentPushesAndDropsLoseNothing) {
    TempDir dir;
    auto q = open(dir);
    constexpr int perThread = 200;
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; ++t) {
        pushers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                (void)q->Push(std::string("t").append(std::to_string(t)).append("-").append(std::to_string(i)), t0);
        });
    }
    std::size_t dropped = 0;
    while (dropped < 3 * perThread) {
        const auto n = q->Peek(50).value().size();
        ASSERT_TRUE(dropFirst(*q, n));
        dropped += n;
        if (n == 0) std::this_thread::yield();
    }
    for (auto& t : pushers) t.join();
    EXPECT_EQ(q->Len(), 0u);
    EXPECT_EQ(open(dir)->Len(), 0u);
}

}  // namespace
}  // namespace tessaly
