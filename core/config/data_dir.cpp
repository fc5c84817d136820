#include "config/config.h"

#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>
#else
#include <unistd.h>
#include <climits>
#endif

namespace tessaly {
namespace fs = std::filesystem;

namespace {

constexpr const char* folderName = "TessalyAgent";

#ifndef _WIN32
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
#endif

#ifdef _WIN32
// UTF-8 whatever the ANSI code page (path::string() may use that one).
std::string utf8(const wchar_t* text, DWORD n) {
    if (n == 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr, nullptr);
    return out;
}
#endif

// The system's per-user configuration folder, or empty.
fs::path userConfigDir() {
#ifdef _WIN32
    PWSTR path = nullptr;
    fs::path result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path))) result = fs::path(path);
    CoTaskMemFree(path);
    return result;
#elif defined(__APPLE__)
    const auto home = env("HOME");
    return home.empty() ? fs::path() : fs::path(home) / "Library" / "Application Support";
#else
    const auto xdg = env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules.
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return xdg;
    const auto home = env("HOME");
    return home.empty() ? fs::path() : fs::path(home) / ".config";
#endif
}

}  // namespace

fs::path DataDir() {
#ifdef _WIN32
    if (const wchar_t* v = _wgetenv(L"TESSALY_AGENT_DIR"); v && *v) return fs::path(v);
#else
    if (auto v = env("TESSALY_AGENT_DIR"); !v.empty()) return v;
#endif
    const auto base = userConfigDir();
    if (base.empty()) return fs::path(".") / folderName;
    return base / folderName;
}

std::string HostName() {
#ifdef _WIN32
    wchar_t buf[256];
    DWORD n = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
    return utf8(buf, n);
#else
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
#endif
}

std::string ComputerName() {
#ifdef _WIN32
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buf, &n)) return {};
    return utf8(buf, n);
#else
    return HostName();
#endif
}

}  // namespace tessaly
