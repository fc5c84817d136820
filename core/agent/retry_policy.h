#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "base/error.h"

namespace tessaly {

// Why a wait of the sender ended.
enum class WaitEnd { Elapsed, Contact, Operator, Stop };

// The sender's waits; tests shrink them.
struct RetryTimes {
    // Between two pings while nothing is queued, and after a queue drained.
    std::chrono::milliseconds QuietInterval{60000};
    std::chrono::milliseconds BackoffInitial{1000};
    std::chrono::milliseconds BackoffMax{30000};
};

// What the sender does after each answer, and how long it waits.
//
// An answer that refuses the contacts themselves (400, 413, 422) is never
// retried as it is: the batch is split, and a contact refused on its own is
// set aside. Any other failure (no answer, 401, 5xx…) is retried whole after
// the back-off, which doubles from initial to max; each wait is jittered by
// up to ±20 %, so stations that lost the server at the same moment do not
// come back to it in step; and new contacts may start at most one attempt
// early between two attempts the back-off timed, so a contest's rate of
// contacts does not become a rate of retries. While the server answers, the
// queue is sent without a pause and the quiet interval follows once it is
// empty.
class RetryPolicy {
public:
    // The most contacts in one upload.
    static constexpr std::size_t BatchSize = 100;

    // random: uniform in [0, 1); empty: a generator of its own.
    explicit RetryPolicy(RetryTimes times, std::function<double()> random = {});

    // The status of an answer that refuses the contacts themselves, or 0.
    [[nodiscard]] static int refusal(const Error& err);

    // Whether the server refused the key (401, 403): nothing changes that
    // but the operator, so it is tried again only at the longest wait.
    [[nodiscard]] static bool keyRefusal(const Error& err);

    // After a failed attempt: the wait before the next one; longest, the
    // back-off's longest at once.
    [[nodiscard]] std::chrono::milliseconds failed(bool longest = false);
    // After a successful attempt: back to the start; the wait before the
    // next pass, none while more is queued.
    std::chrono::milliseconds succeeded(bool drained = true);
    // Whether a ping is due: nothing has succeeded for a quiet interval.
    [[nodiscard]] bool pingDue() const;
    [[nodiscard]] std::chrono::milliseconds quiet() const noexcept { return times_.QuietInterval; }
    // Whether a new contact may end the coming wait.
    [[nodiscard]] bool contactMayWake() const noexcept { return !(failing_ && earlyUsed_); }
    // How the wait ended.
    void woke(WaitEnd end) noexcept;

private:
    using Clock = std::chrono::steady_clock;

    RetryTimes times_;
    std::chrono::milliseconds backoff_;
    std::function<double()> random_;
    bool failing_ = false;
    bool earlyUsed_ = false;  // a contact started an attempt since the last timed one
    Clock::time_point lastSuccess_{};
    bool succeededOnce_ = false;  // never: longer ago than any interval
};

}  // namespace tessaly
