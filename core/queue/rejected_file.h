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
#include "queue/item.h"

namespace tessaly {

// A contact the server refused on its own, as kept in rejected.jsonl.
struct RejectedItem {
    Item Message;
    TimePoint RejectedAt;
    int Status = 0;      // the HTTP status of the refusal
    std::string Detail;  // the server's explanation

    bool operator==(const RejectedItem&) const = default;
};

// What rejected.jsonl holds: its contacts, oldest first, and the lines that
// do not decode as one. A last line cut short by a crash is neither.
struct RejectedContents {
    std::vector<RejectedItem> Items;
    std::vector<std::string> OtherLines;
    bool EndsMidLine = false;  // the file does not end in a line feed
};

// Reads path; a missing file holds nothing. Any other failure is an error,
// never an empty file.
[[nodiscard]] Result<RejectedContents> ReadRejected(const std::filesystem::path& path);

// One line of rejected.jsonl, without its line feed: the queue line's
// members, then rejected_at, status and detail.
[[nodiscard]] std::string EncodeRejected(const RejectedItem& rejected);

// The contacts the server refused on their own, set aside in
// rejected.jsonl in the data folder until the operator puts them back.
// Nothing here sends them. Thread-safe.
//
// A contact is in this file or in the queue, and in both only for the
// moment between writing it to one and taking it out of the other. So a
// write here whose outcome is unknown, or a put-back whose cut of this file
// failed, leaves lines that do not count: they are not read as contacts,
// and the next write of the file, which rewrites it whole, leaves them out.
// Only a restart forgets which lines those are.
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
    // Adds the contacts in one write, forced to disk before it returns: an
    // append, or a rewrite while the file holds lines that do not count.
    // When it fails they are not in the file, whatever part of them the
    // disk took.
    [[nodiscard]] Result<void> Append(const std::vector<RejectedItem>& rejected);
    // Reads the file and hands every contact in it to putBack, oldest first,
    // which either takes them all or none. Once it has, they leave the file;
    // if cutting them out of it fails they no longer count all the same (see
    // CutError), and the cut is tried again by every later write and Tidy.
    // Lines that do not decode stay. Returns how many were handed over (0:
    // none, and putBack was not called).
    [[nodiscard]] Result<std::size_t> TakeBack(const std::function<Result<void>(std::vector<Item>)>& putBack);
    // Rewrites the file without the lines that do not count, if it has any.
    [[nodiscard]] Result<void> Tidy();
    // Whether the file holds lines that do not count.
    [[nodiscard]] bool Untidy() const;
    // Why the last put-back could not cut its contacts out of the file;
    // empty once they are out.
    [[nodiscard]] std::string CutError() const;

    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return path_; }

private:
    struct Snapshot;
    [[nodiscard]] Result<Snapshot> readLocked();
    [[nodiscard]] Result<void> rewriteLocked(const std::string& text);
    [[nodiscard]] Result<void> tidyLocked();

    mutable std::mutex mu;
    std::filesystem::path path_;
    std::optional<std::size_t> count_;
    std::string readError_;
    // The file may end mid-line (never read, or a write of unknown outcome):
    // the next append starts with a line feed, so no line is glued to a
    // torn one.
    bool needsLineFeed_ = true;
    // Lines that do not count, as written: those of an append whose outcome
    // is unknown (the contacts are still queued), and those of contacts put
    // back whose cut failed (they are queued again). Each stands for one
    // line of the file.
    std::vector<std::string> void_;
    std::string cutError_;
};

}  // namespace tessaly
