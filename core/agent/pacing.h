#pragma once

#include <chrono>
#include <functional>

namespace tessaly {

// Why a wait of the sender ended.
enum class WaitEnd { Elapsed, Contact, Operator, Stop };

// The sender's pace while the server fails. The back-off doubles from
// initial to max; each wait is jittered by up to ±20 %, so stations that
// lost the server at the same moment do not come back to it in step; and
// new contacts may start at most one attempt early between two attempts
// the back-off timed, so a contest's rate of contacts does not become a
// rate of retries. While the server answers, none of this applies.
class RetryPacing {
public:
    // random: uniform in [0, 1); empty: a generator of its own.
    RetryPacing(std::chrono::milliseconds initial, std::chrono::milliseconds max, std::function<double()> random = {});

    // After a failed attempt: the wait before the next one.
    [[nodiscard]] std::chrono::milliseconds failed();
    // After a successful attempt: back to the start.
    void succeeded();
    // Whether a new contact may end the coming wait.
    [[nodiscard]] bool contactMayWake() const noexcept { return !(failing_ && earlyUsed_); }
    // How the wait ended.
    void woke(WaitEnd end) noexcept;

private:
    std::chrono::milliseconds initial_;
    std::chrono::milliseconds max_;
    std::chrono::milliseconds backoff_;
    std::function<double()> random_;
    bool failing_ = false;
    bool earlyUsed_ = false;  // a contact started an attempt since the last timed one
};

}  // namespace tessaly
