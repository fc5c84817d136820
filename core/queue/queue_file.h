#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "queue/item.h"

namespace tessaly {

// Where an item's line ends in queue.jsonl, and the hash of the file up to
// there: what a checkpoint after that item names.
struct LineEnd {
    std::uint64_t end = 0;
    std::uint64_t hash = 0;
};

// Where an item's text lies in queue.jsonl: the line without its line
// feed (or CR), and a check of those bytes, so a line that moved or changed
// under the queue is never taken for the item.
struct LineSpan {
    std::uint64_t begin = 0;
    std::uint32_t length = 0;
    std::uint32_t check = 0;

    [[nodiscard]] std::uint64_t end() const noexcept { return begin + length; }
};

// The check a LineSpan keeps of a line's bytes.
[[nodiscard]] std::uint32_t LineCheck(std::string_view line) noexcept;

// Lines made ready for the file, with where each item's line will end.
// Made before anything changes, so running out of memory changes nothing.
struct Lines {
    std::string text;
    std::vector<LineEnd> ends;
    std::vector<LineSpan> spans;
    // When the file's last line lacks its line feed, text begins with it:
    // where that line then ends. Zero otherwise.
    LineEnd lastLineEnd;
};

// queue.jsonl and queue.checkpoint.
//
// Accepted batches are not cut from queue.jsonl one by one, which would
// rewrite the rest of a long backlog for every batch: the checkpoint names
// how many bytes at the start of queue.jsonl are accepted (with a hash of
// them, so it is trusted only for the file it was written for), and
// queue.jsonl is rewritten without them only once they outweigh the rest,
// or when little is left. Every byte is so rewritten a bounded number of
// times, and after a crash at most the batch in flight is sent again. Every
// write is forced to disk before it counts.
//
// Not thread-safe: its owner serialises the calls.
class QueueFile {
public:
    // A rest under rewriteBelow bytes is rewritten at once.
    explicit QueueFile(const std::filesystem::path& dir, std::uint64_t rewriteBelow);

    // Reads queue.jsonl, skipping lines that do not decode and the part an
    // intact checkpoint names as accepted. False when there is no file; an
    // error when it exists but cannot be read. When a checkpoint turns out
    // not to fit, forget() is called and the items come again from the top.
    [[nodiscard]] Result<bool> load(const std::function<void(const Item&, LineSpan, LineEnd)>& onItem,
                                    const std::function<void()>& forget);

    [[nodiscard]] Lines linesToAppend(const std::vector<const Item*>& items) const;
    // On failure the file may end anywhere: it is no longer laid out.
    [[nodiscard]] Result<void> append(const Lines& lines);

    // Whether the file can be opened and read, as load will; a missing one
    // can.
    [[nodiscard]] Result<void> readable() const;
    // The bytes of the file from `from` to `to`, as they are now.
    [[nodiscard]] Result<std::string> read(std::uint64_t from, std::uint64_t to) const;

    // For a whole new file: each line added in order, an item's encoded or
    // one already in the file as it stands there.
    static void addLine(Lines& lines, std::string_view line);
    static void addItem(Lines& lines, const Item& item);
    // Replaces the whole file, atomically; the checkpoint goes.
    [[nodiscard]] Result<void> rewrite(const Lines& lines);

    // The checkpoint naming the file up to `upTo` as accepted: what the
    // next start skips, if the file is then still the same.
    [[nodiscard]] static std::string checkpointText(LineEnd upTo);
    // Puts it in place, atomically.
    [[nodiscard]] Result<void> nameAccepted(const std::string& text);
    // Whether dropping up to `upTo` is best just named: the accepted part
    // is still smaller than a rest worth keeping.
    [[nodiscard]] bool worthNaming(LineEnd upTo) const;

    // The file's lines are where the queue's entries say they are.
    [[nodiscard]] bool laidOut() const noexcept { return laidOut_; }

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] const std::filesystem::path& checkpointPath() const noexcept { return checkpoint_; }

private:
    std::filesystem::path path_;
    std::filesystem::path tmp_;  // paths made once: a write then allocates nothing
    std::filesystem::path checkpoint_;
    std::filesystem::path checkpointTmp_;
    std::uint64_t size_ = 0;
    std::uint64_t hash_;
    std::uint64_t rewriteBelow_;
    // False after a write of unknown outcome: the next write is a rewrite.
    bool laidOut_ = true;
    // The file does not end in a line feed (cut by a crash or a failed
    // append); the next append starts with one.
    bool needsLineFeed_ = false;
};

}  // namespace tessaly
