#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace tessaly {

// A UDP socket bound to 0.0.0.0:port with its own read thread, which hands
// each datagram, in arrival order, to onDatagram. close() (or destruction)
// ends the thread before the socket is released, so the reader never touches
// a closed or reused descriptor.
class UdpListener {
public:
    using Handler = std::function<void(std::string_view datagram)>;

    // Binds and starts reading. The error text is the system's.
    [[nodiscard]] static Result<std::unique_ptr<UdpListener>> open(std::uint16_t port, Handler onDatagram);

    ~UdpListener();
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    // Idempotent. Must not be called from the read thread.
    void close();
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

    struct Impl;

private:
    UdpListener(std::unique_ptr<Impl> impl, std::uint16_t port);
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_;
};

}  // namespace tessaly
