#include "queue/queue.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/files.h"

namespace tessaly {

Queue::Queue(const std::filesystem::path& dir, std::uint64_t rewriteBelow) : file_(dir, rewriteBelow) {}

Result<std::unique_ptr<Queue>> OpenQueue(const std::filesystem::path& dir, const QueueOptions& options) {
    if (auto r = MakePrivateDir(dir); !r) return std::unexpected(r.error());
    for (int attempt = 1;; ++attempt) {
        auto q = std::make_unique<Queue>(dir, options.RewriteBelow);
        auto loaded = q->file_.load(
            [&q](Item item, LineEnd at) {
                item.Seq = q->nextSeq_++;
                q->entries_.push_back(Queue::Entry{std::move(item), at});
            },
            [&q] { q->entries_.clear(); });
        if (loaded) {
            q->size_ = q->entries_.size();
            return q;
        }
        // Only a missing file is an empty queue: starting empty would
        // replace the unread contacts at the first rewrite.
        if (attempt >= options.ReadAttempts) {
            return Fail("não foi possível ler a fila de contatos, que ficou como estava: " + loaded.error().Text());
        }
        if (options.Wait) {
            options.Wait(options.ReadRetryEvery);
        } else {
            std::this_thread::sleep_for(options.ReadRetryEvery);
        }
    }
}

Result<void> Queue::Push(std::string xml, TimePoint receivedAt) {
    std::vector<Item> items;
    items.push_back(Item{std::move(xml), receivedAt});
    return PushAll(std::move(items));
}

void Queue::append(std::vector<Item>& items, bool hidden) {
    const std::size_t before = entries_.size();
    // Numbers are never given twice, even to items taken back later.
    std::uint64_t seq = nextSeq_;
    nextSeq_ += items.size();
    std::lock_guard lock(mu);
    try {
        for (Item& item : items) {
            item.Seq = seq++;
            entries_.push_back(Entry{std::move(item), {}});
        }
    } catch (...) {
        while (entries_.size() > before) entries_.pop_back();
        throw;
    }
    unsaved_ += items.size();
    if (hidden) {
        hidden_ = items.size();
    } else {
        size_ = entries_.size();
    }
}

void Queue::takeLast(std::size_t n) noexcept {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < n; ++i) entries_.pop_back();
    unsaved_ -= n;
    held_ = unsaved_;
    hidden_ = 0;
    size_ = entries_.size();
}

Result<void> Queue::PushAll(std::vector<Item> items, const std::function<void()>& inMemory,
                            const std::function<void(const Result<void>&)>& stored) {
    if (items.empty()) return {};
    std::lock_guard fileLock(fileMu_);
    append(items, false);
    Result<void> r;
    try {
        r = store(items.size(), inMemory);
    } catch (...) {
        takeLast(items.size());
        throw;
    }
    if (stored) stored(r);
    return r;
}

Result<void> Queue::PutBack(std::vector<Item> items) {
    if (items.empty()) return {};
    std::lock_guard fileLock(fileMu_);
    const std::size_t n = items.size();
    append(items, true);
    Result<void> r;
    try {
        r = store(n, {}, false);
    } catch (...) {
        takeLast(n);
        throw;
    }
    if (!r) {
        takeLast(n);
        return r;
    }
    std::lock_guard lock(mu);
    hidden_ = 0;
    size_ = entries_.size();
    return {};
}

Result<void> Queue::SaveHeld() {
    std::lock_guard fileLock(fileMu_);
    if (unsaved_ == 0) return {};
    return store(0, {});
}

Result<void> Queue::store(std::size_t fresh, const std::function<void()>& beforeWrite, bool holdFresh) {
    // After a write of unknown outcome, the file is written whole through
    // a new one: a line the failed write left would else come twice.
    const bool whole = !file_.laidOut();
    const Lines lines = whole ? QueueFile::linesOf(items(0)) : file_.linesToAppend(items(entries_.size() - unsaved_));
    if (beforeWrite) beforeWrite();
    auto r = whole ? file_.rewrite(lines) : file_.append(lines);
    if (!r) {
        held_ = holdFresh ? unsaved_ : unsaved_ - fresh;
        if (held_ == 0) return r;
        try {
            if (onHeld_) onHeld_();
        } catch (...) {  // the failure is returned all the same
        }
        return r;
    }
    const std::size_t first = whole ? 0 : entries_.size() - unsaved_;
    if (first > 0 && lines.lastLineEnd.end > 0 && entries_[first - 1].at.end + 1 == lines.lastLineEnd.end) {
        entries_[first - 1].at = lines.lastLineEnd;  // its line feed is written now
    }
    for (std::size_t i = 0; i < lines.ends.size(); ++i) entries_[first + i].at = lines.ends[i];
    savedAll(unsaved_ - fresh);
    return {};
}

void Queue::savedAll(std::size_t earlier) noexcept {
    unsaved_ = 0;
    held_ = 0;
    if (earlier == 0 || !onHeldSaved_) return;
    try {
        onHeldSaved_(earlier);
    } catch (...) {  // they are on disk whether or not that could be told
    }
}

std::vector<const Item*> Queue::items(std::size_t from) const {
    std::vector<const Item*> out;
    out.reserve(entries_.size() - from);
    for (std::size_t i = from; i < entries_.size(); ++i) out.push_back(&entries_[i].item);
    return out;
}

std::vector<Item> Queue::Peek(std::size_t n) const {
    std::lock_guard lock(mu);
    n = std::min(n, entries_.size() - hidden_);
    std::vector<Item> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(entries_[i].item);
    return out;
}

void Queue::EachItem(const std::function<void(const Item&)>& visit) const {
    std::lock_guard lock(mu);
    const std::size_t n = entries_.size() - hidden_;
    for (std::size_t i = 0; i < n; ++i) visit(entries_[i].item);
}

Result<void> Queue::Drop(const Item& last) {
    // entries_ changes only under fileMu_: it is read here without mu.
    std::lock_guard fileLock(fileMu_);
    const auto dropped = std::upper_bound(entries_.begin(), entries_.end(), last.Seq,
                                          [](std::uint64_t seq, const Entry& e) { return seq < e.item.Seq; });
    const auto n = static_cast<std::size_t>(dropped - entries_.begin());
    if (n == 0) return {};
    const std::size_t left = entries_.size() - n;
    const std::size_t heldLeft = std::min(unsaved_, left);
    const bool heldSent = unsaved_ > 0 && heldLeft == 0;
    // Where the file's accepted part ends, when it is on disk as laid out.
    const bool named = file_.laidOut() && n <= entries_.size() - unsaved_ && left > 0;
    const LineEnd upTo = named ? entries_[n - 1].at : LineEnd{};

    const auto forget = [&]() noexcept {
        {
            std::lock_guard lock(mu);
            entries_.erase(entries_.begin(), dropped);
            size_ = entries_.size();
            unsaved_ = heldLeft;
            held_ = heldLeft;
        }
        if (!heldSent || !onHeldSent_) return;
        try {
            onHeldSent_();
        } catch (...) {  // they are gone from the queue whether or not that could be told
        }
    };

    // Everything that allocates comes first, so running out of memory
    // changes nothing.
    const std::string checkpoint = named ? file_.checkpointText(upTo) : std::string();
    if (named && heldLeft == 0 && file_.worthNaming(upTo)) {
        auto r = file_.nameAccepted(checkpoint);
        forget();
        return r;
    }

    // Rewrite the file with what is left, held items included.
    const Lines lines = QueueFile::linesOf(items(n));
    Result<void> failed = Fail("não foi possível gravar a fila de contatos");
    // Named first: if the rewrite fails the old file is read from there on,
    // and a crash before the checkpoint is removed leaves it naming more
    // than the new file holds, so it cannot fit.
    if (named) (void)file_.nameAccepted(checkpoint);
    Result<void> r;
    try {
        r = file_.rewrite(lines);
    } catch (...) {  // out of memory telling why it failed; the checkpoint above stands
        r = std::move(failed);
    }
    forget();
    if (!r) return r;
    for (std::size_t i = 0; i < lines.ends.size(); ++i) entries_[i].at = lines.ends[i];
    savedAll(heldLeft);
    return {};
}

}  // namespace tessaly
