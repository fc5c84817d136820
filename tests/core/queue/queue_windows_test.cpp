// A queue file another program holds open (an antivirus scanner reading
// queue.jsonl): the rewrite fails, nothing is lost or sent again, the next
// one succeeds.
#include "queue/queue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "queue_helpers.h"
#include "support/held_file.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using namespace std::chrono;
using test::dropFirst;
using test::HeldFile;
using test::onDisk;
using test::TempDir;
using test::texts;

const TimePoint heldAt = TimePoint{sys_days{2024y / 5 / 1}} + 12h;

TEST(QueueOnWindows, DropWhileTheFileIsHeldFailsLosesNothingAndSucceedsAfter) {
    TempDir dir;
    auto opened = OpenQueue(dir.path());
    ASSERT_TRUE(opened) << opened.error().Text();
    auto& q = **opened;
    for (const char* xml : {"a", "b", "c"}) ASSERT_TRUE(q.Push(xml, heldAt));

    HeldFile held(dir / "queue.jsonl");
    ASSERT_TRUE(held.held());
    const auto failed = dropFirst(q, 1);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Text().find("queue.jsonl"), std::string::npos) << failed.error().Text();
    // Appending shares with the holder, so intake goes on meanwhile.
    ASSERT_TRUE(q.Push("d", heldAt));
    EXPECT_EQ(texts(q), (std::vector<std::string>{"b", "c", "d"}));
    // The checkpoint, written before the rewrite was tried, still names the
    // accepted line: a restart does not send it again.
    EXPECT_EQ(onDisk(dir), (std::vector<std::string>{"b", "c", "d"}));

    held.release();
    ASSERT_TRUE(q.SaveHeld());
    EXPECT_EQ(onDisk(dir), (std::vector<std::string>{"b", "c", "d"}));
    ASSERT_TRUE(dropFirst(q, 1));
    EXPECT_EQ(onDisk(dir), (std::vector<std::string>{"c", "d"}));
}

}  // namespace
}  // namespace tessaly
