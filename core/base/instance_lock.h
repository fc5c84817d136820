#pragma once

#include <expected>
#include <filesystem>

#include "base/error.h"

namespace tessaly {

// Why InstanceLock::Acquire failed.
struct LockError {
    enum class Kind {
        HeldByAnother,  // another agent (any process) runs on this data directory
        Unusable,       // the directory or the lock file cannot be made or locked
    };
    Kind Reason;
    Error Failure;  // the sentence the operator reads
};

// One agent per data directory. Two agents on one directory would both
// append to and rewrite queue.jsonl, and each rewrite would drop what the
// other appended meanwhile. So an agent holds an OS lock on the file
// agent.lock in its data directory for its whole life: flock() on POSIX,
// LockFileEx on Windows. The system releases it when the process ends, even
// by SIGKILL or a crash, so a lock is never left stale; the file itself
// stays (removing it would let two agents lock two different files of the
// same name). It holds the holder's process id, for people only.
class InstanceLock {
public:
    // Creates dir (owner-only) when missing, then takes the lock without
    // waiting. A second Acquire on the same directory fails with
    // HeldByAnother, from another process or from this one.
    [[nodiscard]] static std::expected<InstanceLock, LockError> Acquire(const std::filesystem::path& dir);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();  // releases

    // The lock file.
    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return path_; }

    static constexpr const char* fileName = "agent.lock";

private:
#ifdef _WIN32
    using Handle = void*;  // HANDLE, without <windows.h> in every includer
    static constexpr Handle noHandle = nullptr;
#else
    using Handle = int;
    static constexpr Handle noHandle = -1;
#endif
    InstanceLock(std::filesystem::path path, Handle handle) noexcept : path_(std::move(path)), handle_(handle) {}
    void release() noexcept;

    std::filesystem::path path_;
    Handle handle_ = noHandle;
};

}  // namespace tessaly
