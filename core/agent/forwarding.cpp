#include "agent/forwarding.h"

#include "queue/queue.h"

namespace tessaly {

Forwarding::Forwarding(Queue& queue, ForwardedRecord& record) : queue_(queue), record_(record) {}

bool Forwarding::forwardedBefore(const Contact& c, ForwardedVia via) const {
    // Edits and deletions always go: the server needs each of them.
    if (c.What != Kind::Info) return false;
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
        if (reported) reported(written, queued, skipped);
    });
    const TimePoint now = NowUTC();
    for (const auto& c : queued) {
        if (c.What == Kind::Info || c.What == Kind::Replace) record_.Add(c.Identity, via, now);
    }
    // Held contacts are recorded once the keeper has them on disk.
    if (queue_.Held() == 0) (void)record_.Commit(NowUTC());
}

std::size_t Forwarding::held() const { return queue_.Held(); }

void Forwarding::heldSaved() { (void)record_.Commit(NowUTC()); }

void Forwarding::commit() {
    std::lock_guard lock(mu);
    if (queue_.Held() == 0) (void)record_.Commit(NowUTC());
}

}  // namespace tessaly
