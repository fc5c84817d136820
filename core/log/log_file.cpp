#include "log/log_file.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/time_text.h"

namespace tessaly {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view lineEnd = "\r\n";  // Notepad, where operators read it
#else
constexpr std::string_view lineEnd = "\n";
#endif

fs::path numbered(const fs::path& path, int n) {
    // Appended, not a literal plus a string: GCC 12 at -O3 sees a false
    // overlap in that (-Wrestrict).
    fs::path p = path;
    p += std::string(1, '.').append(std::to_string(n));
    return p;
}

}  // namespace

LogFile::LogFile(fs::path path, Options options) : path_(std::move(path)), options_(std::move(options)) {
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
    writer_ = std::thread([this] { run(); });
}

LogFile::~LogFile() {
    {
        std::lock_guard lock(mu);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void LogFile::Write(std::string_view line) {
    {
        std::lock_guard lock(mu);
        if (pendingBytes_ + line.size() > options_.MaxPendingBytes) {
            ++dropped_;
            return;
        }
        pending_.emplace_back(line);
        pendingBytes_ += line.size();
        ++handedOver_;
    }
    wake_.notify_one();
}

void LogFile::Flush() {
    std::unique_lock lock(mu);
    const auto target = handedOver_;
    done_.wait(lock, [&] { return finished_ >= target; });
}

void LogFile::run() {
    std::deque<std::string> lines;
    for (;;) {
        std::uint64_t dropped = 0;
        {
            std::unique_lock lock(mu);
            wake_.wait(lock, [&] { return !pending_.empty() || dropped_ > 0 || stopping_; });
            if (pending_.empty() && dropped_ == 0) return;  // stopping, and all is written
            lines.swap(pending_);
            pendingBytes_ = 0;
            dropped = std::exchange(dropped_, 0);
        }
        const auto count = lines.size();
        if (dropped > 0) {
            lines.push_back(LocalClock(std::chrono::system_clock::now()) + "  ERRO: " + std::to_string(dropped) +
                            " linha(s) do registro não foram gravadas em " + PathText(path_.filename()) +
                            " (disco lento)");
        }
        try {
            append(lines);
        } catch (const std::exception&) {
            // Out of memory for a chunk: those lines are lost, never the agent.
        }
        lines.clear();
        {
            std::lock_guard lock(mu);
            finished_ += count;
        }
        done_.notify_all();
    }
}

void LogFile::append(std::deque<std::string>& lines) {
    std::string chunk;
    for (const std::string& line : lines) {
        // A new day, or the first line of this run: the lines carry only the
        // time of day, and a weekend has two.
        std::string dated;
        if (const std::string today = options_.Today ? options_.Today() : LocalDate(std::chrono::system_clock::now());
            today != lastDate_) {
            dated = "Data: " + today;
            dated += lineEnd;
            lastDate_ = today;
        }
        const std::size_t size = dated.size() + line.size() + lineEnd.size();
        if (size_ + chunk.size() > 0 && size_ + chunk.size() + size > options_.MaxBytes) {
            appendChunk(chunk);
            rotate();
        }
        chunk += dated;
        // One line stays one line, whoever handed it over.
        for (const char c : line) chunk += c == '\n' || c == '\r' ? ' ' : c;
        chunk += lineEnd;
    }
    appendChunk(chunk);
}

void LogFile::appendChunk(std::string& chunk) {
    if (chunk.empty()) return;
    if (options_.BeforeAppend) options_.BeforeAppend();
    // A failed append loses these lines; the next ones try again.
    if (AppendPrivateFile(path_, chunk)) size_ += chunk.size();
    chunk.clear();
}

void LogFile::rotate() {
    if (options_.KeptOld < 1) (void)RemoveFile(path_);
    for (int n = options_.KeptOld; n >= 1; --n) {
        const fs::path from = n == 1 ? path_ : numbered(path_, n - 1);
        std::error_code ec;
        if (!fs::exists(from, ec)) continue;
        (void)RenameOver(from, numbered(path_, n));
    }
    // Even when a rename failed (a reader holding the file on Windows): the
    // file then grows by one more limit before the next try, rather than
    // trying again at every line.
    size_ = 0;
}

}  // namespace tessaly
