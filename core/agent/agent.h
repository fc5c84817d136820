#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/catch_up.h"
#include "agent/forwarding.h"
#include "agent/intake.h"
#include "agent/keeper.h"
#include "agent/notice.h"
#include "agent/report.h"
#include "agent/retry_policy.h"
#include "agent/sender.h"
#include "agent/status.h"
#include "api/client.h"
#include "base/error.h"
#include "config/config.h"
#include "queue/queue.h"
#include "queue/rejected_file.h"
#include "record/forwarded_record.h"

namespace tessaly {

struct Datagram;

// Waits and limits; tests shrink them.
struct AgentOptions {
    std::filesystem::path DataDir;  // empty: tessaly::DataDir()
    RetryTimes Retry;
    std::chrono::milliseconds RequestTimeout{20000};
    // Contacts held in memory are written again at least this often.
    std::chrono::milliseconds HeldRetryEvery{5000};
    std::string CAFile;  // extra trust for tests; empty: the system's
    // Called by the sender with each wait it is about to make.
    std::function<void(std::chrono::milliseconds)> OnWait;
    // Uniform in [0, 1), for the jitter of the back-off; empty: a generator
    // of the sender's own.
    std::function<double()> Random;
    QueueOptions Queue;
    CatchUpTimes CatchUp;
    // This computer's name as N1MM logs it; empty: tessaly::ComputerName().
    std::string ComputerName;
    // Told each problem that begins and each that ends (see Notice); from
    // the agent's threads. The agent logs them too.
    std::function<void(const Notice&)> OnNotice;
    // A closed UDP port is tried again this often.
    std::chrono::milliseconds PortRetryEvery{10000};
    // How long the server may fail before it is a problem, and how long
    // after a problem ends its return is not told again.
    std::chrono::milliseconds ServerFailingFor{std::chrono::minutes(2)};
    std::chrono::milliseconds QuietAfterRecovery{std::chrono::minutes(10)};
};

// The agent: the settings, the status and its observers, and what the
// operator can do. A contact goes from the intake (UDP port) to the queue,
// the sender takes it to the server, and the keeper writes again what the
// disk refused meanwhile. The catch-up queues from N1MM's own log what the
// port missed.
class Agent final : private Report {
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
    [[nodiscard]] const std::filesystem::path& DataDir() const { return options_.DataDir; }

    [[nodiscard]] tessaly::Config Config() const;
    [[nodiscard]] tessaly::Status Status() const;

    // Opens the UDP port, reads the queue and starts the sender. Contacts
    // that come while the queue is read go behind it. Fails when the
    // queue cannot be read: the port is then closed again, nothing starts,
    // and what came meanwhile is held (see SaveHeld). Call once.
    [[nodiscard]] Result<void> Start();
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

    // A full pass over N1MM's log at once (on its own thread).
    void RecoverNow();

    // Brings the sender's next pass forward; at most one signal of each
    // reason is pending. While the server fails, a contact's may wait.
    void Wake(WakeReason reason = WakeReason::Contact);

    // Handles one datagram as the intake does (public for tests and fuzzing).
    void HandlePacket(std::string_view text);
    // Queues the contacts among datagrams in one write, then reports them.
    void HandlePackets(std::vector<Datagram>& batch);

private:
    void update(const std::function<void(tessaly::Status&)>& change) override;
    void log(std::string message) override;
    Problems& problems() override { return problems_; }
    void tell(const Notice& notice);
    void warnClearText();
    [[nodiscard]] Client clientFor(tessaly::Config cfg, std::function<void(const AnswerTimes&)> onAnswer = {}) const;
    // For the settings in force; none while they are incomplete.
    [[nodiscard]] std::optional<Client> connect();
    void noteServerClock(const AnswerTimes& t);
    // The port and who may send to it, as the settings in force say.
    [[nodiscard]] Intake::Listening listening() const;

    AgentOptions options_;
    mutable std::mutex mu;  // guards cfg_ and status_
    tessaly::Config cfg_;
    tessaly::Status status_;
    std::unique_ptr<Queue> queue_;
    std::unique_ptr<RejectedFile> rejected_;
    std::unique_ptr<ForwardedRecord> record_;
    Forwarding forwarding_;
    StatusObserver onChange_;
    LogObserver onLog_;
    Problems problems_;
    // Aborts requests in flight, the operator's too, at Stop.
    std::shared_ptr<Canceller> canceller_;
    // The parts, last: they report to the members above until they stop.
    Keeper keeper_;
    Intake intake_;
    Sender sender_;
    CatchUp catchUp_;
};

// Makes the data folder, checks that the queue can be read (Start reads
// it), loads the settings; nothing starts and no observer runs.
[[nodiscard]] Result<std::unique_ptr<Agent>> NewAgent(std::string version, Agent::StatusObserver onChange,
                                                      Agent::LogObserver onLog, AgentOptions options = {});

}  // namespace tessaly
