#include "agent/forwarding.h"

#include "agent/report.h"
#include "n1mm/broadcast.h"
#include "queue/queue.h"

namespace tessaly {

Forwarding::Forwarding(Queue& queue, ForwardedRecord& record, Report& report, std::function<void()> recordOwed)
    : queue_(queue), record_(record), report_(report), recordOwed_(std::move(recordOwed)) {}

bool Forwarding::forwardedBefore(const Contact& c, ForwardedVia via) const {
    // Edits and deletions always go: the server needs each of them.
    if (c.What != ContactKind::Info) return false;
    const auto found = record_.Find(c.Identity);
    if (!found) return false;
    // A broadcast may come twice on its own (N1MM sends again what the
    // operator asks it to); only a contact recovered first is left out.
    return via == ForwardedVia::Log || *found == ForwardedVia::Log;
}

void Forwarding::admit(std::vector<Contact> contacts, ForwardedVia via, const std::function<void()>& inMemory,
                       const Reported& reported) {
    std::lock_guard lock(mu);
    std::vector<Contact> queued;
    std::vector<Contact> skipped;
    for (auto& c : contacts) (forwardedBefore(c, via) ? skipped : queued).push_back(std::move(c));
    if (queued.empty()) {
        if (reported) reported({}, queued, skipped);
        return;
    }
    std::vector<Item> items;
    items.reserve(queued.size());
    for (const auto& c : queued) items.push_back(c.Message);
    (void)queue_.PushAll(std::move(items), inMemory, [&](const Result<void>& written) {
        const TimePoint now = NowUTC();
        for (const auto& c : queued) {
            if (c.What == ContactKind::Info || c.What == ContactKind::Replace) record_.Add(c.Identity, via, now);
        }
        if (reported) reported(written, queued, skipped);
        // Still under the queue's file lock: a drop of these contacts, once
        // sent, cannot come before their record. Held ones are recorded
        // once the keeper has them on disk.
        if (written) commitRecord();
    });
}

std::size_t Forwarding::recordQueued() {
    std::lock_guard lock(mu);
    // Unread, the record cannot say what it lacks: all of it is noted, as
    // some may be sent before it reads, and the load keeps what was noted.
    const bool loaded = record_.Loaded();
    std::size_t added = 0;
    queue_.EachItem([&](const Item& item) {
        const ContactFields fields = ReadContactFields(item.XML);
        const ContactKind kind = KindOf(fields.Root);
        if (kind != ContactKind::Info && kind != ContactKind::Replace) return;
        ContactIdentity identity = IdentityOf(fields);
        if (loaded && record_.Find(identity)) return;
        // How it came is not known: as by UDP, which a later broadcast of it
        // never skips.
        record_.Add(identity, ForwardedVia::UDP, item.ReceivedAt);
        ++added;
    });
    return added;
}

void Forwarding::commitRecord() {
    auto r = record_.Commit(NowUTC());
    if (r) {
        if (recordFailing_.exchange(false)) report_.update([](Status& s) { s.RecordErr.clear(); });
        return;
    }
    if (!recordFailing_.exchange(true)) {
        const std::string why = r.error().Text();
        report_.update([&](Status& s) { s.RecordErr = why; });
        report_.logf("ERRO: não foi possível gravar o registro do que foi enviado: {} — nova tentativa em instantes",
                     why);
    }
    if (recordOwed_) recordOwed_();
}

std::size_t Forwarding::held() const {
    return queue_.Held();
}

void Forwarding::heldSaved() {
    commitRecord();
}

void Forwarding::heldFailed(const Error& why) {
    // One line while they stay held, not one per contact that joins them.
    if (report_.problems().active(Problem::DiskFailing)) return;
    const std::size_t n = held();
    const std::string& cause = why.Text();
    report_.logf(
        "ERRO: não foi possível gravar {} contato(s) no disco: {} — guardados só na memória, nova tentativa "
        "em instantes",
        n, cause);
    report_.problems().begin(Problem::DiskFailing,
                             fmt::format("Não foi possível gravar {} contato(s) no disco ({}): eles estão só na "
                                         "memória e o agente tenta de novo a cada 5 s.",
                                         n, cause));
}

void Forwarding::commit() {
    std::lock_guard lock(mu);
    if (queue_.Held() == 0) commitRecord();
}

}  // namespace tessaly
