#include "queue/queue.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "base/files.h"
#include "base/json_text.h"

namespace tessaly {
namespace {

constexpr std::size_t maxLine = 1 << 20;

std::optional<Item> decodeItem(std::string_view line) {
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    Item item;
    if (const auto it = doc.find("xml"); it != doc.end()) {
        if (!it->is_string()) return std::nullopt;
        item.XML = it->get<std::string>();
    }
    if (const auto it = doc.find("received_at"); it != doc.end()) {
        if (!it->is_string()) return std::nullopt;
        const auto t = parseTime(it->get_ref<const std::string&>());
        if (!t) return std::nullopt;
        item.ReceivedAt = *t;
    }
    if (item.XML.empty()) return std::nullopt;
    return item;
}

}  // namespace

std::string encodeItem(const Item& item) {
    nlohmann::ordered_json j;
    j["xml"] = sanitizeUtf8(item.XML);
    j["received_at"] = formatTimeNano(item.ReceivedAt);
    return encodeJson(j);
}

Result<std::unique_ptr<Queue>> OpenQueue(const std::filesystem::path& dir) {
    if (auto r = makePrivateDir(dir); !r) return std::unexpected(r.error());
    auto q = std::make_unique<Queue>(dir / "queue.jsonl");
    std::ifstream in(q->path_, std::ios::binary);
    if (!in) return q;

    // Lines end in LF or CRLF; the last may lack its ending. A line longer
    // than maxLine is damage: it is skipped and reading goes on, so the
    // contacts after it are not lost at the next rewrite.
    std::string line;
    char buf[64 * 1024];
    bool tooLong = false;
    char last = '\n';
    auto finish = [&] {
        if (!tooLong) {
            std::string_view v = line;
            if (v.ends_with('\r')) v.remove_suffix(1);
            if (auto item = decodeItem(v)) {
                q->lines_.push_back(encodeItem(*item) + '\n');
                q->items_.push_back(std::move(*item));
            }
        }
        line.clear();
        tooLong = false;
    };
    while (in) {
        in.read(buf, sizeof buf);
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        std::string_view chunk(buf, got);
        last = chunk.back();
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            const auto part = chunk.substr(0, nl);
            if (!tooLong) {
                if (line.size() + part.size() > maxLine + 1) {  // +1 for a CR
                    tooLong = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(part);
                }
            }
            if (nl == std::string_view::npos) break;
            finish();
            chunk.remove_prefix(nl + 1);
        }
    }
    if (!line.empty() || tooLong) finish();
    q->needsLineFeed_ = last != '\n';
    q->size_ = q->items_.size();
    return q;
}

std::size_t Queue::Len() const { return size_.load(); }

Result<void> Queue::Push(std::string xml, TimePoint receivedAt) {
    std::lock_guard lock(mu);
    items_.push_back(Item{std::move(xml), receivedAt});
    lines_.push_back(encodeItem(items_.back()) + '\n');
    size_ = items_.size();
    auto r = appendPrivateFile(path_, needsLineFeed_ ? '\n' + lines_.back() : lines_.back());
    // After a failed write the file may end mid-line; a spare empty line
    // costs nothing, a glued one loses a contact.
    needsLineFeed_ = !r.has_value();
    return r;
}

std::vector<Item> Queue::Peek(std::size_t n) const {
    std::lock_guard lock(mu);
    n = std::min(n, items_.size());
    return {items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n)};
}

Result<void> Queue::Drop(std::size_t n) {
    std::lock_guard lock(mu);
    n = std::min(n, items_.size());
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n));
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n));
    size_ = items_.size();

    std::string text;
    std::size_t size = 0;
    for (const auto& l : lines_) size += l.size();
    text.reserve(size);
    for (const auto& l : lines_) text += l;
    auto tmp = path_;
    tmp += ".tmp";
    if (auto r = writePrivateFile(tmp, text); !r) return r;
    if (auto r = replaceFile(tmp, path_); !r) return r;
    needsLineFeed_ = false;
    return {};
}

}  // namespace tessaly
