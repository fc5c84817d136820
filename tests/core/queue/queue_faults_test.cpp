// Queue operations with each of their file steps failing or throwing: memory
// stays right, nothing pending is lost on disk, and the next write brings
// the file back in line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>

#include "base/files.h"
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

const TimePoint pushedAt = TimePoint{sys_days{2024y / 5 / 1}} + 12h;

// Fails (with an errno value) or throws at the step-th file operation from
// now on; counts them.
class Faults {
public:
    enum class How { Fail, Throw };
    // each, if given, runs before every operation.
    Faults(How how, int step, std::function<void()> each = {}) {
        SetFileOpHook([this, how, step, each = std::move(each)](const FileOp& op) {
            if (each) each();
            const int n = ops_++;
            if (n != step) return 0;
            hit_ = true;
            // Nothing may throw where a change was already made (a folder flush).
            if (how == How::Throw && op.What != FileOp::Kind::FlushFolder) throw std::bad_alloc();
            return EIO;
        });
    }
    ~Faults() { SetFileOpHook({}); }
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;
    [[nodiscard]] bool hit() const { return hit_; }

private:
    int ops_ = 0;
    bool hit_ = false;
};

std::string big(const std::string& name) {
    return name + std::string(30000, ' ');
}

struct Start {
    const char* what;
    int pushed;  // items of 30 kB pushed first
    int held;    // of which the last ones failed to be written
    int dropped;
};

// Every step of a drop, failing or throwing, on a checkpoint or a cut, with
// or without held items.
TEST(QueueFaults, EveryStepOfADropFailingOrThrowingLosesNothing) {
    const Start starts[] = {
        {"named by a checkpoint", 8, 0, 2},  {"cut", 8, 0, 6}, {"all of it", 3, 0, 3}, {"held items left", 6, 2, 2},
        {"held items dropped too", 4, 2, 4},
    };
    for (const auto how : {Faults::How::Fail, Faults::How::Throw}) {
        for (const auto& start : starts) {
            for (int step = 0;; ++step) {
                SCOPED_TRACE(std::string(start.what) + (how == Faults::How::Throw ? ", throwing" : ", failing") +
                             " at step " + std::to_string(step));
                TempDir dir;
                auto opened = OpenQueue(dir.path());
                ASSERT_TRUE(opened);
                Queue& q = **opened;
                std::vector<std::string> all;
                for (int i = 0; i < start.pushed; ++i) {
                    std::string name = "m";  // appended: GCC 12 at -O3 sees a false overlap in "m" + string
                    name += std::to_string(i);
                    all.push_back(big(name));
                }
                for (int i = 0; i < start.pushed; ++i) {
                    if (i == start.pushed - start.held) SetFileOpHook([](const FileOp&) { return EIO; });
                    (void)q.Push(all[static_cast<std::size_t>(i)], pushedAt);
                }
                SetFileOpHook({});
                ASSERT_EQ(q.Held(), static_cast<std::size_t>(start.held));
                const std::vector<std::string> left(all.begin() + start.dropped, all.end());

                bool hit = false;
                bool threw = false;
                {
                    Faults faults(how, step);
                    try {
                        (void)dropFirst(q, static_cast<std::size_t>(start.dropped));
                    } catch (const std::bad_alloc&) {
                        threw = true;
                    }
                    hit = faults.hit();
                }
                if (threw) {
                    ASSERT_EQ(texts(q), all);  // as it was
                    ASSERT_TRUE(dropFirst(q, static_cast<std::size_t>(start.dropped)));
                }
                ASSERT_EQ(texts(q), left);
                // A rewrite that failed leaves no temporary file (a full
                // disk, an empty one).
                ASSERT_FALSE(std::filesystem::exists(dir / "queue.jsonl.tmp"));
                ASSERT_FALSE(std::filesystem::exists(dir / "queue.checkpoint.tmp"));
                // On disk: what is left and not held, behind at most the
                // batch just dropped.
                const auto found = onDisk(dir);
                const std::size_t from =
                    found.empty()
                        ? static_cast<std::size_t>(start.dropped)
                        : static_cast<std::size_t>(std::find(all.begin(), all.end(), found.front()) - all.begin());
                ASSERT_LE(from, static_cast<std::size_t>(start.dropped));
                if (all.size() - q.Held() > static_cast<std::size_t>(start.dropped)) {
                    ASSERT_GE(from + found.size(), all.size() - q.Held());
                }
                ASSERT_LE(from + found.size(), all.size());
                ASSERT_TRUE(std::equal(found.begin(), found.end(), all.begin() + static_cast<std::ptrdiff_t>(from)));
                // The next writes put the file in line with memory.
                ASSERT_TRUE(q.Push("next", pushedAt));
                ASSERT_TRUE(dropFirst(q, 1));
                auto expected = left;
                expected.push_back("next");
                expected.erase(expected.begin());
                ASSERT_EQ(texts(q), expected);
                ASSERT_EQ(onDisk(dir), expected);
                if (!hit) break;
            }
        }
    }
}

// A push whose write fails or throws at each step: held or taken back, and
// the next write puts the file in line with memory.
TEST(QueueFaults, EveryStepOfAPushFailingOrThrowingLosesNothing) {
    for (const auto how : {Faults::How::Fail, Faults::How::Throw}) {
        for (const bool fresh : {true, false}) {  // the file is created, or appended to
            for (int step = 0;; ++step) {
                SCOPED_TRACE(std::string(fresh ? "new file" : "append") +
                             (how == Faults::How::Throw ? ", throwing" : ", failing") + " at step " +
                             std::to_string(step));
                TempDir dir;
                auto opened = OpenQueue(dir.path());
                ASSERT_TRUE(opened);
                Queue& q = **opened;
                std::vector<std::string> expected;
                if (!fresh) {
                    ASSERT_TRUE(q.Push("A", pushedAt));
                    expected.push_back("A");
                }
                bool hit = false;
                bool threw = false;
                {
                    Faults faults(how, step);
                    try {
                        (void)q.PushAll({{"B", pushedAt}, {"C", pushedAt}});
                    } catch (const std::bad_alloc&) {
                        threw = true;
                    }
                    hit = faults.hit();
                }
                if (!threw) {
                    expected.push_back("B");
                    expected.push_back("C");
                }
                ASSERT_EQ(texts(q), expected);
                ASSERT_TRUE(q.Push("D", pushedAt));
                expected.push_back("D");
                ASSERT_EQ(q.Held(), 0u);
                ASSERT_EQ(onDisk(dir), expected);
                if (!hit) break;
            }
        }
    }
}

// A put-back failing or throwing at each step: queued whole once it is on
// disk, or not at all, with what was held before still held; never seen
// while it is being written, so nothing of it can be uploaded and then
// left where it came from too.
TEST(QueueFaults, APutBackIsQueuedWholeOnceOnDiskOrNotAtAll) {
    for (const auto how : {Faults::How::Fail, Faults::How::Throw}) {
        for (const bool held : {false, true}) {
            for (int step = 0;; ++step) {
                SCOPED_TRACE(std::string(held ? "a contact held before" : "nothing held") +
                             (how == Faults::How::Throw ? ", throwing" : ", failing") + " at step " +
                             std::to_string(step));
                TempDir dir;
                auto opened = OpenQueue(dir.path());
                ASSERT_TRUE(opened);
                Queue& q = **opened;
                ASSERT_TRUE(q.Push("A", pushedAt));
                std::vector<std::string> expected{"A"};
                if (held) {
                    SetFileOpHook([](const FileOp&) { return EIO; });
                    (void)q.Push("B", pushedAt);
                    SetFileOpHook({});
                    expected.push_back("B");
                }
                std::size_t seenMost = 0;
                bool hit = false;
                bool threw = false;
                Result<void> r;
                {
                    Faults faults(how, step, [&] {
                        seenMost = std::max({seenMost, q.Peek(10).value().size(), q.Len()});
                    });
                    try {
                        r = q.PutBack({{"X", pushedAt}, {"Y", pushedAt}});
                    } catch (const std::bad_alloc&) {
                        threw = true;
                    }
                    hit = faults.hit();
                }
                ASSERT_EQ(seenMost, expected.size());
                if (threw || !r) {
                    ASSERT_EQ(texts(q), expected);
                    ASSERT_EQ(q.Held(), held ? 1u : 0u);
                    ASSERT_TRUE(q.SaveHeld());
                } else {
                    expected.push_back("X");
                    expected.push_back("Y");
                    ASSERT_EQ(texts(q), expected);
                    ASSERT_EQ(q.Held(), 0u);
                }
                ASSERT_TRUE(q.Push("D", pushedAt));
                expected.push_back("D");
                ASSERT_EQ(onDisk(dir), expected);
                if (!hit) break;
            }
        }
    }
}

// Drop goes by identity: items taken back after the sender peeked them
// (an exception after the wake) leave what is queued later alone.
TEST(QueueFaults, ADropByIdentityKeepsWhatCameAfterAnUndonePush) {
    TempDir dir;
    auto opened = OpenQueue(dir.path());
    ASSERT_TRUE(opened);
    Queue& q = **opened;
    ASSERT_TRUE(q.Push("A", pushedAt));
    std::vector<Item> peeked;
    EXPECT_THROW((void)q.PushAll({{"B", pushedAt}, {"C", pushedAt}},
                                 [&] {
                                     peeked = q.Peek(10).value();
                                     throw std::bad_alloc();
                                 }),
                 std::bad_alloc);
    ASSERT_EQ(peeked.size(), 3u);
    ASSERT_TRUE(q.PushAll({{"D", pushedAt}, {"E", pushedAt}}));
    // The server accepted A, B and C, as the sender peeked them.
    ASSERT_TRUE(q.Drop(peeked.back()));
    EXPECT_EQ(texts(q), (std::vector<std::string>{"D", "E"}));
    EXPECT_EQ(onDisk(dir), (std::vector<std::string>{"D", "E"}));
    // An item already gone drops nothing more.
    ASSERT_TRUE(q.Drop(peeked.front()));
    EXPECT_EQ(texts(q), (std::vector<std::string>{"D", "E"}));
}

// A last line that decodes but lacks its line feed: the append that
// follows ends it, and a checkpoint after it fits at the next start.
TEST(QueueFaults, ALastLineWithoutItsLineFeedStillTakesACheckpoint) {
    TempDir dir;
    const std::string one = EncodeItem({big("one"), pushedAt});
    const std::string two = EncodeItem({big("two"), pushedAt});
    writeFile(dir / "queue.jsonl", one + "\n" + two);
    {
        auto q = OpenQueue(dir.path());
        ASSERT_TRUE(q);
        ASSERT_TRUE((*q)->PushAll({{big("three"), pushedAt}, {big("four"), pushedAt}, {big("five"), pushedAt}}));
        ASSERT_TRUE(dropFirst(**q, 2));
        ASSERT_TRUE(std::filesystem::exists((*q)->CheckpointPath()));  // named, not cut
    }
    EXPECT_EQ(onDisk(dir), (std::vector<std::string>{big("three"), big("four"), big("five")}));
}

}  // namespace
}  // namespace tessaly
