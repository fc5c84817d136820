#include "base/owned_thread.h"

#include <gtest/gtest.h>

#include <future>

#include "support/patience.h"

namespace tessaly {
namespace {

// A wake given before the thread waits is found by its wait, one per pass;
// Stop ends a wait with no deadline and joins; nothing starts after it.
TEST(OwnedThread, WakesAreNotLostAndStopEndsTheWaitForGood) {
    OwnedThread t;
    bool due = false;  // guarded by t's lock, as the three below
    int passes = 0;
    bool ended = false;
    bool startedAgain = false;
    const auto body = [&] {
        while (t.Wait([&] { return due; })) {
            t.Wake([&] {
                due = false;
                ++passes;
            });
        }
        t.Wake([&] { ended = true; });
    };
    t.Wake([&] { due = true; });
    ASSERT_TRUE(t.Start(body));
    ASSERT_TRUE(t.Start([&] { t.Wake([&] { startedAgain = true; }); }));  // runs already: nothing
    for (int want = 1; want <= 3; ++want) {
        ASSERT_TRUE(t.WaitFor(test::Patience, [&] { return passes == want; }));
        ASSERT_EQ(t.Locked([&] { return passes; }), want);
        if (want < 3) t.Wake([&] { due = true; });
    }
    t.Stop();
    EXPECT_TRUE(t.Locked([&] { return ended && passes == 3 && !startedAgain; }));
    EXPECT_FALSE(t.Wait([] { return false; }));
    EXPECT_FALSE(t.WaitFor(test::Patience, [] { return false; }));
    ASSERT_TRUE(t.Start(body));
    t.Stop();
    EXPECT_EQ(t.Locked([&] { return passes; }), 3);
}

// A thread busy outside a wait is reached by Stop's interrupt before the
// join, or Stop would never return.
TEST(OwnedThread, StopInterruptsWhatTheThreadDoesOutsideAWait) {
    OwnedThread t;
    std::promise<void> release;
    bool busy = false;
    ASSERT_TRUE(t.Start([&, released = release.get_future().share()] {
        t.Wake([&] { busy = true; });
        released.wait();
    }));
    ASSERT_TRUE(t.WaitFor(test::Patience, [&] { return busy; }));
    t.Stop([&] { release.set_value(); });
    EXPECT_FALSE(t.WaitUntil(OwnedThread::Clock::now() + test::Patience, [] { return false; }));
}

}  // namespace
}  // namespace tessaly
