#include "queue/rejected_file.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/json_text.h"

namespace tessaly {
namespace {

std::optional<RejectedItem> decodeRejected(std::string_view line) {
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    RejectedItem r;
    const auto xml = doc.find("xml");
    if (xml == doc.end() || !xml->is_string()) return std::nullopt;
    r.Message.XML = xml->get<std::string>();
    if (r.Message.XML.empty()) return std::nullopt;
    const auto timeOf = [&](const char* key, TimePoint& out) {
        const auto it = doc.find(key);
        if (it == doc.end()) return true;
        if (!it->is_string()) return false;
        const auto t = ParseTime(it->get_ref<const std::string&>());
        if (t) out = *t;
        return t.has_value();
    };
    // What is put back is the contact: its text and time must be whole.
    if (!timeOf("received_at", r.Message.ReceivedAt)) return std::nullopt;
    (void)timeOf("rejected_at", r.RejectedAt);
    if (const auto it = doc.find("status"); it != doc.end() && it->is_number_integer()) {
        r.Status = it->get<int>();
    }
    if (const auto it = doc.find("detail"); it != doc.end() && it->is_string()) r.Detail = it->get<std::string>();
    return r;
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Calls onLine(line, whole) for each line of text, without its line feed
// and a carriage return before it; whole is false for a last line without
// a line feed.
template <class OnLine>
void forEachLine(std::string_view text, OnLine onLine) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const bool whole = nl != std::string_view::npos;
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(whole ? nl + 1 : text.size());
        if (line.ends_with('\r')) line.remove_suffix(1);
        onLine(line, whole);
    }
}

Result<std::string> readText(const std::filesystem::path& path) {
    std::string text;
    const auto found = ReadFileChunks(path, [&](std::string_view chunk) { text.append(chunk); });
    if (!found) return std::unexpected(found.error());
    return text;
}

}  // namespace

std::string EncodeRejected(const RejectedItem& rejected) {
    std::string line = EncodeItem(rejected.Message);
    line.pop_back();  // the closing brace
    line += R"(,"rejected_at":")";
    line += FormatTimeNano(rejected.RejectedAt);
    line += R"(","status":)";
    line += std::to_string(rejected.Status);
    line += R"(,"detail":)";
    line += EncodeJSON(nlohmann::ordered_json(SanitizeUTF8(rejected.Detail)));
    line += '}';
    return line;
}

Result<RejectedContents> ReadRejected(const std::filesystem::path& path) {
    const auto text = readText(path);
    if (!text) return std::unexpected(text.error());
    RejectedContents out;
    out.EndsMidLine = !text->empty() && text->back() != '\n';
    forEachLine(*text, [&](std::string_view line, bool whole) {
        if (auto r = decodeRejected(line)) {
            out.Items.push_back(std::move(*r));
        } else if (whole && !blank(line)) {
            out.OtherLines.emplace_back(line);
        }
    });
    return out;
}

// The file as it counts.
struct RejectedFile::Snapshot {
    std::vector<RejectedItem> items;  // oldest first
    std::vector<std::string> lines;   // theirs, as written
    std::string others;               // the other whole lines, each with its line feed
    std::string counted;              // every line that counts, in order: what a rewrite keeps
};

RejectedFile::RejectedFile(std::filesystem::path path) : path_(std::move(path)) {
    (void)Recount();
}

std::optional<std::size_t> RejectedFile::Count() const {
    std::lock_guard lock(mu);
    return count_;
}

std::string RejectedFile::ReadError() const {
    std::lock_guard lock(mu);
    return readError_;
}

bool RejectedFile::Untidy() const {
    std::lock_guard lock(mu);
    return !void_.empty();
}

std::string RejectedFile::CutError() const {
    std::lock_guard lock(mu);
    return cutError_;
}

Result<RejectedFile::Snapshot> RejectedFile::readLocked() {
    const auto text = readText(path_);
    if (!text) {
        count_.reset();
        readError_ = text.error().Text();
        return std::unexpected(text.error());
    }
    Snapshot snap;
    std::vector<std::string_view> skip(void_.begin(), void_.end());
    forEachLine(*text, [&](std::string_view line, bool whole) {
        if (const auto it = std::ranges::find(skip, line); it != skip.end()) {
            skip.erase(it);
            return;
        }
        if (auto r = decodeRejected(line)) {
            snap.items.push_back(std::move(*r));
            snap.lines.emplace_back(line);
        } else if (whole && !blank(line)) {
            snap.others += line;
            snap.others += '\n';
        } else {
            return;  // a blank line, or one cut short by a crash
        }
        snap.counted += line;
        snap.counted += '\n';
    });
    count_ = snap.items.size();
    readError_.clear();
    needsLineFeed_ = !text->empty() && text->back() != '\n';
    return snap;
}

Result<void> RejectedFile::rewriteLocked(const std::string& text) {
    if (text.empty()) return RemoveFile(path_);
    return ReplacePrivateFile(path_, std::filesystem::path(path_).concat(".tmp"), text);
}

Result<void> RejectedFile::tidyLocked() {
    if (void_.empty()) return {};
    auto snap = readLocked();
    if (!snap) return std::unexpected(snap.error());
    if (auto r = rewriteLocked(snap->counted); !r) return r;
    void_.clear();
    cutError_.clear();
    needsLineFeed_ = false;
    return {};
}

Result<void> RejectedFile::Tidy() {
    std::lock_guard lock(mu);
    return tidyLocked();
}

Result<std::size_t> RejectedFile::Recount() {
    std::lock_guard lock(mu);
    auto snap = readLocked();
    if (!snap) return std::unexpected(snap.error());
    return snap->items.size();
}

Result<void> RejectedFile::Append(const std::vector<RejectedItem>& rejected) {
    if (rejected.empty()) return {};
    std::vector<std::string> lines;
    std::string text;
    for (const auto& r : rejected) {
        lines.push_back(EncodeRejected(r));
        text += lines.back();
        text += '\n';
    }
    std::lock_guard lock(mu);
    void_.reserve(void_.size() + lines.size());
    if (!void_.empty()) {
        // Through a new file, without the lines that do not count: an
        // append would leave a failed write's copy of these in front.
        auto snap = readLocked();
        if (!snap) return std::unexpected(snap.error());
        const auto kept = snap->items.size();
        if (auto r = rewriteLocked(snap->counted + text); !r) {
            std::ranges::move(lines, std::back_inserter(void_));  // replaced or not, unknown
            count_ = kept;
            return r;
        }
        void_.clear();
        cutError_.clear();
        needsLineFeed_ = false;
        count_ = kept + rejected.size();
        return {};
    }
    if (needsLineFeed_) text.insert(text.begin(), '\n');
    if (auto r = AppendPrivateFile(path_, text); !r) {
        // Any part of it may be on disk; it does not count, and goes at
        // the next write.
        needsLineFeed_ = true;
        std::ranges::move(lines, std::back_inserter(void_));
        return r;
    }
    needsLineFeed_ = false;
    if (count_) {
        *count_ += rejected.size();
    } else {
        (void)readLocked();
    }
    return {};
}

Result<std::size_t> RejectedFile::TakeBack(const std::function<Result<void>(std::vector<Item>)>& putBack) {
    std::lock_guard lock(mu);
    (void)tidyLocked();  // a cut that failed before: tried again
    // Read afresh, never from what an earlier reading left: the file is
    // rewritten below, and must lose nothing it holds.
    auto snap = readLocked();
    if (!snap) return std::unexpected(snap.error());
    const std::size_t n = snap->items.size();
    if (n == 0) return 0;
    std::vector<Item> items;
    items.reserve(n);
    for (const auto& r : snap->items) items.push_back(r.Message);
    // Nothing below may fail once they are queued, until the cut.
    void_.reserve(void_.size() + n);

    // In the queue on disk first: a crash between the two leaves them in
    // both files, sent twice at worst, never lost.
    if (auto r = putBack(std::move(items)); !r) return std::unexpected(r.error());
    std::ranges::move(snap->lines, std::back_inserter(void_));
    count_ = 0;
    if (auto cut = rewriteLocked(snap->others); !cut) {
        try {
            cutError_ = cut.error().Text();
        } catch (...) {  // out of memory telling why: they are moved all the same
        }
        return n;
    }
    void_.clear();
    cutError_.clear();
    needsLineFeed_ = false;
    return n;
}

}  // namespace tessaly
