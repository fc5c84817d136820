#include "agent/udp_listener.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
// winsock2.h must precede the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on
#ifndef SIO_UDP_CONNRESET  // missing from MinGW's headers
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#else
#include <fcntl.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include "agent/port_owner.h"

namespace tessaly {
namespace {

// The largest UDP payload fits whole, so no datagram is ever truncated.
constexpr std::size_t readBufferSize = 65535;

#ifdef _WIN32
using NativeSocket = SOCKET;
using BufferLength = int;
constexpr NativeSocket noSocket = INVALID_SOCKET;

int lastSocketError() {
    return WSAGetLastError();
}

void closeSocket(NativeSocket s) {
    ::closesocket(s);
}

std::string osErrorText(int code) {
    return WindowsErrorText(static_cast<unsigned long>(code));
}

// Winsock needs one WSAStartup per process before any socket call; it is
// never undone, the process ending releases it.
Result<void> startSockets() {
    static const int status = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (status != 0) return Fail("WSAStartup: " + osErrorText(status));
    return {};
}
#else
using NativeSocket = int;
using BufferLength = std::size_t;
constexpr NativeSocket noSocket = -1;

int lastSocketError() {
    return errno;
}

void closeSocket(NativeSocket s) {
    ::close(s);
}

std::string osErrorText(int code) {
    return SystemErrorText(code);
}

Result<void> startSockets() {
    return {};
}
#endif

// "<call>: <system text>", without the trailing period and line break that
// some systems add.
// Errors after which no read of the socket can succeed.
bool failsForGood(int code) {
#ifdef _WIN32
    return code == WSAENOTSOCK || code == WSAEINVAL || code == WSAENETDOWN || code == WSANOTINITIALISED;
#else
    return code == EBADF || code == ENOTSOCK || code == EINVAL;
#endif
}

Error socketError(std::string_view call, int code) {
    std::string text = osErrorText(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return Error(std::string(call) + ": " + text);
}

NativeSocket openSocket() {
#ifdef _WIN32
    return WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#elif defined(SOCK_CLOEXEC)
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s != -1) ::fcntl(s, F_SETFD, FD_CLOEXEC);
    return s;
#endif
}

#ifdef _WIN32
void wakeReader(std::uint16_t port) {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    (void)::sendto(s, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::closesocket(s);
}
#endif

}  // namespace

struct UDPListener::Impl {
    NativeSocket socket = noSocket;
    Handler onDatagrams;
    UDPListener::Options options;
    std::thread reader;
    std::thread deliverer;
    std::atomic<bool> closing{false};
    // Lets a reader that is backing off from repeated errors wake at once on close.
    struct BackOff {
        std::mutex mu;
        std::condition_variable cv;
    } backOff;
    // The hand-off from reader to deliverer.
    struct HandOff {
        std::mutex mu;
        std::condition_variable arrived;  // a datagram, or the reader's end
        std::condition_variable drained;  // room again
        std::vector<Datagram> pending;
        std::size_t pendingBytes = 0;
        bool readerDone = false;
    } handOff;
    // Serialises close() callers, so each returns only once both threads are gone.
    struct Closer {
        std::mutex mu;
        bool closed = false;
    } closer;
    std::uint16_t port = 0;

    void readLoop();
    void handOver(const char* data, std::size_t size, std::uint32_t from);
    void deliverLoop();
    void close();
};

void UDPListener::Impl::handOver(const char* data, std::size_t size, std::uint32_t from) {
    Datagram datagram{std::string(data, size), NowUTC(), from};
    std::unique_lock lock(handOff.mu);
    // A full hand-off holds the reader; the socket's buffer then takes the
    // overflow. Closing lets the last one in, so close() delivers it.
    handOff.drained.wait(lock, [&] { return handOff.pendingBytes < options.HandOffBytes || closing.load(); });
    handOff.pending.push_back(std::move(datagram));
    handOff.pendingBytes += size;
    lock.unlock();
    handOff.arrived.notify_one();
}

void UDPListener::Impl::readLoop() {
    std::vector<char> buffer(readBufferSize);
    int failuresInARow = 0;
    for (;;) {
        sockaddr_in sender{};
        socklen_t senderSize = sizeof sender;
        const auto n = ::recvfrom(socket, buffer.data(), static_cast<BufferLength>(buffer.size()), 0,
                                  reinterpret_cast<sockaddr*>(&sender), &senderSize);
        // Checked before the result: the wake-up from close() reads as an
        // empty datagram on POSIX and as an error of varying code on Windows.
        if (closing.load()) break;
        if (n >= 0) {
            failuresInARow = 0;
            try {
                const bool named = senderSize >= static_cast<socklen_t>(sizeof sender) && sender.sin_family == AF_INET;
                handOver(buffer.data(), static_cast<std::size_t>(n), named ? ntohl(sender.sin_addr.s_addr) : 0);
            } catch (const std::exception&) {
                // Out of memory for one datagram must not end the intake.
            }
            continue;
        }
        const int code = lastSocketError();
#ifdef _WIN32
        if (code == WSAETIMEDOUT) continue;  // the periodic look at closing
#else
        if (code == EINTR) continue;
#endif
        if (failsForGood(code)) {
            if (options.OnFailed) {
                try {
                    options.OnFailed(socketError("recvfrom", code).Text());
                } catch (const std::exception&) {
                    // The reader ends all the same.
                }
            }
            break;
        }
        // Other errors (Windows reports an ICMP port-unreachable on UDP as
        // WSAECONNRESET) are passing; a persistent one must not spin a core.
        if (++failuresInARow > 1) {
            const auto pause = std::chrono::milliseconds(std::min(1 << std::min(failuresInARow, 8), 200));
            std::unique_lock lock(backOff.mu);
            backOff.cv.wait_for(lock, pause, [this] { return closing.load(); });
        }
    }
    {
        std::lock_guard lock(handOff.mu);
        handOff.readerDone = true;
    }
    handOff.arrived.notify_one();
}

void UDPListener::Impl::deliverLoop() {
    std::vector<Datagram> batch;
    for (;;) {
        {
            std::unique_lock lock(handOff.mu);
            handOff.arrived.wait(lock, [&] { return !handOff.pending.empty() || handOff.readerDone; });
            if (handOff.pending.empty()) return;  // the reader has ended and all is handed over
            batch.swap(handOff.pending);
            handOff.pendingBytes = 0;
        }
        handOff.drained.notify_one();
        try {
            onDatagrams(batch);
        } catch (const std::exception&) {
            // What the handler could not take must not end the intake.
        }
        batch.clear();
    }
}

void UDPListener::Impl::close() {
    std::lock_guard guard(closer.mu);
    if (closer.closed) return;
    closer.closed = true;
    {
        std::lock_guard lock(backOff.mu);
        closing.store(true);
    }
    backOff.cv.notify_all();
    {
        // Under handOff.mu, so a reader about to wait for room sees closing.
        std::lock_guard lock(handOff.mu);
    }
    handOff.drained.notify_all();
#ifdef _WIN32
    // closesocket would wake a blocked recvfrom, but a reader busy handing
    // over would then call recvfrom on a closed, maybe reused, handle.
    // So: wake it with an empty datagram (the receive timeout covers a lost
    // one), join, and only then close.
    wakeReader(port);
    if (reader.joinable()) reader.join();
#else
    // close() alone does not wake a thread blocked in recvfrom on Linux, and a
    // descriptor closed under the reader could be reused by another open.
    // shutdown() wakes it; the descriptor is released only after the join.
    ::shutdown(socket, SHUT_RDWR);
    if (reader.joinable()) reader.join();
#endif
    // The deliverer hands over what the reader left, then ends.
    if (deliverer.joinable()) deliverer.join();
    closeSocket(socket);
    socket = noSocket;
}

Result<std::unique_ptr<UDPListener>> UDPListener::Open(std::uint16_t port, Handler onDatagrams, Options options,
                                                       std::string* cause) {
    auto opened = open(port, std::move(onDatagrams), options, cause);
    if (!opened && cause != nullptr && cause->empty()) *cause = opened.error().Text();
    return opened;
}

Result<std::unique_ptr<UDPListener>> UDPListener::open(std::uint16_t port, Handler onDatagrams, Options options,
                                                       std::string* cause) {
    if (auto started = startSockets(); !started) return std::unexpected(started.error());

    auto impl = std::make_unique<Impl>();
    impl->onDatagrams = std::move(onDatagrams);
    impl->options = options;
    impl->socket = openSocket();
    if (impl->socket == noSocket) return std::unexpected(socketError("socket", lastSocketError()));
    const NativeSocket s = impl->socket;
    const auto failAt = [&](std::string_view call) {
        const int code = lastSocketError();
        closeSocket(s);
        return std::unexpected(socketError(call, code));
    };

#ifdef _WIN32
    // Without it Windows lets a socket that set SO_REUSEADDR take the port
    // from under us; with it a port in use is refused as on other systems.
    const BOOL exclusive = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive) !=
        0) {
        return failAt("setsockopt");
    }
    // We never send, but a stray ICMP port-unreachable would otherwise fail
    // the next read.
    BOOL reportReset = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned, nullptr, nullptr);
#endif

    // Covers the moments the reader is not scheduled during a burst. A
    // smaller buffer than asked for only risks drops under bursts; Linux caps
    // it at net.core.rmem_max unless the process may force it.
    const int receiveBuffer = options.ReceiveBufferBytes;
    (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
#ifdef SO_RCVBUFFORCE
    int granted = 0;
    socklen_t grantedSize = sizeof granted;
    if (::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &granted, &grantedSize) == 0 && granted < receiveBuffer) {
        (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer);
    }
#endif

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(options.ThisPCAlone ? INADDR_LOOPBACK : INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int code = lastSocketError();
        closeSocket(s);
        std::string text = socketError("bind", code).Text();
        // Another add-on on N1MM's port is common: say which, when the system tells.
#ifdef _WIN32
        const bool inUse = code == WSAEADDRINUSE || code == WSAEACCES;
#else
        const bool inUse = code == EADDRINUSE;
#endif
        if (inUse) {
            const std::string owner = portOwnerText(port);
            if (!owner.empty()) text += " (" + owner + ")";
            if (cause != nullptr) *cause = owner.empty() ? "em uso por outro programa" : owner;
        }
#ifndef _WIN32
        if (code == EACCES && cause != nullptr) *cause = "sem permissão para usá-la";
#endif
        return Fail(text);
    }

    sockaddr_in bound{};
    socklen_t boundSize = sizeof bound;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundSize) != 0) return failAt("getsockname");
    impl->port = ntohs(bound.sin_port);
#ifdef _WIN32
    // A reader that missed its wake-up still sees closing within a second.
    const DWORD readTimeout = 1000;
    (void)::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&readTimeout), sizeof readTimeout);
#endif

    try {
        impl->deliverer = std::thread([raw = impl.get()] { raw->deliverLoop(); });
    } catch (const std::system_error& e) {
        closeSocket(s);
        return Fail(std::string("thread: ") + e.what());
    }
    try {
        impl->reader = std::thread([raw = impl.get()] { raw->readLoop(); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(impl->handOff.mu);
            impl->handOff.readerDone = true;
        }
        impl->handOff.arrived.notify_one();
        impl->deliverer.join();
        closeSocket(s);
        return Fail(std::string("thread: ") + e.what());
    }
    return std::unique_ptr<UDPListener>(new UDPListener(std::move(impl), ntohs(bound.sin_port)));
}

UDPListener::UDPListener(std::unique_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}

UDPListener::~UDPListener() {
    Close();
}

void UDPListener::Close() {
    impl_->close();
}

}  // namespace tessaly
