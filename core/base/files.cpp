#include "base/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <windows.h>

#include "base/owner_only.h"
#else
#include <unistd.h>
#endif

namespace tessaly {
namespace fs = std::filesystem;

std::string pathText(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

Error fileError(std::string_view op, const fs::path& path, int code) {
    return Error(std::string(op) + " " + pathText(path) + ": " + systemErrorText(code));
}

namespace {

#ifdef _WIN32
int openFile(const fs::path& path, int flags) {
    int fd = -1;
    ::_wsopen_s(&fd, path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    return fd;
}
int writeSome(int fd, const char* p, std::size_t n) {
    return ::_write(fd, p, static_cast<unsigned>(n));
}
int closeFile(int fd) { return ::_close(fd); }
// std::filesystem reports C runtime errno values and Windows error codes.
std::string errorText(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return windowsErrorText(static_cast<unsigned long>(ec.value()));
    return systemErrorText(ec.value());
}
#else
int openFile(const fs::path& path, int flags) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
ssize_t writeSome(int fd, const char* p, std::size_t n) { return ::write(fd, p, n); }
int closeFile(int fd) { return ::close(fd); }
#endif

Result<void> writeAll(const fs::path& path, int flags, std::string_view data) {
    const int fd = openFile(path, flags);
    if (fd < 0) return std::unexpected(fileError("open", path, errno));
    const char* p = data.data();
    std::size_t left = data.size();
    int err = 0;
    while (left > 0) {
        const auto n = writeSome(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (closeFile(fd) != 0 && err == 0) err = errno;
    if (err != 0) return std::unexpected(fileError("write", path, err));
    return {};
}

}  // namespace

Result<void> makePrivateDir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
#ifdef _WIN32
    // create_directories copes with root names ("C:", "\\server\share"),
    // which a walk over the parts would try, and fail, to create.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error("mkdir " + pathText(dir) + ": " + errorText(ec)));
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

Result<void> writePrivateFile(const fs::path& path, std::string_view data) {
    return writeAll(path, O_WRONLY | O_CREAT | O_TRUNC, data);
}

Result<void> appendPrivateFile(const fs::path& path, std::string_view data) {
    return writeAll(path, O_WRONLY | O_CREAT | O_APPEND, data);
}

Result<void> replaceFile(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    // Fails while another handle holds `to` open without delete sharing (an
    // antivirus scanning it, say): reported, and from is left for the next try.
    // Done directly because std::filesystem::rename may fall back to copying
    // and reports every failure as a bare I/O error.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const auto code = GetLastError();
        return std::unexpected(Error("rename " + pathText(from) + " " + pathText(to) + ": " + windowsErrorText(code)));
    }
#else
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(Error("rename " + pathText(from) + " " + pathText(to) + ": " + ec.message()));
#endif
    return {};
}

}  // namespace tessaly
