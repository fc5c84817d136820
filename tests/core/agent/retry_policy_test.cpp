// What the sender does after each answer, and how long it waits.
#include "agent/retry_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "agent_harness.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Only an answer that refuses the contacts themselves splits a batch; any
// other failure, wrapped or not, is retried whole after the back-off.
TEST(RetryPolicy, OnlyRefusalsOfTheContactsSplit) {
    struct Case {
        const char* name;
        Error err;
        int refusal;
    };
    const std::vector<Case> cases = {
        {"400", Error(APIError{400, "x"}), 400},
        {"413", Error(APIError{413, "x"}), 413},
        {"422", Error(APIError{422, "x"}), 422},
        {"wrapped 422", Error::Wrap("falhou: ", Error(APIError{422, "x"})), 422},
        {"401", Error(APIError{401, "x"}), 0},
        {"404", Error(APIError{404, "x"}), 0},
        {"429", Error(APIError{429, "x"}), 0},
        {"500", Error(APIError{500, "x"}), 0},
        {"503", Error(APIError{503, "x"}), 0},
        {"no answer", Error("Sem conexão"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RetryPolicy::refusal(c.err), c.refusal);
    }
}

TEST(RetryPolicy, EachWaitIsTheBackoffWithinTwentyPercent) {
    struct Case {
        const char* name;
        double random;
        std::vector<milliseconds> waits;
    };
    const std::vector<Case> cases = {
        {"middle", 0.5, {1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms}},
        {"lowest", 0.0, {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 24000ms, 24000ms}},
        {"highest", 1.0, {1200ms, 2400ms, 4800ms, 9600ms, 19200ms, 36000ms, 36000ms}},
        {"out of range is clamped", 7.0, {1200ms, 2400ms, 4800ms, 9600ms, 19200ms, 36000ms, 36000ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RetryPolicy pacing({.BackoffInitial = 1s, .BackoffMax = 30s}, [&] { return c.random; });
        std::vector<milliseconds> waits;
        for (std::size_t i = 0; i < c.waits.size(); ++i) waits.push_back(pacing.failed());
        EXPECT_EQ(waits, c.waits);
        pacing.succeeded();
        EXPECT_EQ(pacing.failed(), c.waits.front());
    }
    // Its own generator stays within the bounds and does not repeat one value.
    RetryPolicy pacing({.BackoffInitial = 10s, .BackoffMax = 10s});
    std::vector<milliseconds> waits;
    for (int i = 0; i < 50; ++i) {
        waits.push_back(pacing.failed());
        EXPECT_GE(waits.back(), 8s);
        EXPECT_LE(waits.back(), 12s);
    }
    EXPECT_NE(std::ranges::count(waits, waits.front()), 50);
}

TEST(RetryPolicy, OneEarlyAttemptForNewContactsBetweenTwoTimedOnes) {
    RetryPolicy pacing({.BackoffInitial = 1s, .BackoffMax = 30s}, [] { return 0.5; });
    const auto step = [&](const char* what) {
        const std::string w = what;
        if (w == "failed") (void)pacing.failed();
        if (w == "succeeded") pacing.succeeded();
        if (w == "contact") pacing.woke(WaitEnd::Contact);
        if (w == "operator") pacing.woke(WaitEnd::Operator);
        if (w == "elapsed") pacing.woke(WaitEnd::Elapsed);
        return pacing.contactMayWake();
    };
    struct Step {
        const char* what;
        bool contactMayWake;  // after it
    };
    const std::vector<Step> steps = {
        // While the server answers, every contact goes at once.
        {"contact", true},
        {"succeeded", true},
        {"contact", true},
        {"elapsed", true},
        // Failing: one early attempt, then only the back-off's own.
        {"failed", true},
        {"contact", false},
        {"failed", false},
        {"operator", false},
        {"failed", false},
        {"elapsed", true},
        {"failed", true},
        {"contact", false},
        {"failed", false},
        {"elapsed", true},
        // Back to normal at the first success.
        {"failed", true},
        {"contact", false},
        {"succeeded", true},
        {"contact", true},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(step(steps[i].what), steps[i].contactMayWake) << "step " << i << ": " << steps[i].what;
    }
}

// Through the agent: after one early attempt, a new contact waits for the
// back-off while settings applied by the operator still go at once.
TEST(RetryPolicy, TheSenderKeepsTheBackoffForContactsButNotForTheOperator) {
    test::TempDir dir;
    test::FakeServer server;
    test::Recorder rec;
    server.reply("POST", "/api/agent/v1/packets", test::Reply(503));
    {
        auto q = OpenQueue(dir.path());
        ASSERT_TRUE(q);
        ASSERT_TRUE((*q)->Push("<contactinfo><call>PY0AA</call></contactinfo>", NowUTC()));
    }
    ASSERT_TRUE(SaveConfig(test::readyConfig(server.url(), test::freeUDPPort()), dir.path()));
    auto options = test::fastOptions(dir.path(), rec);
    options.Retry.BackoffInitial = 600s;  // never elapses here
    options.Retry.BackoffMax = 600s;
    std::atomic<Agent*> agent{nullptr};
    std::atomic<int> waits{0};
    const auto record = rec.waitObserver();
    // A new contact queued as each wait begins, so its wake is there before
    // the sender looks.
    options.OnWait = [&](milliseconds d) {
        if (waits++ < 3)
            agent.load()->HandlePacket("<contactinfo><call>PY" + std::to_string(waits) + "AA</call></contactinfo>");
        record(d);
    };
    auto owned = test::makeAgent(rec, options);
    agent = owned.get();
    EXPECT_TRUE(owned->Start());

    // The first contact cut the first wait short; the second waits.
    ASSERT_TRUE(rec.waitUntil([&] { return rec.waitsLocked().size() >= 2; }));
    EXPECT_TRUE(owned->ApplyConfig(owned->Config()));
    ASSERT_TRUE(rec.waitUntil([&] { return rec.waitsLocked().size() >= 3; }));
    owned->Stop();
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(rec.waits().size(), 3u);
    EXPECT_EQ(owned->Status().Pending, 4);
}

}  // namespace
}  // namespace tessaly
