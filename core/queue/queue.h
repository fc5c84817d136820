#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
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

// Store-and-forward buffer, in memory and as queue.jsonl, oldest first.
class Queue {
public:
    explicit Queue(std::filesystem::path path) : path_(std::move(path)) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    [[nodiscard]] std::size_t Len() const;
    // The item stays in memory even when the file cannot be written.
    [[nodiscard]] Result<void> Push(std::string xml, TimePoint receivedAt);
    [[nodiscard]] std::vector<Item> Peek(std::size_t n) const;
    [[nodiscard]] Result<void> Drop(std::size_t n);

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    friend Result<std::unique_ptr<Queue>> OpenQueue(const std::filesystem::path& dir);

    mutable std::mutex mu;
    // Read without mu, so a status update never waits behind a rewrite.
    std::atomic<std::size_t> size_{0};
    std::vector<Item> items_;
    // items_ encoded, kept so a rewrite does not encode the whole queue again.
    std::vector<std::string> lines_;
    std::filesystem::path path_;
    // The file does not end in a line feed (cut by a crash or a failed
    // append); the next append starts a new line first.
    bool needsLineFeed_ = false;
};

// Loads dir/queue.jsonl, skipping lines that do not decode. Fails only when
// dir cannot be created.
[[nodiscard]] Result<std::unique_ptr<Queue>> OpenQueue(const std::filesystem::path& dir);

// One line of queue.jsonl, without its line feed.
[[nodiscard]] std::string encodeItem(const Item& item);

}  // namespace tessaly
