// A backlog lives in queue.jsonl: its texts are read when they are peeked,
// a line that changed or vanished under the queue keeps its item, and what
// is pushed while the file is read goes behind it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <thread>

#include "queue/queue.h"
#include "queue_helpers.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using namespace std::chrono;
using test::dropFirst;
using test::onDisk;
using test::readFile;
using test::TempDir;
using test::texts;
using test::writeFile;

const TimePoint at = TimePoint{sys_days{2024y / 5 / 1}} + 12h + 123456789ns;

// Nothing kept in memory: every text comes from the file.
QueueOptions fromDiskOnly() {
    QueueOptions o;
    o.KeepInMemory = 0;
    return o;
}
const QueueOptions fromDisk = fromDiskOnly();

std::vector<std::string> numbered(int n, std::size_t pad) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::string("m").append(std::to_string(i)).append(pad, ' '));
    return out;
}

TEST(QueueBacklog, TextsReadFromTheFileComeBackAsPushedAndSurviveDropsAndCuts) {
    TempDir dir;
    auto q = std::move(*OpenQueue(dir.path(), fromDisk));
    const auto all = numbered(12, 30000);
    for (const auto& xml : all) ASSERT_TRUE(q->Push(xml, at));
    const auto batch = q->Peek(3).value();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[1], (Item{all[1], at}));
    // Named by a checkpoint, then cut: the lines left are copied over.
    ASSERT_TRUE(q->Drop(batch.back()));
    ASSERT_TRUE(std::filesystem::exists(q->CheckpointPath()));
    ASSERT_TRUE(dropFirst(*q, 5));
    ASSERT_FALSE(std::filesystem::exists(q->CheckpointPath()));
    const std::vector<std::string> left(all.begin() + 8, all.end());
    EXPECT_EQ(texts(*q), left);
    EXPECT_EQ(onDisk(dir), left);
    std::vector<std::string> visited;
    q->EachItem([&](const Item& item) { visited.push_back(item.XML); });
    EXPECT_EQ(visited, left);
}

// The file changed or gone under the queue: a peek fails rather than send
// something else or skip, a drop's rewrite fails rather than lose what
// is left, and once the file is back the items go out as they were.
TEST(QueueBacklog, ALineChangedOrGoneUnderTheQueueKeepsItsItem) {
    struct Fault {
        const char* what;
        std::function<void(const TempDir&)> on;
    };
    const Fault faults[] = {
        {"letters changed in the first and the last",
         [](const TempDir& d) {
             auto text = readFile(d / "queue.jsonl");
             text[text.find("m0") + 1] = '9';
             text[text.find("m5") + 1] = '9';
             writeFile(d / "queue.jsonl", text);
         }},
        {"the file cut short", [](const TempDir& d) { writeFile(d / "queue.jsonl", ""); }},
        {"a folder in its place",
         [](const TempDir& d) {
             std::filesystem::remove(d / "queue.jsonl");
             std::filesystem::create_directory(d / "queue.jsonl");
         }},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        TempDir dir;
        const auto all = numbered(6, 30000);
        {
            auto q = OpenQueue(dir.path());
            ASSERT_TRUE(q);
            for (const auto& xml : all) ASSERT_TRUE((*q)->Push(xml, at));
        }
        auto q = std::move(*OpenQueue(dir.path(), fromDisk));
        const std::string good = readFile(dir / "queue.jsonl");
        const auto batch = q->Peek(4).value();
        fault.on(dir);
        EXPECT_FALSE(q->Peek(2));
        std::size_t visited = 0;
        q->EachItem([&](const Item&) { ++visited; });
        EXPECT_EQ(visited, 0u);
        // Cut: the rest is rewritten from the file, which fails.
        EXPECT_FALSE(q->Drop(batch.back()));
        EXPECT_EQ(q->Len(), 2u);
        std::filesystem::remove_all(dir / "queue.jsonl");
        writeFile(dir / "queue.jsonl", good);
        EXPECT_EQ(texts(*q), (std::vector<std::string>{all[4], all[5]}));
        // At worst the batch dropped comes again after a restart.
        const auto found = onDisk(dir);
        ASSERT_GE(found.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(found.end() - 2, found.end()), texts(*q));
    }
}

// Pushes go behind the backlog, the first of them reading it if nothing
// has; when the file cannot be read they are held, nothing is written, and
// once it can be read they go behind it.
TEST(QueueBacklog, WhatIsPushedWhileTheFileIsReadGoesBehindItOrIsHeld) {
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "read" : "unreadable");
        TempDir dir;
        {
            auto q = OpenQueue(dir.path());
            ASSERT_TRUE(q);
            ASSERT_TRUE((*q)->PushAll({{"old1", at}, {"old2", at}}));
        }
        if (!readable) {
            std::filesystem::rename(dir / "queue.jsonl", dir / "moved");
            std::filesystem::create_directory(dir / "queue.jsonl");
        }
        QueueOptions once;
        once.ReadAttempts = 1;
        Queue q(dir.path(), once);
        int held = 0;
        q.OnHeld([&] { ++held; });
        std::latch pushing(1);
        Result<void> pushed;
        std::thread pusher([&] {
            pushing.count_down();
            pushed = q.PushAll({{"new", at}});
        });
        pushing.wait();
        const auto loaded = q.Load();
        pusher.join();
        if (readable) {
            ASSERT_TRUE(loaded) << loaded.error().Text();
            EXPECT_EQ(*loaded, 2u);
            EXPECT_TRUE(pushed);
            EXPECT_EQ(texts(q), (std::vector<std::string>{"old1", "old2", "new"}));
            EXPECT_EQ(onDisk(dir), texts(q));
            continue;
        }
        ASSERT_FALSE(loaded);
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().Text(), loaded.error().Text());
        EXPECT_EQ(q.Held(), 1u);
        EXPECT_EQ(held, 1);
        EXPECT_EQ(texts(q), (std::vector<std::string>{"new"}));
        EXPECT_FALSE(q.SaveHeld());
        EXPECT_FALSE(q.PutBack({{"back", at}}));
        EXPECT_TRUE(std::filesystem::is_directory(dir / "queue.jsonl"));
        EXPECT_TRUE(std::filesystem::is_empty(dir / "queue.jsonl"));
        // Readable again: the next write reads it, and the held go behind.
        std::filesystem::remove(dir / "queue.jsonl");
        std::filesystem::rename(dir / "moved", dir / "queue.jsonl");
        ASSERT_TRUE(q.SaveHeld());
        EXPECT_EQ(q.Held(), 0u);
        EXPECT_EQ(texts(q), (std::vector<std::string>{"old1", "old2", "new"}));
        EXPECT_EQ(onDisk(dir), texts(q));
        ASSERT_TRUE(dropFirst(q, 2));
        EXPECT_EQ(onDisk(dir), (std::vector<std::string>{"new"}));
    }
}

}  // namespace
}  // namespace tessaly
