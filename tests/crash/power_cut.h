#pragma once

// What a power cut can leave of a folder's files: the file operations a
// workload makes through the file helpers are recorded, then every state a
// cut after each of them could leave on disk is rebuilt in a folder of its
// own and handed to checks. As in ALICE and CrashMonkey: data written since
// a file's last flush may be lost, torn at any byte or kept; a new, renamed
// or removed name since the folder's last flush may be kept or not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"

namespace tessaly::test {

struct RecordedOp {
    FileOp::Kind kind;
    std::string name;  // the file's name in the folder
    std::string to;    // Rename
    std::string data;  // Write
    bool truncate = false;
    bool durable = false;
};

// Records the file operations in one folder from construction to stop().
class OpRecorder {
public:
    explicit OpRecorder(std::filesystem::path dir);
    ~OpRecorder();
    OpRecorder(const OpRecorder&) = delete;
    OpRecorder& operator=(const OpRecorder&) = delete;

    // Operations so far: the time of an event, for the checks. An event
    // at t holds in every state cut after the first t operations.
    [[nodiscard]] std::size_t now() const { return ops_.size(); }
    void stop();
    // Fails the next operation of kind on the file called name with EIO,
    // as the system would: it is not recorded, the disk never sees it.
    void failNext(FileOp::Kind kind, std::string name) { failures_.push_back({kind, std::move(name)}); }
    // Forgets the failures not met; returns how many were met.
    std::size_t clearFailures() {
        const std::size_t met = failed_;
        failures_.clear();
        failed_ = 0;
        return met;
    }
    [[nodiscard]] const std::vector<RecordedOp>& ops() const { return ops_; }
    // The folder's files when recording began: all on disk.
    [[nodiscard]] const std::map<std::string, std::string>& start() const { return start_; }

private:
    std::filesystem::path dir_;
    std::map<std::string, std::string> start_;
    std::vector<RecordedOp> ops_;
    struct Failure {
        FileOp::Kind kind;
        std::string name;
    };
    std::vector<Failure> failures_;
    std::size_t failed_ = 0;
};

// A state to check: how many operations ran before the cut, and its files:
// a key for them, and a folder that holds them the first time a key comes
// (a check keeps what it read from them by key).
using StateCheck =
    std::function<std::string(const std::filesystem::path& dir, std::size_t cutAfter, std::size_t filesKey)>;

struct PowerCutLimits {
    std::uint64_t seed = 1;
    std::size_t maxStates = 60000;
    // Past this, no new round of states starts; the first round, two
    // states after every operation, always runs whole.
    std::chrono::milliseconds budget{3000};
};

struct PowerCutReport {
    std::size_t operations = 0;
    std::size_t states = 0;
    std::size_t distinct = 0;  // of those, told apart by their files and cut
    std::size_t rounds = 0;
    std::vector<std::string> faults;  // the first few, with how to rebuild them
    std::size_t faultCount = 0;
};

// Rebuilds states after every prefix of ops (each round: one state per
// prefix, the first two rounds with everything kept and everything
// unflushed lost, later ones chosen at random) in scratch, a folder of its
// own, and runs check on each; a non-empty answer is a fault.
[[nodiscard]] PowerCutReport checkPowerCuts(const OpRecorder& recorder, const std::filesystem::path& scratch,
                                            const StateCheck& check, const PowerCutLimits& limits);

}  // namespace tessaly::test
