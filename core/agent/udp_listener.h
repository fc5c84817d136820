#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time_text.h"

namespace tessaly {

// One datagram as read, with the time it was read and its sender's IPv4
// address (host byte order; 0 when unknown).
struct Datagram {
    std::string Text;
    TimePoint ReceivedAt;
    std::uint32_t From = 0;
};

// A UDP socket bound to port on every interface, or on 127.0.0.1 alone. Its read thread only receives and
// hands each datagram over to a second thread, which passes everything that
// arrived meanwhile, in arrival order, to onDatagrams: so a burst waits in
// memory rather than overflowing the socket's buffer while the handler
// writes to disk. Close() (or destruction) ends the reader before the socket
// is released, so it never touches a closed or reused descriptor, and hands
// over what was read before it returns.
class UDPListener {
public:
    using Handler = std::function<void(std::vector<Datagram>& batch)>;

    struct Options {
        // The hand-off holds this many bytes of datagrams before the reader
        // waits (and the socket's own buffer fills): seconds of a flood.
        std::size_t HandOffBytes = std::size_t{64} << 20;
        // Asked of the system, which may give less.
        int ReceiveBufferBytes = 8 << 20;
        // Bound to 127.0.0.1 alone: no other computer can reach the port.
        bool ThisPCAlone = false;
        // Called from the reader when the socket fails for good (no read
        // can succeed again), with the system's words; it reads no more.
        std::function<void(const std::string& why)> OnFailed;
    };

    // Binds and starts reading. The error text is the system's; cause, if
    // given, gets the operator's words for it ("em uso por N1MM, PID 12").
    [[nodiscard]] static Result<std::unique_ptr<UDPListener>> Open(std::uint16_t port, Handler onDatagrams,
                                                                   Options options, std::string* cause = nullptr);
    [[nodiscard]] static Result<std::unique_ptr<UDPListener>> Open(std::uint16_t port, Handler onDatagrams) {
        return Open(port, std::move(onDatagrams), Options{});
    }

    ~UDPListener();
    UDPListener(const UDPListener&) = delete;
    UDPListener& operator=(const UDPListener&) = delete;

    // Idempotent. Must not be called from the read thread.
    void Close();
    [[nodiscard]] std::uint16_t Port() const noexcept { return port_; }

    struct Impl;

private:
    [[nodiscard]] static Result<std::unique_ptr<UDPListener>> open(std::uint16_t port, Handler onDatagrams,
                                                                   Options options, std::string* cause);
    UDPListener(std::unique_ptr<Impl> impl, std::uint16_t port);
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_;
};

}  // namespace tessaly
