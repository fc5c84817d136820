#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time_text.h"
#include "queue/queue.h"

namespace tessaly {

// A contact the server refused on its own, as kept in rejected.jsonl.
struct RejectedItem {
    Item item;
    TimePoint rejectedAt;
    int status = 0;      // the HTTP status of the refusal
    std::string detail;  // the server's explanation

    bool operator==(const RejectedItem&) const = default;
};

// What rejected.jsonl holds: its contacts, oldest first, and the lines that
// do not decode as one. A last line cut short by a crash is neither.
struct RejectedContents {
    std::vector<RejectedItem> items;
    std::vector<std::string> otherLines;
    bool endsMidLine = false;  // the file does not end in a line feed
};

// Reads path; a missing file holds nothing. Any other failure is an error,
// never an empty file.
[[nodiscard]] Result<RejectedContents> ReadRejected(const std::filesystem::path& path);

// One line of rejected.jsonl, without its line feed: the queue line's
// members, then rejected_at, status and detail.
[[nodiscard]] std::string encodeRejected(const RejectedItem& rejected);

// The contacts the server refused on their own, set aside in
// rejected.jsonl in the data folder until the operator puts them back.
// Nothing here sends them. Thread-safe.
class RejectedFile {
public:
    // Reads the file to count what it holds; an unreadable one leaves the
    // count unknown (see Count).
    explicit RejectedFile(std::filesystem::path path);
    RejectedFile(const RejectedFile&) = delete;
    RejectedFile& operator=(const RejectedFile&) = delete;

    // How many contacts the file holds; nullopt while it could not be read.
    [[nodiscard]] std::optional<std::size_t> Count() const;
    // The reason the last reading failed; empty when it did not.
    [[nodiscard]] std::string ReadError() const;
    // Reads the file again to learn the count.
    [[nodiscard]] Result<std::size_t> Recount();
    // Appends the contacts in one write, forced to disk before it returns.
    [[nodiscard]] Result<void> Append(const std::vector<RejectedItem>& rejected);
    // Reads the file and hands every contact in it to putBack, oldest first;
    // once putBack has them on disk, takes them out of the file. Lines that
    // do not decode stay. Returns how many were handed over (0: none, and
    // putBack was not called).
    [[nodiscard]] Result<std::size_t> TakeBack(const std::function<Result<void>(std::vector<Item>)>& putBack);

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    Result<RejectedContents> readLocked();

    mutable std::mutex mu;
    std::filesystem::path path_;
    std::optional<std::size_t> count_;
    std::string readError_;
    // The file may end mid-line (never read, or a write of unknown outcome):
    // the next append starts with a line feed, so no line is glued to a
    // torn one.
    bool needsLineFeed_ = true;
};

}  // namespace tessaly
