#include "agent/agent.h"

#include "agent/udp_listener.h"

namespace tessaly {

Agent::Agent(std::string version, std::unique_ptr<Queue> queue, tessaly::Config cfg, StatusObserver onChange,
             LogObserver onLog, AgentOptions options)
    : Version(std::move(version)),
      options_(std::move(options)),
      cfg_(std::move(cfg)),
      queue_(std::move(queue)),
      onChange_(std::move(onChange)),
      onLog_(std::move(onLog)),
      canceller_(std::make_shared<Canceller>()) {
    status_.Pending = static_cast<std::int64_t>(queue_->Len());
}

Agent::~Agent() { Stop(); }

Result<std::unique_ptr<Agent>> NewAgent(std::string version, Agent::StatusObserver onChange, Agent::LogObserver onLog,
                                        AgentOptions options) {
    if (options.dataDir.empty()) options.dataDir = DataDir();
    auto queue = OpenQueue(options.dataDir, options.queue);
    if (!queue) return std::unexpected(queue.error());
    auto cfg = LoadConfig(options.dataDir);
    return std::make_unique<Agent>(std::move(version), std::move(*queue), std::move(cfg), std::move(onChange),
                                   std::move(onLog), std::move(options));
}

tessaly::Config Agent::Config() const {
    std::lock_guard lock(mu);
    return cfg_;
}

tessaly::Status Agent::Status() const {
    std::lock_guard lock(mu);
    return status_;
}

void Agent::update(const std::function<void(tessaly::Status&)>& change) {
    tessaly::Status copy;
    {
        std::lock_guard lock(mu);
        change(status_);
        status_.Pending = static_cast<std::int64_t>(queue_->Len());
        copy = status_;
    }
    if (onChange_) onChange_(copy);
}

std::string Agent::logLine(const std::string& message) {
    return localClock(std::chrono::system_clock::now()) + "  " + message;
}

void Agent::Wake() {
    {
        std::lock_guard lock(sigMu_);
        wakePending_ = true;
    }
    sigCv_.notify_all();
}

bool Agent::wait(std::chrono::milliseconds d) {
    if (options_.onWait) options_.onWait(d);
    std::unique_lock lock(sigMu_);
    sigCv_.wait_for(lock, d, [&] { return wakePending_ || stopped_; });
    if (stopped_) return false;
    wakePending_ = false;
    return true;
}

Client Agent::clientFor(tessaly::Config cfg) const {
    return NewClient(std::move(cfg), Version,
                     ClientOptions{.timeout = options_.requestTimeout,
                                   .canceller = canceller_,
                                   .caFile = options_.caFile});
}

Client Agent::client() const { return clientFor(Config()); }

}  // namespace tessaly
