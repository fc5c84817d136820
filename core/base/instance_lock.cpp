#include "base/instance_lock.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <sys/file.h>
#endif

namespace tessaly {
namespace fs = std::filesystem;

namespace {

LockError unusable(const fs::path& dir, Error cause) {
    return LockError{LockError::Kind::Unusable,
                     Error::Wrap("não foi possível usar a pasta de dados " + PathText(dir) + ": ", std::move(cause))};
}

// The holder's process id as the lock file states it. It can be an earlier
// holder's for the moment between a new holder's lock and its write; it is
// only shown to people.
std::optional<unsigned long> parsePID(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned long pid = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<unsigned long>(c - '0');
    }
    return pid;
}

LockError heldByAnother(const fs::path& dir, std::optional<unsigned long> pid) {
    const std::string who = pid ? "outro Tessaly Agent (processo " + std::to_string(*pid) + ")" : "outro Tessaly Agent";
    return LockError{LockError::Kind::HeldByAnother,
                     Error(who + " já está rodando com a pasta de dados " + PathText(dir))};
}

#ifdef _WIN32

// The byte locked, far past the process id at the start of the file: a
// Windows lock also blocks reads, and others read the id. SQLite locks at
// the same offset for the same reason.
constexpr DWORD lockOffset = 0x40000000;

Error windowsFileError(std::string_view op, const fs::path& path, DWORD code) {
    return Error(std::string(op) + " " + PathText(path) + ": " + WindowsErrorText(code));
}

std::optional<unsigned long> readPID(HANDLE h) {
    char buf[32];
    OVERLAPPED at{};
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, &at)) return std::nullopt;
    return parsePID(std::string_view(buf, n));
}

void writePID(HANDLE h) {
    const std::string text = std::to_string(GetCurrentProcessId()) + "\n";
    OVERLAPPED at{};
    DWORD n = 0;
    // Informational only: a failure changes nothing.
    if (WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, &at)) {
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(n);
        if (SetFilePointerEx(h, end, nullptr, FILE_BEGIN)) SetEndOfFile(h);
    }
}

#else

std::optional<unsigned long> readPID(int fd) {
    char buf[32];
    ssize_t n = 0;
    do {
        n = ::pread(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    return parsePID(std::string_view(buf, static_cast<std::size_t>(n)));
}

void writePID(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    // Informational only: a failure changes nothing.
    if (::ftruncate(fd, 0) != 0) return;
    [[maybe_unused]] const auto n = ::pwrite(fd, text.data(), text.size(), 0);
}

#endif

}  // namespace

std::expected<InstanceLock, LockError> InstanceLock::Acquire(const fs::path& dir) {
    if (auto r = MakePrivateDir(dir); !r) return std::unexpected(unusable(dir, r.error()));
    fs::path path = dir / fileName;
#ifdef _WIN32
    // Every kind of sharing, so that a backup tool or a scanner opening the
    // file can never look like another agent; the lock below decides. The
    // handle is not inherited by child processes (no security attributes).
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::unexpected(unusable(dir, windowsFileError("open", path, GetLastError())));
    }
    OVERLAPPED at{};
    at.Offset = lockOffset;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION) {
            const auto pid = readPID(h);
            CloseHandle(h);
            return std::unexpected(heldByAnother(dir, pid));
        }
        CloseHandle(h);
        return std::unexpected(unusable(dir, windowsFileError("lock", path, code)));
    }
    writePID(h);
    return InstanceLock(std::move(path), h);
#else
    // O_CLOEXEC matters: a flock() belongs to the open file, so a child
    // that inherited the descriptor (a browser the program opened, say)
    // would keep the directory locked after the agent ended. And flock(),
    // not fcntl(): an fcntl lock belongs to the process, so a second
    // acquire in the same process would succeed and any close() of the
    // file would drop it.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(unusable(dir, fileError("open", path, errno)));
    int r = 0;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            const auto pid = readPID(fd);
            ::close(fd);
            return std::unexpected(heldByAnother(dir, pid));
        }
        ::close(fd);
        return std::unexpected(unusable(dir, fileError("lock", path, err)));
    }
    writePID(fd);
    return InstanceLock(std::move(path), fd);
#endif
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, noHandle)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, noHandle);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    release();
}

void InstanceLock::release() noexcept {
    // Closing the only handle releases the lock. The file stays: see the class.
    if (handle_ == noHandle) return;
#ifdef _WIN32
    CloseHandle(static_cast<HANDLE>(handle_));
#else
    ::close(handle_);
#endif
    handle_ = noHandle;
}

}  // namespace tessaly
