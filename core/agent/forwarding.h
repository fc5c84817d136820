#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "n1mm/broadcast.h"
#include "n1mm/contact_identity.h"
#include "queue/item.h"
#include "record/forwarded_record.h"

namespace tessaly {

class Queue;
class Report;

// Where every contact enters the queue, from the UDP port or from N1MM's
// log: one lock around the check against the record of forwarded
// contacts, the queue's write and the record's, so a contact recovered
// from the log and the same contact arriving by UDP are never both queued.
class Forwarding {
public:
    // One contact message on its way to the queue.
    struct Contact {
        Item Message;
        ContactKind What = ContactKind::Info;
        ContactIdentity Identity;
        std::string Description;  // the line the log shows for it
    };
    // Called under the queue's file lock, before a drop can follow, with
    // the write's outcome (success when nothing was queued), what was
    // queued and what was left out.
    using Reported = std::function<void(const Result<void>& written, const std::vector<Contact>& queued,
                                        const std::vector<Contact>& skipped)>;

    // recordOwed: called when a write of the record fails, so that it is
    // tried again soon.
    Forwarding(Queue& queue, ForwardedRecord& record, Report& report, std::function<void()> recordOwed = {});
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;

    // Queues the contacts in one write, in order, and notes the new ones
    // (contactinfo and contactreplace) as forwarded. From UDP everything
    // goes, except a contactinfo already recovered from the log; from the
    // log, only what was never forwarded. The record reaches the disk once
    // the queue holds their lines there, before a drop can follow.
    // inMemory is the queue's.
    void admit(std::vector<Contact> contacts, ForwardedVia via, const std::function<void()>& inMemory,
               const Reported& reported);
    // Notes as forwarded what the queue holds and the record lacks: a crash
    // or a power cut between the queue's write and the record's leaves
    // such contacts, which the log must not bring again. While the record
    // cannot be read, all it holds. Written by the next commit; returns how
    // many.
    std::size_t recordQueued();
    // The queue wrote the contacts it held: their record may follow.
    void heldSaved();
    // A write left contacts held in memory: said once until they are
    // written, and told as a problem.
    void heldFailed(const Error& why);
    // Writes what the record still owes the disk, if the queue allows.
    void commit();
    // Whether the last write of the record failed.
    [[nodiscard]] bool recordOwed() const { return recordFailing_.load(); }

    [[nodiscard]] ForwardedRecord& record() { return record_; }
    // How many contacts the queue holds in memory only.
    [[nodiscard]] std::size_t held() const;

private:
    [[nodiscard]] bool forwardedBefore(const Contact& c, ForwardedVia via) const;
    // Commits the record, saying when its writes begin and stop failing.
    void commitRecord();

    Queue& queue_;
    ForwardedRecord& record_;
    Report& report_;
    std::function<void()> recordOwed_;
    std::mutex mu;
    // Under the queue's file lock or mu, which are not always both held.
    std::atomic<bool> recordFailing_{false};
};

}  // namespace tessaly
