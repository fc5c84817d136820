#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

// The program that holds a local UDP port, as far as the system tells this
// user: on Linux the socket's inode in /proc/net/udp or udp6 found among a
// process's descriptors (another user's are not readable); on Windows the
// owning process of the UDP table, then its image name.
struct PortOwner {
    std::string name;
    std::int64_t pid = 0;
};

[[nodiscard]] std::optional<PortOwner> udpPortOwner(std::uint16_t port);

// "em uso por NAME, PID N" for the port's owner, or empty when it cannot be
// told.
[[nodiscard]] std::string portOwnerText(std::uint16_t port);

// The inodes of the sockets bound to port, local address any, in the text
// of /proc/net/udp or /proc/net/udp6.
[[nodiscard]] std::vector<std::uint64_t> udpSocketInodes(std::string_view procNetUDP, std::uint16_t port);

}  // namespace tessaly
