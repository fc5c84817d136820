#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/report.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace tessaly::test {

// Everything an agent reports, with waits for what a test expects next.
class Recorder {
public:
    // Observers that also read the agent back, as the interface does.
    Agent::StatusObserver statusObserver() {
        return [this](const tessaly::Status& s) {
            if (Agent* a = agent) (void)a->Config(), (void)a->Status();
            std::lock_guard lock(mu_);
            statuses_.push_back(s);
            cv_.notify_all();
        };
    }
    Agent::LogObserver logObserver() {
        return [this](const std::string& line) {
            if (Agent* a = agent) (void)a->Status();
            std::lock_guard lock(mu_);
            logs_.push_back(line.substr(std::min<std::size_t>(line.size(), 10)));  // without "HH:MM:SS  "
            rawLogs_.push_back(line);
            cv_.notify_all();
        };
    }
    std::function<void(const Notice&)> noticeObserver() {
        return [this](const Notice& n) {
            std::lock_guard lock(mu_);
            notices_.push_back(n);
            cv_.notify_all();
        };
    }
    std::function<void(std::chrono::milliseconds)> waitObserver() {
        return [this](std::chrono::milliseconds d) {
            std::lock_guard lock(mu_);
            waits_.push_back(d);
            cv_.notify_all();
        };
    }

    // True once pred holds (checked under the lock), false after timeout.
    bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = Patience) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, pred);
    }
    bool waitForLog(const std::string& message, std::chrono::milliseconds timeout = Patience) {
        return waitUntil([&] { return countLocked(message) > 0; }, timeout);
    }

    std::vector<std::string> logs() const {
        std::lock_guard lock(mu_);
        return logs_;
    }
    std::vector<std::string> rawLogs() const {
        std::lock_guard lock(mu_);
        return rawLogs_;
    }
    std::vector<tessaly::Status> statuses() const {
        std::lock_guard lock(mu_);
        return statuses_;
    }
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(mu_);
        return waits_;
    }
    std::vector<Notice> notices() const {
        std::lock_guard lock(mu_);
        return notices_;
    }
    // The notices' texts, "+" before one that began, "-" before one that ended.
    std::vector<std::string> noticesTold() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> told;
        for (const Notice& n : notices_) told.push_back((n.Ended ? "-" : "+") + n.Text);
        return told;
    }
    bool waitForNotice(const std::string& prefix, std::chrono::milliseconds timeout = Patience) {
        return waitUntil(
            [&] { return std::ranges::any_of(notices_, [&](const Notice& n) { return n.Text.starts_with(prefix); }); },
            timeout);
    }
    std::size_t count(const std::string& message) const {
        std::lock_guard lock(mu_);
        return countLocked(message);
    }
    // Lines that start with prefix.
    std::size_t countPrefix(const std::string& prefix) const {
        std::lock_guard lock(mu_);
        return countPrefixLocked(prefix);
    }

    std::atomic<Agent*> agent{nullptr};

    // Unlocked views for predicates passed to waitUntil.
    const std::vector<std::string>& logsLocked() const { return logs_; }
    const std::vector<tessaly::Status>& statusesLocked() const { return statuses_; }
    const std::vector<std::chrono::milliseconds>& waitsLocked() const { return waits_; }
    std::size_t countPrefixLocked(const std::string& prefix) const {
        return static_cast<std::size_t>(
            std::count_if(logs_.begin(), logs_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }

private:
    std::size_t countLocked(const std::string& message) const {
        return static_cast<std::size_t>(std::count(logs_.begin(), logs_.end(), message));
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<tessaly::Status> statuses_;
    std::vector<std::string> logs_;
    std::vector<std::string> rawLogs_;
    std::vector<std::chrono::milliseconds> waits_;
    std::vector<Notice> notices_;
};

// What a part reports when a test drives it without an agent: the status
// its changes make, and the lines, also handed to `heard` as they come.
class RecordingReport final : public Report {
public:
    explicit RecordingReport(std::function<void(const std::string&)> heard = {}, ProblemTimes times = {})
        : heard_(std::move(heard)),
          problems_(
              [this](const Notice& n) {
                  std::lock_guard lock(mu_);
                  notices_.push_back(n);
              },
              std::move(times)) {}
    void update(const std::function<void(tessaly::Status&)>& change) override {
        std::lock_guard lock(mu_);
        change(status_);
    }
    void log(std::string message) override {
        if (heard_) heard_(message);
        std::lock_guard lock(mu_);
        logs_.push_back(std::move(message));
    }
    Problems& problems() override { return problems_; }
    tessaly::Status status() const {
        std::lock_guard lock(mu_);
        return status_;
    }
    // The notices told, in order.
    std::vector<Notice> notices() {
        std::lock_guard lock(mu_);
        return notices_;
    }
    // The lines since the last call.
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(logs_, {});
    }

private:
    std::function<void(const std::string&)> heard_;
    mutable std::mutex mu_;
    tessaly::Status status_;
    std::vector<std::string> logs_;
    std::vector<Notice> notices_;
    Problems problems_;
};

// Settings that validate, for a server at base and the given UDP port.
inline tessaly::Config readyConfig(const std::string& base, std::int64_t port) {
    tessaly::Config c = DefaultConfig();
    c.Callsign = "PY3XXX";
    c.APIKey = "tsk_secret";
    c.Server = base;
    c.UDPPort = port;
    c.StationName = "PC Run";
    return c;
}

// Short waits for tests; the sequence, not the seconds, is what is checked.
inline AgentOptions fastOptions(const std::filesystem::path& dir, Recorder& rec) {
    AgentOptions o;
    o.DataDir = dir;
    o.Retry.QuietInterval = std::chrono::seconds(60);
    o.Retry.BackoffInitial = std::chrono::milliseconds(1);
    o.Retry.BackoffMax = std::chrono::milliseconds(30);
    o.RequestTimeout = Patience;  // a loopback server answers; a hang is a test's own
    o.OnWait = rec.waitObserver();
    o.OnNotice = rec.noticeObserver();
    o.Random = [] { return 0.5; };  // no jitter: the back-off's own steps
    return o;
}

// A contact whose call carries its number, so a test can tell the order
// in which contacts left.
inline std::string numberedContact(int i) {
    return "<contactinfo><call>PY" + std::to_string(i) + "AA</call></contactinfo>";
}

inline std::unique_ptr<Agent> makeAgent(Recorder& rec, AgentOptions options) {
    auto agent = NewAgent("0.1.0", rec.statusObserver(), rec.logObserver(), std::move(options));
    EXPECT_TRUE(agent) << agent.error().Text();
    rec.agent = agent->get();
    return std::move(*agent);
}

}  // namespace tessaly::test
