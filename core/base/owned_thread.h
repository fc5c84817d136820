#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace tessaly {

// A thread that belongs to the object that starts it, and what wakes it:
// started once, stopped and joined in one place, never outliving its
// owner. The owner's signals (what Wake changes and the waits test) are
// guarded by the lock here, so a wake cannot fall between a wait's test
// and its sleep.
class OwnedThread {
public:
    using Clock = std::chrono::steady_clock;

    OwnedThread() = default;
    ~OwnedThread();  // stops
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    // Runs body on a thread of its own, unless one runs already or Stop
    // came first. Fails only when the system gives no thread.
    [[nodiscard]] Result<void> Start(std::function<void()> body);
    // Ends the thread: every wait returns false from now on. interrupt runs
    // before the join, for what the thread may be doing outside a wait.
    // Nothing starts after it. Never from the thread itself.
    void Stop(const std::function<void()>& interrupt = {});
    // Runs change under the lock, then wakes the waits.
    void Wake(const std::function<void()>& change = {});

    // Wait until Stop, woken() (tested under the lock) or the time is up;
    // false on Stop.
    template <class Woken>
    bool WaitUntil(Clock::time_point until, Woken woken) {
        std::unique_lock lock(mu);
        cv_.wait_until(lock, until, [&] { return stopped_ || woken(); });
        return !stopped_;
    }
    template <class Woken>
    bool WaitFor(std::chrono::milliseconds d, Woken woken) {
        std::unique_lock lock(mu);
        cv_.wait_for(lock, d, [&] { return stopped_ || woken(); });
        return !stopped_;
    }
    template <class Woken>
    bool Wait(Woken woken) {
        std::unique_lock lock(mu);
        cv_.wait(lock, [&] { return stopped_ || woken(); });
        return !stopped_;
    }
    // Waits d or for the next Wake, stopped or not: for a caller that paces
    // itself on the owner's signals, on any thread.
    void Pause(std::chrono::milliseconds d);

    // Runs f under the lock, to read or take what Wake changed.
    template <class F>
    decltype(auto) Locked(F&& f) {
        std::lock_guard lock(mu);
        return std::forward<F>(f)();
    }

private:
    std::mutex mu;  // guards the two below and the owner's signals
    std::condition_variable cv_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace tessaly
