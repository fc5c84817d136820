#include "agent/problems.h"

#include <utility>

namespace tessaly {

Problems::Problems(std::function<void(const Notice&)> tell, ProblemTimes times)
    : tell_(std::move(tell)), times_(std::move(times)) {}

Problems::Clock::time_point Problems::now() const {
    return times_.Now ? times_.Now() : Clock::now();
}

bool Problems::begin(Problem p, const std::string& text) {
    std::lock_guard lock(mu);
    return beginLocked(p, text);
}

bool Problems::beginLocked(Problem p, const std::string& text) {
    State& s = of(p);
    if (s.active) return false;
    s.active = true;
    s.began = now();
    const bool backSoon = s.endedAt && s.began - *s.endedAt < times_.QuietAfterRecovery;
    // This PC's clock does not mend itself in a weekend: once is enough.
    const bool toldForGood = p == Problem::ClockOff && s.everTold;
    s.told = !backSoon && !toldForGood;
    s.text = s.told || toldForGood ? std::string() : text;
    if (s.told) {
        s.everTold = true;
        if (tell_) tell_(Notice{p, false, text});
    }
    return true;
}

bool Problems::endLocked(Problem p) {
    State& s = of(p);
    if (!s.active) return false;
    s.active = false;
    s.endedAt = now();
    s.text.clear();
    return std::exchange(s.told, false);
}

void Problems::end(Problem p, const std::string& text) {
    std::lock_guard lock(mu);
    if (endLocked(p) && !text.empty() && tell_) tell_(Notice{p, true, text});
}

void Problems::serverFailed(std::function<std::string()> notice) {
    std::lock_guard lock(mu);
    if (!failingSince_) failingSince_ = now();
    failingNotice_ = std::move(notice);
    if (!of(Problem::ServerFailing).active && now() - *failingSince_ >= times_.FailingFor) {
        beginLocked(Problem::ServerFailing, failingNotice_());
    }
}

void Problems::keyRefused(const std::string& text) {
    std::lock_guard lock(mu);
    // The server answers: what failed before is now the key, told as such.
    failingSince_.reset();
    failingNotice_ = nullptr;
    // Ended without a word: the key's notice says what is wrong now.
    (void)endLocked(Problem::ServerFailing);
    beginLocked(Problem::KeyRefused, text);
}

void Problems::serverAnswered(const std::string& text) {
    std::lock_guard lock(mu);
    failingSince_.reset();
    failingNotice_ = nullptr;
    const bool key = endLocked(Problem::KeyRefused);
    const bool failing = endLocked(Problem::ServerFailing);
    if ((key || failing) && tell_) tell_(Notice{key ? Problem::KeyRefused : Problem::ServerFailing, true, text});
}

std::optional<Problems::Clock::time_point> Problems::check() {
    std::lock_guard lock(mu);
    const auto at = now();
    std::optional<Clock::time_point> next;
    const auto lookAt = [&](Clock::time_point due) {
        if (!next || due < *next) next = due;
    };
    if (failingSince_ && !of(Problem::ServerFailing).active) {
        const auto due = *failingSince_ + times_.FailingFor;
        if (at >= due) {
            beginLocked(Problem::ServerFailing, failingNotice_());
        } else {
            lookAt(due);
        }
    }
    for (std::size_t i = 0; i < states_.size(); ++i) {
        State& s = states_[i];
        if (!s.active || s.told || s.text.empty()) continue;
        const auto due = s.began + times_.QuietAfterRecovery;
        if (at < due) {
            lookAt(due);
            continue;
        }
        s.told = true;
        s.everTold = true;
        if (tell_) tell_(Notice{static_cast<Problem>(i), false, std::exchange(s.text, {})});
    }
    return next;
}

void Problems::warn(Problem p, const std::string& text) {
    std::lock_guard lock(mu);
    if (tell_) tell_(Notice{p, false, text});
}

bool Problems::active(Problem p) const {
    std::lock_guard lock(mu);
    return of(p).active;
}

}  // namespace tessaly
