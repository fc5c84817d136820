#include "agent/pacing.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace tessaly {

RetryPacing::RetryPacing(std::chrono::milliseconds initial, std::chrono::milliseconds max,
                         std::function<double()> random)
    : initial_(initial), max_(max), backoff_(initial), random_(std::move(random)) {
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

std::chrono::milliseconds RetryPacing::failed() {
    const double u = std::clamp(random_(), 0.0, 1.0);
    const double factor = 0.8 + 0.4 * u;
    const auto wait = std::chrono::milliseconds(std::llround(static_cast<double>(backoff_.count()) * factor));
    backoff_ = std::min(backoff_ * 2, max_);
    failing_ = true;
    return std::max(wait, std::chrono::milliseconds(1));
}

void RetryPacing::succeeded() {
    backoff_ = initial_;
    failing_ = false;
    earlyUsed_ = false;
}

void RetryPacing::woke(WaitEnd end) noexcept {
    if (end == WaitEnd::Elapsed) earlyUsed_ = false;
    if (end == WaitEnd::Contact && failing_) earlyUsed_ = true;
}

}  // namespace tessaly
