#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/client.h"
#include "base/error.h"
#include "base/time_text.h"
#include "config/config.h"
#include "agent/pacing.h"
#include "queue/queue.h"
#include "queue/rejected.h"

namespace tessaly {

class UdpListener;
struct Datagram;

// The agent's status, handed out as a complete copy.
struct Status {
    bool Listening = false;
    std::string ListenErr;
    bool Connected = false;
    std::string ServerMsg;
    std::int64_t Received = 0;
    std::int64_t Sent = 0;
    std::int64_t Pending = 0;
    // Of those, how many are held in memory only: their write to disk failed.
    std::int64_t Held = 0;
    std::string LastContact;
    TimePoint LastSentAt{};
    std::shared_ptr<const ServerConfig> Server;  // never modified once stored
    std::int64_t Rejected = 0;  // contacts set aside in rejected.jsonl, 0 while it cannot be read
};

// Waits and limits; tests shrink them.
struct AgentOptions {
    std::filesystem::path dataDir;  // empty: DataDir()
    std::chrono::milliseconds quietInterval{60000};
    std::chrono::milliseconds backoffInitial{1000};
    std::chrono::milliseconds backoffMax{30000};
    std::chrono::milliseconds requestTimeout{20000};
    // Contacts held in memory are written again at least this often.
    std::chrono::milliseconds heldRetryEvery{5000};
    std::string caFile;  // extra trust for tests; empty: the system's
    // Called by the sender with each wait it is about to make.
    std::function<void(std::chrono::milliseconds)> onWait;
    // Uniform in [0, 1), for the jitter of the back-off; empty: a generator
    // of the sender's own.
    std::function<double()> random;
    QueueOptions queue;
};

// What brought the sender's next pass forward: a new contact, or the
// operator (settings applied, contacts put back), who is never kept waiting.
enum class WakeReason { Contact, Operator };

class Agent {
public:
    using StatusObserver = std::function<void(const tessaly::Status&)>;
    using LogObserver = std::function<void(const std::string&)>;

    Agent(std::string version, std::unique_ptr<Queue> queue, tessaly::Config cfg, StatusObserver onChange,
          LogObserver onLog, AgentOptions options);
    ~Agent();  // stops if still running
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    const std::string Version;
    // Where the settings, the queue and agent.log live.
    [[nodiscard]] const std::filesystem::path& dataDir() const { return options_.dataDir; }

    [[nodiscard]] tessaly::Config Config() const;
    [[nodiscard]] tessaly::Status Status() const;

    // Opens the UDP port and starts the sender. Call once.
    void Start();
    // Ends the sender (aborting a request in flight) and the read thread.
    // No observer is called after it returns. Idempotent.
    void Stop();
    // Normalises, validates, saves and applies new settings.
    [[nodiscard]] Result<void> ApplyConfig(tessaly::Config cfg);
    void RefreshServer();
    // Pings with unsaved settings; touches no status, settings or log.
    [[nodiscard]] Result<ServerConfig> TestConnection(tessaly::Config cfg);
    [[nodiscard]] Result<ServerConfig> SetVisibility(const std::string& value);
    [[nodiscard]] Result<ServerConfig> SendPosition();
    // Moves the contacts set aside in rejected.jsonl to the end of the
    // queue; returns how many.
    [[nodiscard]] Result<std::size_t> ResendRejected();

    // Tries to write the contacts held in memory until none is left or
    // patience runs out, then logs how many are lost if so; returns that
    // count. For the end of the program, after Stop.
    std::size_t SaveHeld(std::chrono::milliseconds patience);

    // Brings the sender's next pass forward; at most one signal of each
    // reason is pending. While the server fails, a contact's may wait.
    void Wake(WakeReason reason = WakeReason::Contact);

    // Handles one datagram as the intake does (public for tests and fuzzing).
    void handlePacket(std::string_view text);
    // Queues the contacts among datagrams in one write, then reports them.
    void handlePackets(std::vector<Datagram>& batch);

private:
    void update(const std::function<void(tessaly::Status&)>& change);
    template <class... Args>
    void logf(fmt::format_string<Args...> format, Args&&... args) {
        if (onLog_) onLog_(logLine(fmt::format(format, std::forward<Args>(args)...)));
    }
    // Stamped, made visible, and without the API key.
    [[nodiscard]] std::string logLine(std::string message) const;

    void restartListener();
    // Writes the held contacts every heldRetryEvery while there are any.
    void keeperLoop();
    void startKeeper();
    void stopKeeper();
    void saveHeldNow();
    // Tells once per opened port that N1MM sends, but no contacts yet.
    void noticeOtherPacket(std::string_view text);
    void senderLoop();
    [[nodiscard]] Result<void> sendBatch();
    // Writes setAside_ to rejected.jsonl; once there, they are settled.
    [[nodiscard]] Result<void> keepSetAside();
    // The front of the queue through settledThrough_ (if any) leaves it.
    // One status update follows, with change if given.
    void dropSettled(const std::function<void(tessaly::Status&)>& change = {});
    // Learns the count of rejected.jsonl again while it is unknown.
    void recountRejected();
    [[nodiscard]] std::int64_t rejectedCount() const;
    [[nodiscard]] Result<void> ping();
    void setError(const Error& err);
    void warnClearText();
    [[nodiscard]] Client client() const;
    [[nodiscard]] Client clientFor(tessaly::Config cfg) const;
    // Waits for d, a wake (a contact's only if contactWakes) or stop.
    WaitEnd wait(std::chrono::milliseconds d, bool contactWakes);

    AgentOptions options_;
    mutable std::mutex mu;
    tessaly::Config cfg_;
    std::unique_ptr<Queue> queue_;
    std::unique_ptr<RejectedFile> rejected_;
    tessaly::Status status_;
    std::unique_ptr<UdpListener> conn_;
    // Set when a port opens; cleared by its first contact or that notice.
    std::atomic<bool> awaitingFirstContact_{false};

    // wake and stop, under sigMu_.
    std::mutex sigMu_;
    std::condition_variable sigCv_;
    bool wakePending_ = false;      // a contact's
    bool operatorWakePending_ = false;
    bool stopped_ = false;

    // A refused batch being split, sender thread only. The front of the
    // queue is setAside_, then the parts in pieces_, then the rest.
    // Contacts refused on their own, not yet in rejected.jsonl:
    std::vector<RejectedItem> setAside_;
    // The sizes of the parts of the batch still to try, oldest first.
    std::deque<std::size_t> pieces_;
    // The front of the queue through this item is settled by the server
    // (accepted, or refused and kept in rejected.jsonl) but still queued:
    // it leaves once setAside_ is kept, and is never sent again.
    std::optional<Item> settledThrough_;
    bool keepFailing_ = false;  // rejected.jsonl could not be written: said once until it can

    StatusObserver onChange_;
    LogObserver onLog_;
    std::shared_ptr<Canceller> canceller_;
    std::thread sender_;
    std::thread keeper_;
    std::mutex keeperMu_;
    std::condition_variable keeperCv_;
    bool keeperStopped_ = false;
    std::mutex lifeMu_;  // serialises Start, Stop and listener restarts
};

// The text with control characters (C0, DEL, C1, line and paragraph
// separators) and bytes that are no UTF-8 replaced by U+FFFD: what log lines
// and status texts carry.
[[nodiscard]] std::string visibleText(std::string_view text);

// Opens the queue, loads the settings; nothing starts and no observer runs.
[[nodiscard]] Result<std::unique_ptr<Agent>> NewAgent(std::string version, Agent::StatusObserver onChange,
                                                      Agent::LogObserver onLog, AgentOptions options = {});

}  // namespace tessaly
