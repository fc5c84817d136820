// Running out of memory in the middle of a queue operation: whatever step
// fails, the queue in memory and on disk is as before the call, and the
// operations after it see no difference.
#include "queue/queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "queue_helpers.h"
#include "support/temp_dir.h"

namespace {
// Allocations left before the next one fails; negative: none fails.
thread_local long allocationsLeft = -1;
}  // namespace

void* operator new(std::size_t size) {
    if (allocationsLeft == 0) throw std::bad_alloc();
    if (allocationsLeft > 0) --allocationsLeft;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// GCC, inlining these, takes the free for one of memory from new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace tessaly {
namespace {

using namespace std::chrono;
using test::dropFirst;
using test::readFile;
using test::TempDir;
using test::texts;

const TimePoint noon = TimePoint{sys_days{2024y / 5 / 1}} + 12h;

struct Snapshot {
    std::vector<Item> items;
    std::string file;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Queue& q) {
    return {q.Peek(q.Len()).value(), readFile(q.Path())};
}

// Runs op with the k-th allocation failing, for k = 0, 1, … until it runs
// through; after every failure nothing may have changed.
template <class Op>
void failEachAllocation(const char* what, Queue& q, Op op) {
    SCOPED_TRACE(what);
    for (long k = 0;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        const Snapshot before = snapshot(q);
        allocationsLeft = k;
        try {
            const auto r = op();
            allocationsLeft = -1;
            ASSERT_TRUE(r) << r.error().Text();
            return;
        } catch (const std::bad_alloc&) {
            allocationsLeft = -1;
        }
        ASSERT_EQ(snapshot(q), before);
        ASSERT_EQ(q.Len(), before.items.size());
    }
}

TEST(QueueOutOfMemory, EveryOperationIsAllOrNothing) {
    TempDir dir;
    auto opened = OpenQueue(dir.path());
    ASSERT_TRUE(opened);
    Queue& q = **opened;
    // Large enough that a drop is first named by a checkpoint, then cut.
    const std::string pad(30000, ' ');
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(q.Push(std::string("m").append(std::to_string(i)).append(pad), noon));

    failEachAllocation("Push", q, [&] { return q.Push("m6" + pad, noon); });
    const std::vector<Item> two{{"m7" + pad, noon}, {"m8" + pad, noon}};
    failEachAllocation("PushAll", q, [&] { return q.PushAll(two); });
    failEachAllocation("Drop, named", q, [&] { return dropFirst(q, 2); });
    ASSERT_TRUE(std::filesystem::exists(q.CheckpointPath()));
    failEachAllocation("Drop, cut", q, [&] { return dropFirst(q, 4); });
    ASSERT_FALSE(std::filesystem::exists(q.CheckpointPath()));

    const std::vector<std::string> left{"m6" + pad, "m7" + pad, "m8" + pad};
    EXPECT_EQ(texts(q), left);
    auto reopened = OpenQueue(dir.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(texts(**reopened), left);
    // Later appends and drops line up with the file.
    ASSERT_TRUE(q.Push("m9", noon));
    ASSERT_TRUE(dropFirst(q, 1));
    reopened = OpenQueue(dir.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(texts(**reopened), (std::vector<std::string>{"m7" + pad, "m8" + pad, "m9"}));
}

}  // namespace
}  // namespace tessaly
