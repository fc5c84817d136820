#include "agent/problems.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using Clock = Problems::Clock;

// The rules on a clock of the test's own: each step moves it, then acts.
struct Step {
    std::chrono::seconds at;  // since the start
    enum { Begin, End, Failed, Refused, Answered, Check } what;
    Problem of = Problem::PortClosed;
    std::string told;  // the notice expected, "" for none
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

std::string shown(const Notice& n) {
    return (n.Ended ? "end:" : "begin:") + n.Text;
}

TEST(Problems, ToldOnceAsTheyBeginAndEnd) {
    const auto port = Problem::PortClosed;
    const auto disk = Problem::DiskFailing;
    const auto clock = Problem::ClockOff;
    const Case cases[] = {
        {"a problem is told as it begins, not while it lasts, and its end once",
         {{0s, Step::Begin, port, "begin:p0"},
          {5s, Step::Begin, port, ""},
          {9s, Step::End, port, "end:p9"},
          {10s, Step::End, port, ""}}},
        {"back within ten minutes of its end: shown, not told; nor is its end",
         {{0s, Step::Begin, port, "begin:p0"},
          {60s, Step::End, port, "end:p60"},
          {659s, Step::Begin, port, ""},
          {700s, Step::End, port, ""}}},
        {"back soon but lasting ten minutes: told then, and so is its end",
         {{0s, Step::Begin, port, "begin:p0"},
          {60s, Step::End, port, "end:p60"},
          {100s, Step::Begin, port, ""},
          {699s, Step::Check, {}, ""},
          {700s, Step::Check, {}, "begin:p100"},
          {701s, Step::Check, {}, ""},
          {710s, Step::End, port, "end:p710"}}},
        {"back ten minutes after its last end: told again",
         {{0s, Step::Begin, port, "begin:p0"},
          {60s, Step::End, port, "end:p60"},
          {660s, Step::Begin, port, "begin:p660"}}},
        {"each problem on its own",
         {{0s, Step::Begin, port, "begin:p0"},
          {1s, Step::Begin, disk, "begin:p1"},
          {2s, Step::End, port, "end:p2"},
          {3s, Step::Begin, port, ""},
          {4s, Step::End, disk, "end:p4"}}},
        {"the server failing: told only after two minutes without a success",
         {{0s, Step::Failed, {}, ""},
          {119s, Step::Failed, {}, ""},
          {120s, Step::Check, {}, "begin:f119"},
          {150s, Step::Failed, {}, ""},
          {200s, Step::Answered, {}, "end:a200"}}},
        {"a success within two minutes starts the streak again",
         {{0s, Step::Failed, {}, ""},
          {100s, Step::Answered, {}, ""},
          {110s, Step::Failed, {}, ""},
          {220s, Step::Check, {}, ""},
          {230s, Step::Check, {}, "begin:f110"}}},
        {"a failure past the two minutes tells it, whatever the checks",
         {{0s, Step::Failed, {}, ""}, {121s, Step::Failed, {}, "begin:f121"}}},
        {"the key refused is told at once and ends at the first success",
         {{0s, Step::Refused, {}, "begin:k0"},
          {30s, Step::Refused, {}, ""},
          {200s, Step::Check, {}, ""},
          {210s, Step::Answered, {}, "end:a210"}}},
        {"a refused key replaces the failing streak: no end told for it",
         {{0s, Step::Failed, {}, ""},
          {130s, Step::Check, {}, "begin:f0"},
          {140s, Step::Refused, {}, "begin:k140"},
          {400s, Step::Check, {}, ""},
          {410s, Step::Answered, {}, "end:a410"}}},
        {"a success with nothing told tells nothing", {{0s, Step::Failed, {}, ""}, {10s, Step::Answered, {}, ""}}},
        {"this PC's clock: told once for good",
         {{0s, Step::Begin, clock, "begin:p0"},
          {1s, Step::End, clock, ""},
          {3600s, Step::Begin, clock, ""},
          {7200s, Step::Check, {}, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::time_point now{};
        std::vector<std::string> told;
        Problems problems([&](const Notice& n) { told.push_back(shown(n)); },
                          ProblemTimes{.FailingFor = 120s, .QuietAfterRecovery = 600s, .Now = [&] { return now; }});
        for (const Step& step : c.steps) {
            now = Clock::time_point{} + step.at;
            const std::string at = std::to_string(step.at.count());
            switch (step.what) {
                case Step::Begin:
                    problems.begin(step.of, "p" + at);
                    break;
                case Step::End:
                    problems.end(step.of, step.of == clock ? "" : "p" + at);
                    break;
                case Step::Failed:
                    problems.serverFailed([at] { return "f" + at; });
                    break;
                case Step::Refused:
                    problems.keyRefused("k" + at);
                    break;
                case Step::Answered:
                    problems.serverAnswered("a" + at);
                    break;
                case Step::Check:
                    (void)problems.check();
                    break;
            }
            const std::vector<std::string> expected =
                step.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.told};
            EXPECT_EQ(told, expected) << "at " << at << " s";
            told.clear();
        }
    }
}

TEST(Problems, CheckSaysWhenTheStreakIsDue) {
    Clock::time_point now{};
    Problems problems({}, ProblemTimes{.FailingFor = 120s, .Now = [&] { return now; }});
    EXPECT_EQ(problems.check(), std::nullopt);
    now += 5s;
    problems.serverFailed([] { return std::string("x"); });
    now += 50s;
    EXPECT_EQ(problems.check(), Clock::time_point{} + 125s);
    now += 70s;
    EXPECT_EQ(problems.check(), std::nullopt);
    EXPECT_TRUE(problems.active(Problem::ServerFailing));
}

}  // namespace
}  // namespace tessaly
