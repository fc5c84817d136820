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
#include <vector>

#include "base/error.h"
#include "base/time_text.h"

namespace tessaly {

// One queued message.
struct Item {
    std::string XML;  // the datagram's text exactly as received
    TimePoint ReceivedAt;

    bool operator==(const Item&) const = default;
};

struct QueueOptions {
    // An unreadable queue.jsonl is tried this many times, readRetryEvery
    // apart, before the start fails: a scanner's or a backup's hold on it
    // passes in a moment.
    int readAttempts = 20;
    std::chrono::milliseconds readRetryEvery{100};
    // Makes the waits between attempts; empty: sleeps.
    std::function<void(std::chrono::milliseconds)> wait;
};

// Store-and-forward buffer, in memory and as queue.jsonl, oldest first.
//
// Accepted batches are not cut from queue.jsonl one by one, which would
// rewrite the rest of a long backlog for every batch: a small checkpoint
// file names how many bytes at the start of queue.jsonl are accepted (with
// a hash of them, so it is trusted only for the file it was written for),
// and queue.jsonl is rewritten without them only once they outweigh the
// rest, or when little is left. Every byte is so rewritten a bounded
// number of times, and after a crash at most the batch in flight is sent
// again. Every write is forced to disk before it counts.
//
// Every operation gives the strong guarantee: when it throws (out of
// memory), the items are as they were.
class Queue {
public:
    explicit Queue(std::filesystem::path path);
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    [[nodiscard]] std::size_t Len() const;
    // The item stays in memory even when the file cannot be written.
    [[nodiscard]] Result<void> Push(std::string xml, TimePoint receivedAt);
    // Appends items in order with one write and one flush to disk.
    // inMemory, if given, is called once they can be peeked, before that
    // write: an upload may go out meanwhile, and a drop waits for the write.
    [[nodiscard]] Result<void> PushAll(std::vector<Item> items, const std::function<void()>& inMemory = {});
    [[nodiscard]] std::vector<Item> Peek(std::size_t n) const;
    [[nodiscard]] Result<void> Drop(std::size_t n);

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path checkpointPath() const;

private:
    friend Result<std::unique_ptr<Queue>> OpenQueue(const std::filesystem::path& dir, const QueueOptions& options);
    friend class QueueLoader;

    struct Entry {
        Item item;
        // Where the item's line ends in queue.jsonl, and the hash of the
        // file up to there; what a checkpoint after it names.
        std::uint64_t end = 0;
        std::uint64_t hashAtEnd = 0;
    };

    [[nodiscard]] Result<void> compact(std::size_t n, std::vector<Entry>& relaid, std::string& text);

    // fileMu_ serialises the work on the files and every change to
    // entries_; mu guards entries_ against readers while one is made, and
    // is held only for that. fileMu_ is taken first.
    std::mutex fileMu_;
    mutable std::mutex mu;
    // Read without a lock, so a status update never waits behind a rewrite.
    std::atomic<std::size_t> size_{0};
    std::deque<Entry> entries_;
    std::filesystem::path path_;
    // The rest is the files' state, under fileMu_.
    std::uint64_t fileSize_ = 0;
    std::uint64_t fileHash_;
    // Bytes at the start of the file already accepted by the server.
    std::uint64_t accepted_ = 0;
    // False after a write of unknown outcome: the file's layout no longer
    // matches entries_, and the next Drop rewrites it from memory.
    bool laidOut_ = true;
    // The file does not end in a line feed (cut by a crash or a failed
    // append); the next append starts a new line first.
    bool needsLineFeed_ = false;
};

// Loads dir/queue.jsonl, skipping lines that do not decode and the part an
// intact checkpoint names as accepted. Fails when dir cannot be created and
// when queue.jsonl exists but cannot be read: only a missing file is an
// empty queue.
[[nodiscard]] Result<std::unique_ptr<Queue>> OpenQueue(const std::filesystem::path& dir,
                                                       const QueueOptions& options = {});

// One line of queue.jsonl, without its line feed.
[[nodiscard]] std::string encodeItem(const Item& item);

}  // namespace tessaly
