#include "base/files.h"

#include <fcntl.h>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <share.h>

#include "base/owner_only.h"
#else
#include <unistd.h>
#include <climits>
#endif

namespace tessaly {
namespace fs = std::filesystem;

std::string PathText(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path PathFromText(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

Error fileError(std::string_view op, const fs::path& path, int code) {
    return Error(std::string(op) + " " + PathText(path) + ": " + SystemErrorText(code));
}

namespace {

FileOpHook& fileOpHook() {
    static FileOpHook hook;
    return hook;
}

// 0, or the errno value a test's hook fails the operation with.
int injected(const FileOp& op) {
    const auto& hook = fileOpHook();
    return hook ? hook(op) : 0;
}

#ifdef _WIN32
int openFile(const fs::path& path, int flags) {
    int fd = -1;
    ::_wsopen_s(&fd, path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    return fd;
}
int writeSome(int fd, const char* p, std::size_t n) {
    return ::_write(fd, p, static_cast<unsigned>(n));
}
int readSome(int fd, char* p, std::size_t n) {
    return ::_read(fd, p, static_cast<unsigned>(n));
}
// FlushFileBuffers underneath.
int flushFile(int fd) {
    return ::_commit(fd);
}
int closeFile(int fd) {
    return ::_close(fd);
}
// A new or removed name is durable only once its folder is flushed. NTFS
// journals its metadata in order and flushes a folder's through a handle
// to it: FlushFileBuffers needs GENERIC_WRITE, and CreateFileW opens a
// folder only with FILE_FLAG_BACKUP_SEMANTICS (Microsoft Learn,
// "FlushFileBuffers" and "CreateFileW", "Directories"; NtFlushBuffersFileEx
// lists folder handles among those it flushes). Best effort: a folder that
// cannot be opened so still works. Renames need none of this, see
// RenameOver.
void syncFolderOf(const fs::path& file) noexcept {
    (void)injected(FileOp{.What = FileOp::Kind::FlushFolder, .Path = file});
    try {
        const auto dir = file.has_parent_path() ? file.parent_path() : fs::path(L".");
        HANDLE h = CreateFileW(dir.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return;
        (void)FlushFileBuffers(h);
        CloseHandle(h);
    } catch (...) {  // out of memory for the folder's name: the flush is a bonus
    }
}
// std::filesystem reports C runtime errno values and Windows error codes.
std::string errorText(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return WindowsErrorText(static_cast<unsigned long>(ec.value()));
    return SystemErrorText(ec.value());
}
#else
int openFile(const fs::path& path, int flags) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
ssize_t writeSome(int fd, const char* p, std::size_t n) {
    return ::write(fd, p, n);
}
ssize_t readSome(int fd, char* p, std::size_t n) {
    return ::read(fd, p, n);
}
int flushFile(int fd) {
#ifdef __linux__
    return ::fdatasync(fd);  // the size is data here; times are not needed
#else
    return ::fsync(fd);
#endif
}
int closeFile(int fd) {
    return ::close(fd);
}
// A new, renamed or removed name is durable only once its folder is
// flushed. Best effort: a folder that cannot be opened for reading still
// works. Allocates nothing: it runs after a change that an exception must
// not undo.
void syncFolderOf(const fs::path& file) noexcept {
    (void)injected(FileOp{.What = FileOp::Kind::FlushFolder, .Path = file});
    const std::string& name = file.native();
    const auto slash = name.rfind('/');
    char dir[PATH_MAX] = ".";
    if (slash == 0) {
        dir[0] = '/';
    } else if (slash != std::string::npos) {
        if (slash >= sizeof dir) return;
        name.copy(dir, slash);
        dir[slash] = '\0';
    }
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}
#endif

// Closes on every path.
class FileHandle {
public:
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) (void)closeFile(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    // errno of a failed close, or 0.
    int close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return closeFile(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Writes all of data, flushes it to disk and closes; the first errno, or 0.
int writeFlushClose(FileHandle& file, const fs::path& path, std::string_view data) {
    if (const int err = injected(FileOp{.What = FileOp::Kind::Write, .Path = path, .Data = data}); err != 0) {
        (void)file.close();
        return err;
    }
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const auto n = writeSome(file.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            (void)file.close();
            return err;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (const int err = injected(FileOp{.What = FileOp::Kind::Flush, .Path = path}); err != 0) {
        (void)file.close();
        return err;
    }
    if (flushFile(file.get()) != 0) {
        const int err = errno;
        (void)file.close();
        return err;
    }
    return file.close();
}

}  // namespace

Result<void> MakePrivateDir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
#ifdef _WIN32
    // create_directories copes with root names ("C:", "\\server\share"),
    // which a walk over the parts would try, and fail, to create.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error("mkdir " + PathText(dir) + ": " + errorText(ec)));
    // Only a folder made here: an existing one may be shared on purpose.
    if (auto r = restrictToOwner(dir); !r) return r;
#else
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (fs::is_directory(partial, ec)) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(fileError("mkdir", partial, errno));
        }
    }
#endif
    if (!fs::is_directory(dir, ec)) return std::unexpected(fileError("mkdir", dir, ENOTDIR));
    return {};
}

void SetFileOpHook(FileOpHook hook) {
    fileOpHook() = std::move(hook);
}

Result<void> WritePrivateFile(const fs::path& path, std::string_view data) {
    if (const int err = injected(FileOp{.What = FileOp::Kind::Open, .Path = path, .Truncate = true}); err != 0) {
        return std::unexpected(fileError("open", path, err));
    }
    FileHandle file(openFile(path, O_WRONLY | O_CREAT | O_TRUNC));
    if (!file.valid()) return std::unexpected(fileError("open", path, errno));
    if (const int err = writeFlushClose(file, path, data); err != 0)
        return std::unexpected(fileError("write", path, err));
    return {};
}

Result<void> AppendPrivateFile(const fs::path& path, std::string_view data) {
    if (const int err = injected(FileOp{.What = FileOp::Kind::Open, .Path = path}); err != 0) {
        return std::unexpected(fileError("open", path, err));
    }
    // Created apart, so the folder is flushed only when its entry is new.
    int fd = openFile(path, O_WRONLY | O_APPEND);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
        fd = openFile(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
        created = fd >= 0;
    }
    FileHandle file(fd);
    if (!file.valid()) return std::unexpected(fileError("open", path, errno));
    if (const int err = writeFlushClose(file, path, data); err != 0) {
        return std::unexpected(fileError("write", path, err));
    }
    if (created) syncFolderOf(path);
    return {};
}
Result<void> RenameOver(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    // MOVEFILE_WRITE_THROUGH: "the function does not return until the file
    // is actually moved on the disk" (Microsoft Learn, "MoveFileExW"); NTFS
    // journals the replacement of the name as one change, so after a power
    // cut the name holds the old or the new file, and the new file's data
    // is already flushed by WritePrivateFile. No folder flush needed.
    if (const int err = injected(FileOp{.What = FileOp::Kind::Rename, .Path = from, .To = &to, .Durable = true});
        err != 0) {
        return std::unexpected(Error("rename " + PathText(from) + " " + PathText(to) + ": " + SystemErrorText(err)));
    }
    // Fails while another handle holds `to` open without delete sharing (an
    // antivirus scanning it, say): reported, and from is left to the caller.
    // Done directly because std::filesystem::rename may fall back to copying
    // and reports every failure as a bare I/O error.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const auto code = GetLastError();
        return std::unexpected(Error("rename " + PathText(from) + " " + PathText(to) + ": " + WindowsErrorText(code)));
    }
#else
    if (const int err = injected(FileOp{.What = FileOp::Kind::Rename, .Path = from, .To = &to}); err != 0) {
        return std::unexpected(Error("rename " + PathText(from) + " " + PathText(to) + ": " + SystemErrorText(err)));
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(Error("rename " + PathText(from) + " " + PathText(to) + ": " + ec.message()));
    syncFolderOf(to);
#endif
    return {};
}

Result<void> ReplacePrivateFile(const fs::path& path, const fs::path& tmp, std::string_view data) {
    const auto discard = [&tmp]() noexcept {
        try {
            (void)RemoveFile(tmp);
        } catch (...) {  // out of memory telling why: left for the next write, which truncates it
        }
    };
    Result<void> r;
    try {
        r = WritePrivateFile(tmp, data);
        if (r) r = RenameOver(tmp, path);
    } catch (...) {
        discard();
        throw;
    }
    if (!r) discard();
    return r;
}

Result<void> RemoveFile(const fs::path& path) {
    if (const int err = injected(FileOp{.What = FileOp::Kind::Remove, .Path = path}); err != 0) {
        return std::unexpected(fileError("remove", path, err));
    }
#ifdef _WIN32
    if (!DeleteFileW(path.c_str())) {
        const auto code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        return std::unexpected(Error("remove " + PathText(path) + ": " + WindowsErrorText(code)));
    }
    syncFolderOf(path);
#else
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(fileError("remove", path, errno));
    }
    syncFolderOf(path);
#endif
    return {};
}

Result<bool> ReadFileChunks(const fs::path& path, const std::function<void(std::string_view)>& onChunk) {
    FileHandle file(openFile(path, O_RDONLY));
    if (!file.valid()) {
        if (errno == ENOENT) return false;
        return std::unexpected(fileError("open", path, errno));
    }
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        const auto n = readSome(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fileError("read", path, errno));
        }
        if (n == 0) return true;
        onChunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace tessaly
