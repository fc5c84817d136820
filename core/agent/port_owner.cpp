#include "agent/port_owner.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
// clang-format on
#endif

namespace tessaly {
namespace {

// The line's fields split at runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const std::size_t begin = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        if (at > begin) out.push_back(line.substr(begin, at - begin));
    }
    return out;
}

template <class T>
bool parse(std::string_view text, T& value, int base) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

#ifndef _WIN32
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<PortOwner> ownerOfInodes(const std::vector<std::uint64_t>& inodes) {
    namespace fs = std::filesystem;
    std::vector<std::string> targets;
    for (const auto inode : inodes) targets.push_back("socket:[" + std::to_string(inode) + "]");
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pidText = proc->path().filename().string();
        std::int64_t pid = 0;
        if (!parse(std::string_view(pidText), pid, 10)) continue;
        std::error_code fdError;
        // Another user's process: not readable, and not told.
        for (fs::directory_iterator fd(proc->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            std::error_code linkError;
            const auto target = fs::read_symlink(fd->path(), linkError);
            if (linkError) continue;
            if (std::find(targets.begin(), targets.end(), target.string()) == targets.end()) continue;
            std::string name = readAll(proc->path() / "comm");
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
            if (name.empty()) return std::nullopt;
            return PortOwner{std::move(name), pid};
        }
    }
    return std::nullopt;
}
#endif

}  // namespace

std::vector<std::uint64_t> udpSocketInodes(std::string_view procNetUDP, std::uint16_t port) {
    std::vector<std::uint64_t> inodes;
    std::size_t at = 0;
    while (at < procNetUDP.size()) {
        auto end = procNetUDP.find('\n', at);
        if (end == std::string_view::npos) end = procNetUDP.size();
        const auto f = fields(procNetUDP.substr(at, end - at));
        at = end + 1;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (f.size() < 10) continue;
        const auto colon = f[1].rfind(':');
        unsigned localPort = 0;
        std::uint64_t inode = 0;
        if (colon == std::string_view::npos || !parse(f[1].substr(colon + 1), localPort, 16)) continue;
        if (localPort != port || !parse(f[9], inode, 10) || inode == 0) continue;
        inodes.push_back(inode);
    }
    return inodes;
}

std::optional<PortOwner> udpPortOwner(std::uint16_t port) {
#ifdef _WIN32
    ULONG size = 0;
    std::vector<char> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the two calls.
    for (int tries = 0; tries < 3 && result == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buffer.resize(size > 0 ? size : sizeof(MIB_UDPTABLE_OWNER_PID));
        size = static_cast<ULONG>(buffer.size());
        result = GetExtendedUdpTable(buffer.data(), &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
    }
    if (result != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
    DWORD pid = 0;
    for (DWORD i = 0; i < table->dwNumEntries && pid == 0; ++i) {
        const auto& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port) pid = row.dwOwningPid;
    }
    if (pid == 0) return std::nullopt;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<PortOwner> owner;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID != pid) continue;
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, entry.szExeFile, -1, nullptr, 0, nullptr, nullptr);
        if (bytes > 1) {
            std::string name(static_cast<std::size_t>(bytes), '\0');
            WideCharToMultiByte(CP_UTF8, 0, entry.szExeFile, -1, name.data(), bytes, nullptr, nullptr);
            name.resize(static_cast<std::size_t>(bytes - 1));
            owner = PortOwner{std::move(name), static_cast<std::int64_t>(pid)};
        }
        break;
    }
    CloseHandle(snapshot);
    return owner;
#else
    std::vector<std::uint64_t> inodes = udpSocketInodes(readAll("/proc/net/udp"), port);
    const auto v6 = udpSocketInodes(readAll("/proc/net/udp6"), port);
    inodes.insert(inodes.end(), v6.begin(), v6.end());
    if (inodes.empty()) return std::nullopt;
    return ownerOfInodes(inodes);
#endif
}

std::string portOwnerText(std::uint16_t port) {
    try {
        const auto owner = udpPortOwner(port);
        if (!owner) return {};
        // A process names itself: bounded here, made visible where it is shown.
        constexpr std::size_t maxName = 64;
        std::string name = owner->name.substr(0, maxName);
        if (owner->name.size() > maxName) name += "…";
        return "em uso por " + name + ", PID " + std::to_string(owner->pid);
    } catch (const std::exception&) {
        return {};  // only a courtesy: the reason stands without it
    }
}

}  // namespace tessaly
