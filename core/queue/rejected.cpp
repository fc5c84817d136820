#include "queue/rejected.h"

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
    r.item.XML = xml->get<std::string>();
    if (r.item.XML.empty()) return std::nullopt;
    const auto timeOf = [&](const char* key, TimePoint& out) {
        const auto it = doc.find(key);
        if (it == doc.end()) return true;
        if (!it->is_string()) return false;
        const auto t = parseTime(it->get_ref<const std::string&>());
        if (t) out = *t;
        return t.has_value();
    };
    // What is put back is the contact: its text and time must be whole.
    if (!timeOf("received_at", r.item.ReceivedAt)) return std::nullopt;
    (void)timeOf("rejected_at", r.rejectedAt);
    if (const auto it = doc.find("status"); it != doc.end() && it->is_number_integer()) {
        r.status = it->get<int>();
    }
    if (const auto it = doc.find("detail"); it != doc.end() && it->is_string()) r.detail = it->get<std::string>();
    return r;
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::string encodeRejected(const RejectedItem& rejected) {
    std::string line = encodeItem(rejected.item);
    line.pop_back();  // the closing brace
    line += R"(,"rejected_at":")";
    line += formatTimeNano(rejected.rejectedAt);
    line += R"(","status":)";
    line += std::to_string(rejected.status);
    line += R"(,"detail":)";
    line += encodeJson(nlohmann::ordered_json(sanitizeUtf8(rejected.detail)));
    line += '}';
    return line;
}

Result<RejectedContents> ReadRejected(const std::filesystem::path& path) {
    std::string text;
    const auto found = readFileChunks(path, [&](std::string_view chunk) { text.append(chunk); });
    if (!found) return std::unexpected(found.error());
    RejectedContents out;
    out.endsMidLine = !text.empty() && text.back() != '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const bool whole = nl != std::string_view::npos;
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(whole ? nl + 1 : rest.size());
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto r = decodeRejected(line)) {
            out.items.push_back(std::move(*r));
        } else if (whole && !blank(line)) {
            out.otherLines.emplace_back(line);
        }
    }
    return out;
}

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

Result<RejectedContents> RejectedFile::readLocked() {
    auto contents = ReadRejected(path_);
    if (!contents) {
        count_.reset();
        readError_ = contents.error().text();
        return contents;
    }
    count_ = contents->items.size();
    readError_.clear();
    needsLineFeed_ = contents->endsMidLine;
    return contents;
}

Result<std::size_t> RejectedFile::Recount() {
    std::lock_guard lock(mu);
    auto contents = readLocked();
    if (!contents) return std::unexpected(contents.error());
    return contents->items.size();
}

Result<void> RejectedFile::Append(const std::vector<RejectedItem>& rejected) {
    if (rejected.empty()) return {};
    std::string text;
    for (const auto& r : rejected) {
        text += encodeRejected(r);
        text += '\n';
    }
    std::lock_guard lock(mu);
    if (needsLineFeed_) text.insert(text.begin(), '\n');
    if (auto r = appendPrivateFile(path_, text); !r) {
        needsLineFeed_ = true;  // a part of it may have been written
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
    // Read afresh, never from what an earlier reading left: the file is
    // rewritten below, and must lose nothing it holds.
    auto contents = readLocked();
    if (!contents) return std::unexpected(contents.error());
    const std::size_t n = contents->items.size();
    if (n == 0) return 0;
    std::string kept;
    for (const auto& line : contents->otherLines) {
        kept += line;
        kept += '\n';
    }
    std::vector<Item> items;
    items.reserve(n);
    for (auto& r : contents->items) items.push_back(std::move(r.item));

    // In the queue on disk first: a crash between the two leaves them in
    // both files, sent twice at worst, never lost.
    if (auto r = putBack(std::move(items)); !r) return std::unexpected(r.error());

    Result<void> cut;
    if (kept.empty()) {
        cut = removeFile(path_);
    } else {
        auto tmp = path_;
        tmp += ".tmp";
        cut = writePrivateFile(tmp, kept);
        if (cut) cut = replaceFile(tmp, path_);
    }
    if (!cut) return std::unexpected(cut.error());
    count_ = 0;
    needsLineFeed_ = false;
    return n;
}

}  // namespace tessaly
