#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agent/retry_policy.h"
#include "agent/status.h"
#include "api/client.h"
#include "base/owned_thread.h"
#include "queue/item.h"
#include "queue/rejected_file.h"

namespace tessaly {

class Queue;
class Report;

// What brought the sender's next pass forward: a new contact, or the
// operator (settings applied, contacts put back), who is never kept waiting.
enum class WakeReason { Contact, Operator };

// Sends the queue to the map server in batches, oldest first, and takes
// out of it what the server settled: what it accepted, and what it refused
// on its own once that is kept in rejected.jsonl. Pings while nothing is
// queued. RetryPolicy decides what is tried again, split or waited for.
class Sender {
public:
    // A client for the settings in force; none while they are incomplete.
    using Connect = std::function<std::optional<Client>()>;

    struct Options {
        RetryTimes Times;
        // Called with each wait the sender is about to make.
        std::function<void(std::chrono::milliseconds)> OnWait;
        // Uniform in [0, 1), for the jitter of the back-off; empty: its own.
        std::function<double()> Random;
        // The requests' time limit, named when one runs out.
        std::chrono::milliseconds RequestTimeout{20000};
        // How long the server fails before it is a problem, as its notice says.
        std::chrono::milliseconds FailingFor{std::chrono::minutes(2)};
    };

    // canceller: what Stop aborts a request in flight with.
    Sender(Queue& queue, RejectedFile& rejected, Report& report, Connect connect, std::shared_ptr<Canceller> canceller,
           Options options);
    ~Sender();  // stops
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void start();
    // Aborts a request in flight and ends the thread. Nothing starts after it.
    void stop();
    // Brings the next pass forward; at most one signal of each reason is
    // pending. While the server fails, a contact's may wait.
    void wake(WakeReason reason);
    // Asks the server for the station's record and shows it; any thread.
    [[nodiscard]] Result<void> ping(Client& client);

private:
    void loop();
    [[nodiscard]] Result<void> sendBatch(Client& client);
    // Writes setAside_ to rejected.jsonl; once there, they are settled.
    [[nodiscard]] Result<void> keepSetAside();
    // The front of the queue through settledThrough_ (if any) leaves it.
    // One status update follows, with change if given.
    void dropSettled(const std::function<void(Status&)>& change = {});
    // Learns the count of rejected.jsonl again while it is unknown.
    void recountRejected();
    void setError(const Error& err);
    // Waits for d, a wake (a contact's only if contactWakes) or stop; a
    // failing streak that comes due meanwhile is told on time.
    WaitEnd wait(std::chrono::milliseconds d, bool contactWakes);

    Queue& queue_;
    RejectedFile& rejected_;
    Report& report_;
    Connect connect_;
    std::shared_ptr<Canceller> canceller_;
    Options options_;

    // The wake signals, guarded by thread_'s lock.
    bool wakePending_ = false;  // a contact's
    bool operatorWakePending_ = false;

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
    bool peekFailing_ = false;  // on the sender's thread only
    OwnedThread thread_;
};

}  // namespace tessaly
