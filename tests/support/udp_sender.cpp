#include "support/udp_sender.h"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#endif

namespace tessaly::test {
namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket noSocket = INVALID_SOCKET;
using BufferLength = int;
std::string lastError() {
    return "error " + std::to_string(WSAGetLastError());
}
void closeSocket(NativeSocket s) {
    ::closesocket(s);
}
#else
using NativeSocket = int;
constexpr NativeSocket noSocket = -1;
using BufferLength = std::size_t;
std::string lastError() {
    return std::strerror(errno);
}
void closeSocket(NativeSocket s) {
    ::close(s);
}
#endif

class Socket {
public:
    Socket() {
#ifdef _WIN32
        static const bool started = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        if (!started) throw std::runtime_error("WSAStartup failed");
#endif
        s_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (s_ == noSocket) throw std::runtime_error("socket: " + lastError());
    }
    ~Socket() { closeSocket(s_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    [[nodiscard]] NativeSocket get() const noexcept { return s_; }

private:
    NativeSocket s_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace

void sendUDP(std::uint16_t port, std::string_view bytes) {
    Socket s;
    const sockaddr_in to = loopback(port);
    const auto sent = ::sendto(s.get(), bytes.data(), static_cast<BufferLength>(bytes.size()), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0 || static_cast<std::size_t>(sent) != bytes.size()) {
        throw std::runtime_error("sendto: " + lastError());
    }
}

std::uint16_t freeUDPPort() {
    Socket s;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bind: " + lastError());
    }
    socklen_t size = sizeof address;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("getsockname: " + lastError());
    }
    return ntohs(address.sin_port);
}

}  // namespace tessaly::test
