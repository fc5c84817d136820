#pragma once

#ifdef _WIN32
#include <windows.h>

#include <filesystem>

namespace tessaly::test {

// Holds an existing file open the way an antivirus scanner or a backup tool
// may: reading and writing shared, deleting (and so renaming over it) not.
class HeldFile {
public:
    explicit HeldFile(const std::filesystem::path& path)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldFile() { release(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    [[nodiscard]] bool held() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    void release() noexcept {
        if (held()) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

}  // namespace tessaly::test
#endif
