#include "queue/queue.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/files.h"

namespace tessaly {

Queue::Queue(const std::filesystem::path& dir, QueueOptions options)
    : options_(std::move(options)), file_(dir, options_.RewriteBelow) {}

Result<std::unique_ptr<Queue>> OpenQueue(const std::filesystem::path& dir, const QueueOptions& options) {
    if (auto r = MakePrivateDir(dir); !r) return std::unexpected(r.error());
    auto q = std::make_unique<Queue>(dir, options);
    if (auto r = q->Load(); !r) return std::unexpected(r.error());
    return q;
}

template <class T, class Attempt>
Result<T> Queue::retried(int attempts, const Attempt& attempt) const {
    for (int n = 1;; ++n) {
        auto r = attempt();
        if (r) return r;
        // Only a missing file is an empty queue: starting empty would
        // replace the unread contacts at the first rewrite.
        if (n >= attempts) {
            return Fail("não foi possível ler a fila de contatos, que ficou como estava: " + r.error().Text());
        }
        if (options_.Wait) {
            options_.Wait(options_.ReadRetryEvery);
        } else {
            std::this_thread::sleep_for(options_.ReadRetryEvery);
        }
    }
}

Result<void> Queue::Readable() const {
    return retried<void>(options_.ReadAttempts, [this] { return file_.readable(); });
}

Result<std::size_t> Queue::Load() {
    std::lock_guard fileLock(fileMu_);
    return loadOnce();
}

Result<std::size_t> Queue::loadOnce() {
    if (state_ == State::Read) return loaded_;
    // Unreadable, it is tried once more by each write, without the waits:
    // what is held then goes behind what it holds.
    const int attempts = state_ == State::Unreadable ? 1 : options_.ReadAttempts;
    auto loaded = retried<std::size_t>(attempts, [this]() -> Result<std::size_t> {
        std::deque<Entry> found;
        auto r = file_.load(
            [&found](const Item&, LineSpan span, LineEnd at) {
                found.push_back(Entry{0, span, at, nullptr});
            },
            [&found] { found.clear(); });
        if (!r) return std::unexpected(r.error());
        // Numbered below anything pushed, held ones included, which go
        // behind them.
        std::uint64_t seq = 1;
        for (Entry& e : found) e.seq = seq++;
        const std::size_t n = found.size();
        std::lock_guard lock(mu);
        for (auto& e : entries_) found.push_back(std::move(e));
        entries_ = std::move(found);
        size_ = entries_.size();
        return n;
    });
    if (!loaded) {
        unreadable_ = loaded.error().Text();
        state_ = State::Unreadable;
        return loaded;
    }
    loaded_ = *loaded;
    state_ = State::Read;
    return loaded;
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
            item.Seq = seq;
            entries_.push_back(Entry{seq++, {}, {}, std::make_unique<Item>(std::move(item))});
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
    (void)loadOnce();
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
    (void)loadOnce();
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
    (void)loadOnce();
    if (unsaved_ == 0) return {};
    return store(0, {});
}

Result<void> Queue::store(std::size_t fresh, const std::function<void()>& beforeWrite, bool holdFresh) {
    // After a write of unknown outcome, the file is written whole through
    // a new one: a line the failed write left would else come twice.
    const bool whole = !file_.laidOut();
    const std::size_t first = whole ? 0 : entries_.size() - unsaved_;
    Result<Lines> lines = state_ != State::Read ? Fail(unreadable_)
                          : whole               ? linesFrom(0)
                                                : Result<Lines>(file_.linesToAppend(items(first)));
    if (beforeWrite) beforeWrite();
    Result<void> r;
    if (!lines) {
        r = std::unexpected(lines.error());
    } else if (whole) {
        std::lock_guard moving(linesMu_);
        r = file_.rewrite(*lines);
        if (r) placed(0, *lines, 0);
    } else {
        r = file_.append(*lines);
    }
    if (!r) {
        held_ = holdFresh ? unsaved_ : unsaved_ - fresh;
        if (held_ == 0) return r;
        try {
            if (onHeld_) onHeld_();
        } catch (...) {  // the failure is returned all the same
        }
        return r;
    }
    if (!whole) {
        if (first > 0 && lines->lastLineEnd.end > 0 && entries_[first - 1].at.end + 1 == lines->lastLineEnd.end) {
            entries_[first - 1].at = lines->lastLineEnd;  // its line feed is written now
        }
        placed(first, *lines, first);
    }
    savedAll(unsaved_ - fresh);
    return {};
}

void Queue::placed(std::size_t first, const Lines& lines, std::size_t base) noexcept {
    for (std::size_t i = first; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        const bool wasOnDisk = i < entries_.size() - unsaved_;
        e.span = lines.spans[i - base];
        e.at = lines.ends[i - base];
        if (!e.item || wasOnDisk) continue;
        // Kept while there is room: the live ones go out at once.
        const std::size_t bytes = e.item->XML.size();
        if (keptBytes_ + bytes <= options_.KeepInMemory) {
            keptBytes_ += bytes;
        } else {
            std::lock_guard lock(mu);
            e.item.reset();
        }
    }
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
    for (std::size_t i = from; i < entries_.size(); ++i) out.push_back(entries_[i].item.get());
    return out;
}

Result<void> Queue::each(std::size_t from, std::size_t to, const Visit& visit) const {
    // Bounds what a read holds at once.
    constexpr std::uint64_t blockBytes = std::uint64_t{1} << 22;
    for (std::size_t i = from; i < to;) {
        if (entries_[i].item) {
            visit(entries_[i], entries_[i].item.get(), {});
            ++i;
            continue;
        }
        const std::uint64_t begin = entries_[i].span.begin;
        std::uint64_t end = entries_[i].span.end();
        std::size_t j = i + 1;
        for (; j < to; ++j) {
            const Entry& e = entries_[j];
            if (e.item) continue;
            if (e.span.end() - begin > blockBytes) break;
            end = e.span.end();
        }
        const auto bytes = file_.read(begin, end);
        if (!bytes) return std::unexpected(bytes.error());
        for (; i < j; ++i) {
            const Entry& e = entries_[i];
            if (e.item) {
                visit(e, e.item.get(), {});
                continue;
            }
            const auto line = std::string_view(*bytes).substr(e.span.begin - begin, e.span.length);
            if (line.size() != e.span.length || LineCheck(line) != e.span.check) {
                return Fail(
                    PathText(file_.path()) +
                    " mudou fora do agente: nada mais é enviado até que o agente seja reiniciado e a leia de novo");
            }
            visit(e, nullptr, line);
        }
    }
    return {};
}

Result<Lines> Queue::linesFrom(std::size_t from) const {
    Lines out;
    out.ends.reserve(entries_.size() - from);
    out.spans.reserve(entries_.size() - from);
    auto r = each(from, entries_.size(), [&out](const Entry&, const Item* item, std::string_view line) {
        if (item) {
            QueueFile::addItem(out, *item);
        } else {
            QueueFile::addLine(out, line);
        }
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

bool Queue::onDiskOnly(std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
        if (!entries_[i].item) return true;
    }
    return false;
}

Result<std::vector<Item>> Queue::Peek(std::size_t n) const {
    std::vector<Item> out;
    bool undecoded = false;
    const auto copy = [&out, &undecoded](const Entry& e, const Item* item, std::string_view line) {
        if (undecoded) return;
        if (item) {
            out.push_back(*item);
        } else if (auto read = DecodeItem(line)) {
            out.push_back(std::move(*read));
        } else {  // checked, so written by someone else just so
            undecoded = true;
            return;
        }
        out.back().Seq = e.seq;
    };
    {
        std::lock_guard lock(mu);
        n = std::min(n, entries_.size() - hidden_);
        out.reserve(n);
        if (!onDiskOnly(n)) {
            for (std::size_t i = 0; i < n; ++i) copy(entries_[i], entries_[i].item.get(), {});
            return out;
        }
    }
    std::lock_guard lines(linesMu_);
    std::lock_guard lock(mu);
    n = std::min(n, entries_.size() - hidden_);
    out.clear();
    auto r = each(0, n, copy);
    if (undecoded) return Fail("não foi possível ler um contato da fila");
    if (!r && out.empty()) return std::unexpected(Error::Wrap("não foi possível ler a fila de contatos: ", r.error()));
    return out;
}

void Queue::EachItem(const std::function<void(const Item&)>& visit) const {
    std::lock_guard lines(linesMu_);
    std::lock_guard lock(mu);
    // Up to a line that cannot be read: what is left out is at worst
    // recovered again, never lost.
    (void)each(0, entries_.size() - hidden_, [&visit](const Entry& e, const Item* item, std::string_view line) {
        if (item) {
            visit(*item);
        } else if (const auto read = DecodeItem(line)) {
            visit(*read);
        }
        (void)e;
    });
}

Result<void> Queue::Drop(const Item& last) {
    // entries_ changes only under fileMu_: it is read here without mu.
    std::lock_guard fileLock(fileMu_);
    (void)loadOnce();
    const auto dropped = std::upper_bound(entries_.begin(), entries_.end(), last.Seq,
                                          [](std::uint64_t seq, const Entry& e) { return seq < e.seq; });
    const auto n = static_cast<std::size_t>(dropped - entries_.begin());
    if (n == 0) return {};
    std::size_t keptDropped = 0;
    for (std::size_t i = 0; i < n && i < entries_.size() - unsaved_; ++i) {
        if (entries_[i].item) keptDropped += entries_[i].item->XML.size();
    }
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
        keptBytes_ -= keptDropped;
        if (!heldSent || !onHeldSent_) return;
        try {
            onHeldSent_();
        } catch (...) {  // they are gone from the queue whether or not that could be told
        }
    };

    // Only the held ones are in it: nothing can be written.
    if (state_ != State::Read) {
        forget();
        return {};
    }

    // Everything that allocates comes first, so running out of memory
    // changes nothing.
    const std::string checkpoint = named ? file_.checkpointText(upTo) : std::string();
    if (named && heldLeft == 0 && file_.worthNaming(upTo)) {
        auto r = file_.nameAccepted(checkpoint);
        forget();
        return r;
    }

    // Rewrite the file with what is left, held items included: the lines
    // on disk as they are there.
    const Result<Lines> lines = linesFrom(n);
    Result<void> failed = Fail("não foi possível gravar a fila de contatos");
    // Named first: if the rewrite fails the old file is read from there on,
    // and a crash before the checkpoint is removed leaves it naming more
    // than the new file holds, so it cannot fit.
    if (named) (void)file_.nameAccepted(checkpoint);
    std::lock_guard moving(linesMu_);
    Result<void> r;
    if (!lines) {
        r = std::unexpected(lines.error());
    } else {
        try {
            r = file_.rewrite(*lines);
        } catch (...) {  // out of memory telling why it failed; the checkpoint above stands
            r = std::move(failed);
        }
    }
    forget();
    if (!r) return r;
    placed(0, *lines, 0);
    savedAll(heldLeft);
    return {};
}

}  // namespace tessaly
