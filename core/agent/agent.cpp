#include "agent/agent.h"

#include <algorithm>
#include <string_view>

#include "agent/udp_listener.h"
#include "base/json_text.h"

namespace tessaly {
namespace {

bool printableAscii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F; });
}

void makeVisible(std::string& text) {
    if (!printableAscii(text)) text = visibleText(text);
}

// A server that echoes the API key in an error must not put it in the
// window, the log or agent.log. A key of a few characters would mask
// ordinary words and numbers instead.
void hideKey(std::string& text, const std::string& key) {
    constexpr std::size_t shortestHidden = 6;
    constexpr std::string_view mask = "********";
    if (key.size() < shortestHidden) return;
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + mask.size())) {
        text.replace(at, key.size(), mask);
    }
}

}  // namespace

// Log lines and status texts carry outside words (a datagram's call, the
// server's detail, a system message) to a terminal and the window: a control
// character there could colour the terminal or forge a line of its own. Each
// becomes U+FFFD, as do bytes that are no UTF-8 (0x9B is a control sequence
// on some terminals), so one event stays one line.
std::string visibleText(std::string_view text) {
    if (printableAscii(text)) return std::string(text);
    constexpr std::string_view substitute = "\xEF\xBF\xBD";
    const std::string valid = sanitizeUtf8(text);
    const auto at = [&](std::size_t i) -> unsigned char {
        return i < valid.size() ? static_cast<unsigned char>(valid[i]) : 0;
    };
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const unsigned char b = at(i);
        if (b < 0x20 || b == 0x7F) {
            out += substitute;
        } else if (b == 0xC2 && at(i + 1) <= 0x9F) {  // C1 controls, U+0080 to U+009F
            out += substitute;
            i += 1;
        } else if (b == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
            out += substitute;  // line and paragraph separators
            i += 2;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

Agent::Agent(std::string version, std::unique_ptr<Queue> queue, tessaly::Config cfg, StatusObserver onChange,
             LogObserver onLog, AgentOptions options)
    : Version(std::move(version)),
      options_(std::move(options)),
      cfg_(std::move(cfg)),
      queue_(std::move(queue)),
      rejected_(std::make_unique<RejectedFile>(queue_->path().parent_path() / "rejected.jsonl")),
      onChange_(std::move(onChange)),
      onLog_(std::move(onLog)),
      canceller_(std::make_shared<Canceller>()) {
    status_.Pending = static_cast<std::int64_t>(queue_->Len());
    status_.Rejected = rejectedCount();
    // From whichever write gets them there: an append, a drop's rewrite or
    // the keeper. Only logs: the status follows at the caller's update.
    queue_->onHeldSaved([this](std::size_t n) { logf("{} contato(s) gravados no disco", n); });
    // Whoever pushed them, the keeper writes them again.
    queue_->onHeld([this] {
        { std::lock_guard lock(keeperMu_); }
        keeperCv_.notify_all();
    });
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
        makeVisible(status_.ListenErr);
        hideKey(status_.ServerMsg, cfg_.APIKey);
        makeVisible(status_.ServerMsg);
        makeVisible(status_.LastContact);
        status_.Pending = static_cast<std::int64_t>(queue_->Len());
        status_.Held = static_cast<std::int64_t>(queue_->Held());
        copy = status_;
    }
    if (onChange_) onChange_(copy);
}

std::string Agent::logLine(std::string message) const {
    {
        std::lock_guard lock(mu);
        hideKey(message, cfg_.APIKey);
    }
    return localClock(std::chrono::system_clock::now()) + "  " + visibleText(message);
}

void Agent::Wake(WakeReason reason) {
    {
        std::lock_guard lock(sigMu_);
        (reason == WakeReason::Operator ? operatorWakePending_ : wakePending_) = true;
    }
    sigCv_.notify_all();
}

WaitEnd Agent::wait(std::chrono::milliseconds d, bool contactWakes) {
    if (options_.onWait) options_.onWait(d);
    std::unique_lock lock(sigMu_);
    sigCv_.wait_for(lock, d, [&] { return stopped_ || operatorWakePending_ || (contactWakes && wakePending_); });
    if (stopped_) return WaitEnd::Stop;
    const bool byOperator = operatorWakePending_;
    const bool byContact = contactWakes && wakePending_;
    // The pass that follows takes whatever was queued meanwhile.
    operatorWakePending_ = false;
    wakePending_ = false;
    if (byOperator) return WaitEnd::Operator;
    return byContact ? WaitEnd::Contact : WaitEnd::Elapsed;
}

std::int64_t Agent::rejectedCount() const {
    return static_cast<std::int64_t>(rejected_->Count().value_or(0));
}

Client Agent::clientFor(tessaly::Config cfg) const {
    return NewClient(std::move(cfg), Version,
                     ClientOptions{.timeout = options_.requestTimeout,
                                   .canceller = canceller_,
                                   .caFile = options_.caFile});
}

Client Agent::client() const { return clientFor(Config()); }

}  // namespace tessaly
