#include "queue/queue.h"

#include <charconv>
#include <optional>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/json_text.h"

namespace tessaly {
namespace {

constexpr std::size_t maxLine = 1 << 20;

// A rest this small (a few dozen contacts) is rewritten at once: cheap, and
// the file then holds just what is pending, as older versions expect.
constexpr std::uint64_t smallRest = 64 * 1024;

// FNV-1a, 64 bits: it only has to tell one file's start from another's, and
// it can be carried from line to line.
constexpr std::uint64_t hashSeed = 0xcbf29ce484222325ULL;

std::uint64_t hashBytes(std::uint64_t h, std::string_view bytes) noexcept {
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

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

// How many bytes at the start of queue.jsonl the server has accepted, and
// the hash of those bytes.
struct Checkpoint {
    std::uint64_t accepted = 0;
    std::uint64_t hash = 0;
};

std::string encodeCheckpoint(const Checkpoint& c) {
    char hex[16];
    const auto end = std::to_chars(hex, hex + sizeof hex, c.hash, 16).ptr;
    return R"({"accepted_bytes":)" + std::to_string(c.accepted) + R"(,"hash":")" + std::string(hex, end) + "\"}\n";
}

// Anything unreadable or damaged is no checkpoint: the whole file is then
// pending, which at worst sends accepted contacts again.
std::optional<Checkpoint> readCheckpoint(const std::filesystem::path& path) {
    std::string text;
    const auto found = readFileChunks(path, [&](std::string_view chunk) {
        if (text.size() < 4096) text.append(chunk);
    });
    if (!found || !*found) return std::nullopt;
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto accepted = doc.find("accepted_bytes");
    const auto hash = doc.find("hash");
    if (accepted == doc.end() || !accepted->is_number_unsigned() || hash == doc.end() || !hash->is_string()) {
        return std::nullopt;
    }
    Checkpoint c{accepted->get<std::uint64_t>(), 0};
    const auto& hex = hash->get_ref<const std::string&>();
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), c.hash, 16);
    if (ec != std::errc() || end != hex.data() + hex.size() || c.accepted == 0) return std::nullopt;
    return c;
}

std::filesystem::path withSuffix(std::filesystem::path path, const char* suffix) {
    path += suffix;
    return path;
}

// A file written through a temporary one, so a crash leaves the old or the
// new. Its paths are made up front: nothing may allocate once the first
// change is made.
struct Replaceable {
    explicit Replaceable(std::filesystem::path p) : path(std::move(p)), tmp(withSuffix(path, ".tmp")) {}
    [[nodiscard]] Result<void> replaceWith(std::string_view data) const {
        if (auto r = writePrivateFile(tmp, data); !r) return r;
        return replaceFile(tmp, path);
    }
    std::filesystem::path path;
    std::filesystem::path tmp;
};

}  // namespace

// Splits queue.jsonl into lines as it is read and decodes them, keeping
// each item's end and the hash up to there. With a checkpoint, the lines it
// names are only hashed; if the hash or a line end does not meet it, the
// checkpoint belongs to another file and mismatch() tells to read again
// without it.
class QueueLoader {
public:
    QueueLoader(Queue& queue, std::optional<Checkpoint> skip) : q_(queue), skip_(skip) {}

    void feed(std::string_view chunk) {
        if (mismatch_ || chunk.empty()) return;
        last_ = chunk.back();
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            const auto piece = chunk.substr(0, nl == std::string_view::npos ? nl : nl + 1);
            hash_ = hashBytes(hash_, piece);
            offset_ += piece.size();
            if (!skipping()) collect(nl == std::string_view::npos ? piece : piece.substr(0, nl));
            if (nl == std::string_view::npos) break;
            endLine();
            if (mismatch_) return;
            chunk.remove_prefix(nl + 1);
        }
    }

    void finish() {
        if (!mismatch_ && offset_ > lineStart_) endLine();
        if (skip_ && !matched_) mismatch_ = true;
        if (mismatch_) return;
        q_.fileSize_ = offset_;
        q_.fileHash_ = hash_;
        q_.needsLineFeed_ = last_ != '\n';
        q_.size_ = q_.entries_.size();
    }

    [[nodiscard]] bool mismatch() const noexcept { return mismatch_; }

private:
    [[nodiscard]] bool skipping() const noexcept { return skip_ && offset_ <= skip_->accepted; }

    // A line longer than maxLine is damage: it is skipped and reading goes
    // on, so the contacts after it are not lost at the next rewrite.
    void collect(std::string_view part) {
        if (tooLong_) return;
        if (line_.size() + part.size() > maxLine + 1) {  // +1 for a CR
            tooLong_ = true;
            line_.clear();
            line_.shrink_to_fit();
        } else {
            line_.append(part);
        }
    }

    void endLine() {
        lineStart_ = offset_;
        if (skipping()) {
            if (offset_ == skip_->accepted) {
                if (hash_ != skip_->hash) {
                    mismatch_ = true;
                    return;
                }
                matched_ = true;
                q_.accepted_ = offset_;
            }
            return;
        }
        if (skip_ && !matched_) {  // went past it without a line ending there
            mismatch_ = true;
            return;
        }
        if (!tooLong_) {
            std::string_view v = line_;
            if (v.ends_with('\r')) v.remove_suffix(1);
            if (auto item = decodeItem(v)) q_.entries_.push_back(Queue::Entry{std::move(*item), offset_, hash_});
        }
        line_.clear();
        tooLong_ = false;
    }

    Queue& q_;
    std::optional<Checkpoint> skip_;
    bool matched_ = false;
    bool mismatch_ = false;
    std::string line_;
    bool tooLong_ = false;
    std::uint64_t offset_ = 0;
    std::uint64_t lineStart_ = 0;
    std::uint64_t hash_ = hashSeed;
    char last_ = '\n';
};

namespace {

// One reading of queue.jsonl into a fresh queue.
Result<std::unique_ptr<Queue>> load(const std::filesystem::path& path, const std::optional<Checkpoint>& checkpoint) {
    for (auto skip = checkpoint;; skip.reset()) {
        auto q = std::make_unique<Queue>(path);
        QueueLoader loader(*q, skip);
        auto found = readFileChunks(path, [&](std::string_view chunk) { loader.feed(chunk); });
        if (!found) return std::unexpected(found.error());
        if (!*found) return q;
        loader.finish();
        if (!loader.mismatch() || !skip) return q;
    }
}

}  // namespace

Queue::Queue(std::filesystem::path path) : path_(std::move(path)), fileHash_(hashSeed) {}

std::filesystem::path Queue::checkpointPath() const { return path_.parent_path() / "queue.checkpoint"; }

std::string encodeItem(const Item& item) {
    // Put together here rather than as a JSON object, which is left broken
    // when memory runs out while one of its members is made.
    const nlohmann::ordered_json xml = sanitizeUtf8(item.XML);
    std::string line = R"({"xml":)";
    line += encodeJson(xml);
    line += R"(,"received_at":")";
    line += formatTimeNano(item.ReceivedAt);
    line += R"("})";
    return line;
}

Result<std::unique_ptr<Queue>> OpenQueue(const std::filesystem::path& dir, const QueueOptions& options) {
    if (auto r = makePrivateDir(dir); !r) return std::unexpected(r.error());
    const auto path = dir / "queue.jsonl";
    const auto checkpointPath = dir / "queue.checkpoint";
    const auto checkpoint = readCheckpoint(checkpointPath);
    for (int attempt = 1;; ++attempt) {
        auto q = load(path, checkpoint);
        if (q) {
            // One that did not fit this file must not fit a later one by chance.
            if ((*q)->accepted_ == 0) (void)removeFile(checkpointPath);
            return q;
        }
        // Only a missing file is an empty queue: starting empty would
        // replace the unread contacts at the first rewrite.
        if (attempt >= options.readAttempts) {
            return fail("não foi possível ler a fila de contatos, que ficou como estava: " + q.error().text());
        }
        if (options.wait) {
            options.wait(options.readRetryEvery);
        } else {
            std::this_thread::sleep_for(options.readRetryEvery);
        }
    }
}

std::size_t Queue::Len() const { return size_.load(); }

Result<void> Queue::Push(std::string xml, TimePoint receivedAt) {
    std::vector<Item> items;
    items.push_back(Item{std::move(xml), receivedAt});
    return PushAll(std::move(items));
}

Result<void> Queue::PushAll(std::vector<Item> items, const std::function<void()>& inMemory) {
    if (items.empty()) return {};
    std::lock_guard fileLock(fileMu_);

    // Everything that allocates comes first, so running out of memory
    // changes nothing.
    std::string text;
    if (needsLineFeed_) text += '\n';
    std::vector<std::pair<std::uint64_t, std::uint64_t>> layout;
    layout.reserve(items.size());
    std::uint64_t hash = fileHash_;
    std::size_t hashed = 0;
    for (const Item& item : items) {
        text += encodeItem(item);
        text += '\n';
        hash = hashBytes(hash, std::string_view(text).substr(hashed));
        hashed = text.size();
        layout.emplace_back(fileSize_ + text.size(), hash);
    }

    const std::size_t before = entries_.size();
    const auto undo = [&] {
        std::lock_guard lock(mu);
        while (entries_.size() > before) entries_.pop_back();
        size_ = entries_.size();
    };
    {
        std::lock_guard lock(mu);
        try {
            for (std::size_t i = 0; i < items.size(); ++i) {
                entries_.push_back(Entry{std::move(items[i]), layout[i].first, layout[i].second});
            }
        } catch (...) {
            while (entries_.size() > before) entries_.pop_back();
            throw;
        }
        size_ = entries_.size();
    }

    // Until the write is known whole, the file may end mid-line and its
    // layout is unknown; a spare empty line costs nothing, a glued one
    // loses a contact.
    const bool wasLaidOut = laidOut_;
    laidOut_ = false;
    needsLineFeed_ = true;
    Result<void> written;
    try {
        if (inMemory) inMemory();
        written = appendPrivateFile(path_, text);
    } catch (...) {
        undo();
        throw;
    }
    if (written) {
        fileSize_ += text.size();
        fileHash_ = hash;
        laidOut_ = wasLaidOut;
        needsLineFeed_ = false;
    }
    return written;
}

std::vector<Item> Queue::Peek(std::size_t n) const {
    std::lock_guard lock(mu);
    n = std::min(n, entries_.size());
    std::vector<Item> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(entries_[i].item);
    return out;
}

Result<void> Queue::Drop(std::size_t n) {
    // entries_ changes only under fileMu_: it is read here without mu.
    std::lock_guard fileLock(fileMu_);
    n = std::min(n, entries_.size());
    if (n == 0 && laidOut_) return {};
    const auto dropped = entries_.begin() + static_cast<std::ptrdiff_t>(n);
    // Everything that allocates comes first, so running out of memory
    // changes nothing.
    const Replaceable checkpoint(checkpointPath());
    const Checkpoint acceptedNow =
        laidOut_ && n > 0 ? Checkpoint{entries_[n - 1].end, entries_[n - 1].hashAtEnd} : Checkpoint{accepted_, 0};
    std::string named;
    if (laidOut_ && n > 0 && n < entries_.size()) named = encodeCheckpoint(acceptedNow);

    // The accepted part is still smaller than a rest worth keeping: name it.
    const std::uint64_t rest = fileSize_ - acceptedNow.accepted;
    if (!named.empty() && acceptedNow.accepted < rest && rest > smallRest) {
        const auto r = checkpoint.replaceWith(named);
        accepted_ = acceptedNow.accepted;
        std::lock_guard lock(mu);
        entries_.erase(entries_.begin(), dropped);
        size_ = entries_.size();
        return r;
    }

    // Rewrite the file with what is left.
    const Replaceable file(path_);
    std::string text;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> layout;
    layout.reserve(entries_.size() - n);
    std::uint64_t hash = hashSeed;
    for (auto it = dropped; it != entries_.end(); ++it) {
        const std::size_t start = text.size();
        text += encodeItem(it->item);
        text += '\n';
        hash = hashBytes(hash, std::string_view(text).substr(start));
        layout.emplace_back(text.size(), hash);
    }
    const bool wasLaidOut = laidOut_;
    // Named first, so that a crash between the rename and the removal below
    // leaves a checkpoint longer than the new file, which cannot fit it.
    if (!named.empty()) (void)checkpoint.replaceWith(named);
    laidOut_ = false;  // until the outcome is known
    // Emptied in place, which is as atomic and costs one flush to disk
    // instead of two: the usual case at contest pace.
    auto r = text.empty() ? writePrivateFile(path_, text) : file.replaceWith(text);
    const bool replaced = r.has_value();
    // It named a part of the old file; it must not name part of the new one.
    if (replaced) r = removeFile(checkpoint.path);

    std::lock_guard lock(mu);
    entries_.erase(entries_.begin(), dropped);
    size_ = entries_.size();
    if (replaced) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            entries_[i].end = layout[i].first;
            entries_[i].hashAtEnd = layout[i].second;
        }
        fileSize_ = text.size();
        fileHash_ = hash;
        accepted_ = 0;
        laidOut_ = true;
        needsLineFeed_ = false;
    } else {
        accepted_ = acceptedNow.accepted;
        laidOut_ = wasLaidOut;
    }
    return r;
}

}  // namespace tessaly
