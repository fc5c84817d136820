#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tessaly {

// The agent's log lines appended to a file (agent.log in the data folder),
// so that a weekend leaves a trace. Write() only hands the line over: a
// thread of its own appends, forces to disk and rotates, so a slow disk
// never holds up the intake or the sender. Each line goes in whole: files
// are rotated between lines, never inside one. Lines are taken as given
// (the agent's are already made visible); a line break in one becomes a
// space.
class LogFile {
public:
    struct Options {
        // A file that would grow past this is renamed to name.1 (name.1 to
        // name.2, and so on), and a new one is begun.
        std::uintmax_t MaxBytes = std::uintmax_t{1} << 20;
        int KeptOld = 2;
        // Lines waiting beyond this many bytes are dropped, and counted.
        std::size_t MaxPendingBytes = std::size_t{8} << 20;
        // Runs on the writer before each append (tests hold it there).
        std::function<void()> BeforeAppend;
        // The local date, written as a line of its own ("Data: 15/12/2026")
        // before the first line and whenever it changes; empty: the clock's.
        std::function<std::string()> Today;
    };

    explicit LogFile(std::filesystem::path path) : LogFile(std::move(path), Options{}) {}
    LogFile(std::filesystem::path path, Options options);
    // Writes what was handed over, then ends the writer.
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Any thread; returns at once.
    void Write(std::string_view line);
    // Waits until everything handed over so far is on disk (or failed).
    void Flush();

private:
    void run();
    void append(std::deque<std::string>& lines);
    void appendChunk(std::string& chunk);
    void rotate();

    const std::filesystem::path path_;
    const Options options_;
    std::uintmax_t size_ = 0;  // writer thread only
    std::string lastDate_;     // writer thread only

    std::mutex mu;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::string> pending_;
    std::size_t pendingBytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t handedOver_ = 0;
    std::uint64_t finished_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace tessaly
