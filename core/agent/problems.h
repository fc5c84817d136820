#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/notice.h"

namespace tessaly {

// The waits of the rules; tests shrink them and bring their own clock.
struct ProblemTimes {
    // The server failing becomes a problem after this long without one
    // success.
    std::chrono::milliseconds FailingFor{std::chrono::minutes(2)};
    // A problem back this soon after it ended is shown, not told again,
    // unless it lasts this long.
    std::chrono::milliseconds QuietAfterRecovery{std::chrono::minutes(10)};
    std::function<std::chrono::steady_clock::time_point()> Now;  // empty: steady_clock
};

// When the operator is told of a problem: once as it begins and, if that
// was told, once as it ends; nothing while it lasts. One back within
// QuietAfterRecovery of its end is told only if it lasts that long, so a
// flapping link does not speak at every turn, yet a long outage after a
// short recovery is never silent. The server's failures count only once
// they have lasted FailingFor with no success between, so a blip says
// nothing; this PC's clock is told once for good. Callable from
// any thread; tell runs under the rules' lock, so the order told is the
// order decided.
class Problems {
public:
    using Clock = std::chrono::steady_clock;

    Problems(std::function<void(const Notice&)> tell, ProblemTimes times);
    Problems(const Problems&) = delete;
    Problems& operator=(const Problems&) = delete;

    // The problem is there; text is its notice. Returns whether it was not
    // before.
    bool begin(Problem p, const std::string& text);
    // It is over; text (if any) is told when its beginning was.
    void end(Problem p, const std::string& text);

    // A failed exchange with the server. The streak counts from its first
    // failure; notice gives the text for the latest cause once it is due.
    void serverFailed(std::function<std::string()> notice);
    // The key was refused: that problem at once, and the server answers,
    // so no failing streak runs meanwhile.
    void keyRefused(const std::string& text);
    // An exchange succeeded: the key and the server's problems end, with
    // one notice if either was told.
    void serverAnswered(const std::string& text);
    // Starts the failing problem if its streak is due, and tells a problem
    // back too soon that has lasted long enough; returns when to look again,
    // none while nothing is due.
    std::optional<Clock::time_point> check();

    // Told at once, every time: for what the agent never sees end (another
    // computer's clock), which the caller tells as rarely as it must.
    void warn(Problem p, const std::string& text);

    [[nodiscard]] bool active(Problem p) const;

private:
    struct State {
        bool active = false;
        bool told = false;
        bool everTold = false;
        Clock::time_point began{};
        std::string text;  // its notice, while it waits to be told
        std::optional<Clock::time_point> endedAt;
    };
    [[nodiscard]] Clock::time_point now() const;
    bool beginLocked(Problem p, const std::string& text);
    // Ends it; returns whether its beginning was told.
    bool endLocked(Problem p);
    State& of(Problem p) { return states_[static_cast<std::size_t>(p)]; }
    const State& of(Problem p) const { return states_[static_cast<std::size_t>(p)]; }

    std::function<void(const Notice&)> tell_;
    ProblemTimes times_;
    mutable std::mutex mu;
    std::array<State, 7> states_{};
    std::optional<Clock::time_point> failingSince_;
    std::function<std::string()> failingNotice_;
};

}  // namespace tessaly
