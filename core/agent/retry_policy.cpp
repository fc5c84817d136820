#include "agent/retry_policy.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace tessaly {

RetryPolicy::RetryPolicy(RetryTimes times, std::function<double()> random)
    : times_(times), backoff_(times.BackoffInitial), random_(std::move(random)) {
    if (!random_) {
        // Some C runtimes give the same random_device sequence at every
        // start; the clock tells stations apart there.
        const auto seed =
            std::random_device{}() ^ static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
        random_ = [engine = std::mt19937(seed)]() mutable {
            return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
        };
    }
}

int RetryPolicy::refusal(const Error& err) {
    const APIError* api = err.API();
    if (api == nullptr || (api->Status != 400 && api->Status != 413 && api->Status != 422)) return 0;
    return api->Status;
}

bool RetryPolicy::keyRefusal(const Error& err) {
    const APIError* api = err.API();
    return api != nullptr && (api->Status == 401 || api->Status == 403);
}

std::chrono::milliseconds RetryPolicy::failed(bool longest) {
    if (longest) backoff_ = times_.BackoffMax;
    const double u = std::clamp(random_(), 0.0, 1.0);
    const double factor = 0.8 + 0.4 * u;
    const auto wait = std::chrono::milliseconds(std::llround(static_cast<double>(backoff_.count()) * factor));
    backoff_ = std::min(backoff_ * 2, times_.BackoffMax);
    failing_ = true;
    return std::max(wait, std::chrono::milliseconds(1));
}

std::chrono::milliseconds RetryPolicy::succeeded(bool drained) {
    backoff_ = times_.BackoffInitial;
    failing_ = false;
    earlyUsed_ = false;
    lastSuccess_ = Clock::now();
    succeededOnce_ = true;
    return drained ? times_.QuietInterval : std::chrono::milliseconds(0);
}

bool RetryPolicy::pingDue() const {
    return !succeededOnce_ || Clock::now() - lastSuccess_ >= times_.QuietInterval;
}

void RetryPolicy::woke(WaitEnd end) noexcept {
    if (end == WaitEnd::Elapsed) earlyUsed_ = false;
    if (end == WaitEnd::Contact && failing_) earlyUsed_ = true;
}

}  // namespace tessaly
