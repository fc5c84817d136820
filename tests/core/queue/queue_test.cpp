#include "queue/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace tessaly {
namespace {

using namespace std::chrono;
using test::readFile;
using test::TempDir;
using test::writeFile;

const TimePoint t0 = TimePoint{sys_days{2024y / 5 / 1}} + 12h + 34min + 56s + 123456789ns;

std::unique_ptr<Queue> open(const TempDir& dir) {
    auto q = OpenQueue(dir.path());
    EXPECT_TRUE(q) << q.error().text();
    return std::move(*q);
}

std::vector<std::string> texts(const Queue& q) {
    std::vector<std::string> out;
    for (const auto& item : q.Peek(q.Len())) out.push_back(item.XML);
    return out;
}

std::string line(const std::string& xml) { return R"({"xml":")" + xml + R"(","received_at":"2024-05-01T12:34:56Z"})"; }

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
              line("one") + "\n" +            //
              "\n" +                          // empty line
              "   \t \n" +                    // blank line
              line("") + "\n" +               // empty xml
              "not json\n" +                  //
              R"({"xml":7,"received_at":"2024-05-01T12:34:56Z"})" "\n" +
              R"({"xml":"bad time","received_at":"yesterday"})" "\n" +
              line("two") + "\r\n" +          // CRLF
              std::string(2 << 20, 'x') + "\n" +  // over 1 MiB: damage, skipped
              R"({"received_at":"2024-05-01T12:34:56Z", "xml" : "three" })" "\n" +
              R"({"xml":"cut","received_at":"2024-05-01T12:3)");
    auto q = open(dir);
    EXPECT_EQ(texts(*q), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(q->Peek(1)[0].ReceivedAt, TimePoint{sys_days{2024y / 5 / 1}} + 12h + 34min + 56s);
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
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(q->Push("m" + std::to_string(i), t0 + seconds{i}));
    const auto batch = q->Peek(100);
    ASSERT_EQ(batch.size(), 100u);
    EXPECT_EQ(batch.front().XML, "m0");
    EXPECT_EQ(batch.back().XML, "m99");
    ASSERT_TRUE(q->Drop(100));
    EXPECT_EQ(batch.front().XML, "m0");  // the caller's copy is its own
    EXPECT_EQ(q->Len(), 150u);
    EXPECT_EQ(q->Peek(1)[0].XML, "m100");
    EXPECT_EQ(open(dir)->Len(), 150u);

    ASSERT_TRUE(q->Drop(1000));
    EXPECT_EQ(q->Len(), 0u);
    EXPECT_EQ(q->Peek(100).size(), 0u);
    EXPECT_EQ(readFile(dir / "queue.jsonl"), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "queue.jsonl.tmp"));
}

TEST(Queue, TwoPushesAndADropLeaveExactlyTheSecondLine) {
    TempDir dir;
    auto q = open(dir);
    ASSERT_TRUE(q->Push("first", t0));
    ASSERT_TRUE(q->Push("second", t0 + 1500ms));
    ASSERT_TRUE(q->Drop(1));
    EXPECT_EQ(readFile(dir / "queue.jsonl"), R"({"xml":"second","received_at":"2024-05-01T12:34:57.623456789Z"})" "\n");
    const auto items = open(dir)->Peek(10);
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
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(q->Peek(3)[i].XML, tricky[i]);
    // One line per item, whatever the text holds.
    const auto file = readFile(dir / "queue.jsonl");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
}

TEST(Queue, InvalidUtf8IsKeptInMemoryAndWrittenReplaced) {
    TempDir dir;
    auto q = open(dir);
    const std::string raw = "<contactinfo><call>P\xFFY</call>";
    ASSERT_TRUE(q->Push(raw, t0));
    EXPECT_EQ(q->Peek(1)[0].XML, raw);
    EXPECT_EQ(open(dir)->Peek(1)[0].XML, "<contactinfo><call>P\xEF\xBF\xBDY</call>");
}

TEST(Queue, OpenFailsOnlyWhenTheDirectoryCannotBeMade) {
    TempDir dir;
    writeFile(dir / "file", "x");
    EXPECT_FALSE(OpenQueue(dir.path() / "file" / "sub"));
    EXPECT_TRUE(OpenQueue(dir.path() / "new" / "sub"));
}

TEST(Queue, FailedWritesKeepTheItemsInMemory) {
    TempDir dir;
    auto q = open(dir);
    // A directory where the file should be makes every write fail.
    std::filesystem::create_directory(dir / "queue.jsonl");
    EXPECT_FALSE(q->Push("kept", t0));
    EXPECT_EQ(q->Len(), 1u);
    std::filesystem::create_directory(dir / "queue.jsonl.tmp");
    EXPECT_FALSE(q->Drop(0));
    EXPECT_EQ(q->Len(), 1u);
    std::filesystem::remove(dir / "queue.jsonl");
    std::filesystem::remove(dir / "queue.jsonl.tmp");
    ASSERT_TRUE(q->Push("next", t0));
    EXPECT_EQ(texts(*open(dir)), (std::vector<std::string>{"next"}));
    ASSERT_TRUE(q->Drop(0));  // the rewrite brings back what the append lost
    EXPECT_EQ(texts(*open(dir)), (std::vector<std::string>{"kept", "next"}));
}

TEST(Queue, ConcurrentPushesAndDropsLoseNothing) {
    TempDir dir;
    auto q = open(dir);
    constexpr int perThread = 200;
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; ++t) {
        pushers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) (void)q->Push("t" + std::to_string(t) + "-" + std::to_string(i), t0);
        });
    }
    std::size_t dropped = 0;
    while (dropped < 3 * perThread) {
        const auto n = q->Peek(50).size();
        ASSERT_TRUE(q->Drop(n));
        dropped += n;
        if (n == 0) std::this_thread::yield();
    }
    for (auto& t : pushers) t.join();
    EXPECT_EQ(q->Len(), 0u);
    EXPECT_EQ(open(dir)->Len(), 0u);
}

}  // namespace
}  // namespace tessaly
