#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#else
#include <unistd.h>
#endif

namespace tessaly::test {

// This test program as the system names it to others: its image name on
// Windows, its comm on Linux.
inline std::string thisProgramName() {
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const auto name = std::filesystem::path(std::wstring(path, n)).filename().u8string();
    return std::string(name.begin(), name.end());
#else
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
#endif
}

inline std::int64_t thisPID() {
#ifdef _WIN32
    return static_cast<std::int64_t>(GetCurrentProcessId());
#else
    return static_cast<std::int64_t>(::getpid());
#endif
}

}  // namespace tessaly::test
