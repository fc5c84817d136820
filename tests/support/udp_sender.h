#pragma once

#include <cstdint>
#include <string_view>

namespace tessaly::test {

// Sends one datagram holding exactly `bytes` to 127.0.0.1:port; throws on failure.
void sendUDP(std::uint16_t port, std::string_view bytes);

// A UDP port that nothing on this host was bound to a moment ago.
[[nodiscard]] std::uint16_t freeUDPPort();

}  // namespace tessaly::test
