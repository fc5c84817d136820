#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_text.h"
#include "queue/item.h"
#include "queue/queue_file.h"

namespace tessaly {

struct QueueOptions {
    // An unreadable queue.jsonl is tried this many times, ReadRetryEvery
    // apart, before the start fails: a scanner's or a backup's hold on it
    // passes in a moment.
    int ReadAttempts = 20;
    std::chrono::milliseconds ReadRetryEvery{100};
    // Makes the waits between attempts; empty: sleeps.
    std::function<void(std::chrono::milliseconds)> Wait;
    // After an accepted upload, a rest of queue.jsonl this small (a few
    // dozen contacts) is rewritten at once: cheap, and the file then holds
    // just what is pending, as older versions expect. A larger rest stays,
    // with the accepted part named in queue.checkpoint.
    std::uint64_t RewriteBelow = 64 * 1024;
    // The texts of contacts queued while running are kept in memory up to
    // this many bytes, so the live ones go out without a read; the rest,
    // and the backlog found at the start, are read from queue.jsonl when
    // they are sent.
    std::size_t KeepInMemory = std::size_t{4} << 20;
};

// Store-and-forward buffer in queue.jsonl, oldest first. Memory keeps
// where each item's line is, and the texts of those not on disk and of a
// few recent ones; the others are read from the file when peeked, each
// line checked against what was written, so a line changed or gone under
// the queue is never sent for another item or skipped: the peek fails and
// the item stays.
//
// Items whose line could not be written are held: kept in memory, counted
// by Held, and written ahead of anything newer by the next write that
// succeeds (SaveHeld, a push or a drop), so the file's order is the
// queue's.
//
// Every operation gives the strong guarantee in memory: when it throws (out
// of memory), the items are as they were, and whatever a write had begun is
// put right by the next one. An operation that fails with an error leaves
// memory right and the files in a state from which nothing pending is lost:
// items not written are held, and an accepted part not yet cut is at worst
// sent again after a restart.
class Queue {
public:
    // Unread until Load or the first write.
    explicit Queue(const std::filesystem::path& dir, QueueOptions options = {});
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Reads dir/queue.jsonl, skipping lines that do not decode and the part
    // an intact checkpoint names as accepted; returns how many items it
    // held. The first write reads it too if nothing has, so what is
    // written goes behind it. Fails when queue.jsonl exists but cannot be
    // read: only a missing file is an empty queue. Nothing is written to
    // the file then: what is pushed is held, and each write tries the read
    // once more. Read once: a later call returns the count it found.
    [[nodiscard]] Result<std::size_t> Load();
    // Whether Load can begin: queue.jsonl missing, or opened and read, tried
    // as Load tries it. For a start that should fail before anything opens.
    [[nodiscard]] Result<void> Readable() const;

    [[nodiscard]] std::size_t Len() const noexcept { return size_.load(); }
    // How many items are held in memory only, their write having failed.
    [[nodiscard]] std::size_t Held() const noexcept { return held_.load(); }

    // The item stays in memory (held) when the file cannot be written.
    [[nodiscard]] Result<void> Push(std::string xml, TimePoint receivedAt);
    // Appends items in order with one write and one flush to disk, after
    // any held ones. inMemory, if given, is called once they can be peeked,
    // before that write: an upload may go out meanwhile, and a drop waits
    // for the write. stored, if given, is called with the write's outcome
    // under the file lock, before that drop can follow, so what it reports
    // comes first; it must not write to the queue.
    [[nodiscard]] Result<void> PushAll(std::vector<Item> items, const std::function<void()>& inMemory = {},
                                       const std::function<void(const Result<void>&)>& stored = {});
    // Appends items after any held ones, all or nothing, for contacts that
    // live in another file until they are here: Peek and Len see them only
    // once they are on disk, and when the write fails they are not queued
    // (held items stay held), so the caller can leave them where they were.
    [[nodiscard]] Result<void> PutBack(std::vector<Item> items);
    // Copies of the n oldest items, each with its Seq. When a line cannot
    // be read, the items before it; throws std::runtime_error when that is
    // the first (the file unreadable or changed under the queue).
    // Fails when the oldest of them cannot be read back from queue.jsonl
    // (changed or gone under the queue): nothing is lost, and the next
    // Peek tries again.
    [[nodiscard]] Result<std::vector<Item>> Peek(std::size_t n) const;
    // Hands each item Peek would copy to visit, oldest first, up to a line
    // that cannot be read; writers wait meanwhile, so visit must be quick
    // and must not call the queue.
    void EachItem(const std::function<void(const Item&)>& visit) const;
    // Removes the items from the oldest through `last` (by its Seq). Items
    // queued since a Peek, or put back in between, are never removed.
    [[nodiscard]] Result<void> Drop(const Item& last);
    // Writes the held items; no error when there are none.
    [[nodiscard]] Result<void> SaveHeld();

    // Called, under the queue's file lock, whenever held items reach the
    // disk, with their count. It must not write to the queue. Set it before
    // the queue is shared.
    void OnHeldSaved(std::function<void(std::size_t)> saved) { onHeldSaved_ = std::move(saved); }
    // The same, whenever a write fails and leaves items held.
    void OnHeld(std::function<void()> held) { onHeld_ = std::move(held); }
    // The same, when a drop takes the last held items out unwritten: the
    // server has them.
    void OnHeldSent(std::function<void()> sent) { onHeldSent_ = std::move(sent); }

    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return file_.path(); }
    [[nodiscard]] const std::filesystem::path& CheckpointPath() const noexcept { return file_.checkpointPath(); }

private:
    enum class State { Unread, Read, Unreadable };

    struct Entry {
        std::uint64_t seq = 0;
        LineSpan span;  // meaningful for items on disk only, as is at
        LineEnd at;
        // The text, while it is not on disk, or kept while there is room.
        std::unique_ptr<Item> item;
    };
    using Visit = std::function<void(const Entry&, const Item* inMemory, std::string_view line)>;

    // Tries `attempt` up to `attempts` times, ReadRetryEvery apart; then
    // fails with the queue's words.
    template <class T, class Attempt>
    [[nodiscard]] Result<T> retried(int attempts, const Attempt& attempt) const;
    // Load's work, once; under fileMu_.
    [[nodiscard]] Result<std::size_t> loadOnce();
    // Writes the items not on disk (the last unsaved_ entries, `fresh` of
    // them just pushed), calling beforeWrite first; under fileMu_. When the
    // write fails, the fresh ones are held too unless holdFresh is false.
    [[nodiscard]] Result<void> store(std::size_t fresh, const std::function<void()>& beforeWrite,
                                     bool holdFresh = true);
    // Adds items at the end under fileMu_, numbered; the last `hidden` of
    // entries_ stay out of Peek until the caller says otherwise.
    void append(std::vector<Item>& items, bool hidden);
    // Takes the last n entries, not on disk, back out of memory.
    void takeLast(std::size_t n) noexcept;
    // Nothing is held any more; `earlier` items held before are on disk.
    void savedAll(std::size_t earlier) noexcept;
    // The entries from `first` on are where lines say, in a file that
    // starts at `base` of them; their texts stay only while there is room.
    void placed(std::size_t first, const Lines& lines, std::size_t base) noexcept;
    [[nodiscard]] std::vector<const Item*> items(std::size_t from) const;
    // Visits entries [from, to) in order, with the text of those in memory
    // or the line of the others, read from the file in blocks and checked;
    // stops at the first that cannot be read. Under mu or fileMu_.
    [[nodiscard]] Result<void> each(std::size_t from, std::size_t to, const Visit& visit) const;
    // A whole new file with the entries from `from` on.
    [[nodiscard]] Result<Lines> linesFrom(std::size_t from) const;
    // Whether any of the first n entries is only on disk.
    [[nodiscard]] bool onDiskOnly(std::size_t n) const;

    QueueOptions options_;
    // fileMu_ serialises the work on the files and every change to
    // entries_; mu guards entries_ against readers while one is made, and
    // is held only for that. linesMu_ keeps the lines where entries_ says
    // while a reader reads them: a rewrite holds it until entries_ says
    // where they went. Taken in that order.
    std::mutex fileMu_;
    mutable std::mutex linesMu_;
    mutable std::mutex mu;
    std::deque<Entry> entries_;
    // Read without a lock, so a status update never waits behind a write.
    std::atomic<std::size_t> size_{0};
    std::atomic<std::size_t> held_{0};
    // The rest is under fileMu_.
    State state_ = State::Unread;
    std::size_t loaded_ = 0;
    std::string unreadable_;  // why, when it is
    QueueFile file_;
    // Above any backlog's numbers, which Load gives from 1.
    std::uint64_t nextSeq_ = std::uint64_t{1} << 62;
    std::size_t keptBytes_ = 0;  // texts kept of items on disk
    // The last unsaved_ entries are not on disk (held, or being written).
    std::size_t unsaved_ = 0;
    // The last hidden_ entries are being put back: not seen until written.
    // Under mu.
    std::size_t hidden_ = 0;
    std::function<void(std::size_t)> onHeldSaved_;
    std::function<void()> onHeld_;
    std::function<void()> onHeldSent_;
};

// Makes dir if missing and loads its queue (see Load); fails when dir
// cannot be made or the queue cannot be read.
[[nodiscard]] Result<std::unique_ptr<Queue>> OpenQueue(const std::filesystem::path& dir,
                                                       const QueueOptions& options = {});

}  // namespace tessaly
