#include "queue/queue_file.h"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "base/files.h"
#include "base/json_text.h"

namespace tessaly {
namespace {

constexpr std::size_t maxLine = 1 << 20;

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

// How many bytes at the start of queue.jsonl the server has accepted, and
// the hash of those bytes.
struct Checkpoint {
    std::uint64_t accepted = 0;
    std::uint64_t hash = 0;
};

// Anything unreadable or damaged is no checkpoint: the whole file is then
// pending, which at worst sends accepted contacts again.
std::optional<Checkpoint> readCheckpoint(const std::filesystem::path& path) {
    std::string text;
    const auto found = ReadFileChunks(path, [&](std::string_view chunk) {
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

// Splits queue.jsonl into lines as it is read and decodes them, keeping
// each item's end and the hash up to there. With a checkpoint, the lines it
// names are only hashed; if the hash or a line end does not meet it, the
// checkpoint belongs to another file and mismatch() tells to read again
// without it.
class Loader {
public:
    Loader(std::optional<Checkpoint> skip, const std::function<void(const Item&, LineSpan, LineEnd)>& onItem)
        : skip_(skip), onItem_(onItem) {}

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
    }

    [[nodiscard]] bool mismatch() const noexcept { return mismatch_; }
    [[nodiscard]] std::uint64_t size() const noexcept { return offset_; }
    [[nodiscard]] std::uint64_t hash() const noexcept { return hash_; }
    [[nodiscard]] std::uint64_t accepted() const noexcept { return matched_ ? skip_->accepted : 0; }
    [[nodiscard]] bool endsInLineFeed() const noexcept { return last_ == '\n'; }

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
        const std::uint64_t begin = lineStart_;
        lineStart_ = offset_;
        if (skipping()) {
            if (offset_ == skip_->accepted) {
                if (hash_ != skip_->hash) {
                    mismatch_ = true;
                    return;
                }
                matched_ = true;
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
            if (const auto item = DecodeItem(v)) {
                onItem_(*item, LineSpan{begin, static_cast<std::uint32_t>(v.size()), LineCheck(v)},
                        LineEnd{offset_, hash_});
            }
        }
        line_.clear();
        tooLong_ = false;
    }

    std::optional<Checkpoint> skip_;
    const std::function<void(const Item&, LineSpan, LineEnd)>& onItem_;
    bool matched_ = false;
    bool mismatch_ = false;
    std::string line_;
    bool tooLong_ = false;
    std::uint64_t offset_ = 0;
    std::uint64_t lineStart_ = 0;
    std::uint64_t hash_ = hashSeed;
    char last_ = '\n';
};

// Read by position, without the file op hook: reading changes nothing a
// power cut could leave. No allocation, so running out of memory while
// reading is an exception, never a read error.
class Reader {
public:
    explicit Reader(const std::filesystem::path& path) {
#ifdef _WIN32
        ::_wsopen_s(&fd_, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD);
#else
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
#endif
    }
    ~Reader() {
#ifdef _WIN32
        if (fd_ >= 0) ::_close(fd_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

    // Fills [p, p+n) from `at`; the errno value, or -1 when the file ends
    // first.
    [[nodiscard]] int readAt(char* p, std::size_t n, std::uint64_t at) const noexcept {
#ifdef _WIN32
        if (::_lseeki64(fd_, static_cast<long long>(at), SEEK_SET) < 0) return errno;
#endif
        while (n > 0) {
            const std::size_t step = std::min<std::size_t>(n, 1 << 30);
#ifdef _WIN32
            const int got = ::_read(fd_, p, static_cast<unsigned>(step));
#else
            const auto got = ::pread(fd_, p, step, static_cast<off_t>(at));
#endif
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (got == 0) return -1;
            p += got;
            n -= static_cast<std::size_t>(got);
            at += static_cast<std::uint64_t>(got);
        }
        return 0;
    }

private:
    int fd_ = -1;
};

}  // namespace

std::uint32_t LineCheck(std::string_view line) noexcept {
    const std::uint64_t h = hashBytes(hashSeed, line);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::string EncodeItem(const Item& item) {
    // Put together here rather than as a JSON object, which is left broken
    // when memory runs out while one of its members is made.
    const nlohmann::ordered_json xml = SanitizeUTF8(item.XML);
    std::string line = R"({"xml":)";
    line += EncodeJSON(xml);
    line += R"(,"received_at":")";
    line += FormatTimeNano(item.ReceivedAt);
    line += R"("})";
    return line;
}

std::optional<Item> DecodeItem(std::string_view line) {
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    Item item;
    if (const auto it = doc.find("xml"); it != doc.end()) {
        if (!it->is_string()) return std::nullopt;
        item.XML = it->get<std::string>();
    }
    if (const auto it = doc.find("received_at"); it != doc.end()) {
        if (!it->is_string()) return std::nullopt;
        const auto t = ParseTime(it->get_ref<const std::string&>());
        if (!t) return std::nullopt;
        item.ReceivedAt = *t;
    }
    if (item.XML.empty()) return std::nullopt;
    return item;
}

QueueFile::QueueFile(const std::filesystem::path& dir, std::uint64_t rewriteBelow)
    : path_(dir / "queue.jsonl"),
      tmp_(withSuffix(path_, ".tmp")),
      checkpoint_(dir / "queue.checkpoint"),
      checkpointTmp_(withSuffix(checkpoint_, ".tmp")),
      hash_(hashSeed),
      rewriteBelow_(rewriteBelow) {}

Result<bool> QueueFile::load(const std::function<void(const Item&, LineSpan, LineEnd)>& onItem,
                             const std::function<void()>& forget) {
    const auto checkpoint = readCheckpoint(checkpoint_);
    bool found = false;
    std::uint64_t accepted = 0;
    for (auto skip = checkpoint;; skip.reset()) {
        Loader loader(skip, onItem);
        auto read = ReadFileChunks(path_, [&](std::string_view chunk) { loader.feed(chunk); });
        if (!read) return std::unexpected(read.error());
        found = *read;
        if (!found) break;
        loader.finish();
        if (loader.mismatch() && skip) {
            forget();
            continue;
        }
        size_ = loader.size();
        hash_ = loader.hash();
        accepted = loader.accepted();
        needsLineFeed_ = !loader.endsInLineFeed();
        break;
    }
    // One that did not fit this file must not fit a later one by chance.
    if (accepted == 0) (void)RemoveFile(checkpoint_);
    return found;
}

Lines QueueFile::linesToAppend(const std::vector<const Item*>& items) const {
    Lines out;
    std::uint64_t hash = hash_;
    if (needsLineFeed_) {
        out.text += '\n';
        hash = hashBytes(hash, out.text);
        out.lastLineEnd = LineEnd{size_ + 1, hash};
    }
    out.ends.reserve(items.size());
    out.spans.reserve(items.size());
    for (const Item* item : items) {
        const std::size_t start = out.text.size();
        out.text += EncodeItem(*item);
        const auto line = std::string_view(out.text).substr(start);
        out.spans.push_back(LineSpan{size_ + start, static_cast<std::uint32_t>(line.size()), LineCheck(line)});
        out.text += '\n';
        hash = hashBytes(hash, std::string_view(out.text).substr(start));
        out.ends.push_back(LineEnd{size_ + out.text.size(), hash});
    }
    return out;
}

Result<void> QueueFile::append(const Lines& lines) {
    // Until the write is known whole, the file may end mid-line and its
    // layout is unknown; a spare empty line costs nothing, a glued one
    // loses a contact.
    const bool wasLaidOut = laidOut_;
    laidOut_ = false;
    needsLineFeed_ = true;
    auto r = AppendPrivateFile(path_, lines.text);
    if (r) {
        size_ += lines.text.size();
        if (!lines.ends.empty())
            hash_ = lines.ends.back().hash;
        else if (lines.lastLineEnd.end > 0)
            hash_ = lines.lastLineEnd.hash;
        laidOut_ = wasLaidOut;
        needsLineFeed_ = false;
    }
    return r;
}

Result<void> QueueFile::readable() const {
    const Reader file(path_);
    if (!file.valid()) {
        if (errno == ENOENT) return {};
        return std::unexpected(fileError("open", path_, errno));
    }
    char first = 0;
    if (const int code = file.readAt(&first, 1, 0); code > 0) return std::unexpected(fileError("read", path_, code));
    return {};
}

Result<std::string> QueueFile::read(std::uint64_t from, std::uint64_t to) const {
    std::string out(to - from, '\0');
    const Reader file(path_);
    if (!file.valid()) return std::unexpected(fileError("open", path_, errno));
    if (const int code = file.readAt(out.data(), out.size(), from); code > 0) {
        return std::unexpected(fileError("read", path_, code));
    } else if (code < 0) {
        return Fail("read " + PathText(path_) + ": o arquivo é menor do que a fila espera");
    }
    return out;
}

void QueueFile::addLine(Lines& lines, std::string_view line) {
    const std::size_t start = lines.text.size();
    lines.text += line;
    lines.text += '\n';
    lines.spans.push_back(LineSpan{start, static_cast<std::uint32_t>(line.size()), LineCheck(line)});
    const std::uint64_t before = lines.ends.empty() ? hashSeed : lines.ends.back().hash;
    lines.ends.push_back(LineEnd{lines.text.size(), hashBytes(before, std::string_view(lines.text).substr(start))});
}

void QueueFile::addItem(Lines& lines, const Item& item) {
    addLine(lines, EncodeItem(item));
}

Result<void> QueueFile::rewrite(const Lines& lines) {
    // Emptied in place, which is as atomic and costs one flush to disk
    // instead of two: the usual case at contest pace.
    Result<void> r;
    if (lines.text.empty()) {
        // Cut or not, also when it throws: nothing pending was in it, but
        // where it ends is unknown.
        laidOut_ = false;
        r = WritePrivateFile(path_, lines.text);
    } else {
        r = ReplacePrivateFile(path_, tmp_, lines.text);
    }
    if (!r) return r;  // the old file stands
    size_ = lines.text.size();
    hash_ = lines.ends.empty() ? hashSeed : lines.ends.back().hash;
    laidOut_ = true;
    needsLineFeed_ = false;
    // It named a part of the old file; left behind, it names more than the
    // new file holds, or bytes that hash otherwise, and is dropped at the
    // next start. Whatever happens here, the rewrite stands.
    try {
        (void)RemoveFile(checkpoint_);
    } catch (...) {  // out of memory telling why it failed
    }
    return {};
}

std::string QueueFile::checkpointText(LineEnd upTo) {
    char hex[16];
    const auto end = std::to_chars(hex, hex + sizeof hex, upTo.hash, 16).ptr;
    return R"({"accepted_bytes":)" + std::to_string(upTo.end) + R"(,"hash":")" + std::string(hex, end) + "\"}\n";
}

Result<void> QueueFile::nameAccepted(const std::string& text) {
    return ReplacePrivateFile(checkpoint_, checkpointTmp_, text);
}

bool QueueFile::worthNaming(LineEnd upTo) const {
    const std::uint64_t rest = size_ - upTo.end;
    return upTo.end < rest && rest > rewriteBelow_;
}

}  // namespace tessaly
