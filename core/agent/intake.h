#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tessaly {

class Forwarding;
class Report;
class UDPListener;
struct Datagram;

// Where contacts come in: the UDP port N1MM broadcasts to, and the queue
// each contact is written to before it is reported. Also tells the operator
// once per opened port when N1MM sends, but no contacts, while this data
// folder never received one.
class Intake {
public:
    // onQueued: a contact is on its way to the queue (the sender may start).
    // onOpened: the port has just opened.
    Intake(Forwarding& forwarding, Report& report, std::function<void()> onQueued, std::function<void()> onOpened);
    ~Intake();  // closes
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // Opens the port that port() names, closing the one open before, and
    // reports the outcome. port is read once no other listen runs: the
    // settings of the last caller win. Nothing opens once closed.
    void listen(const std::function<std::int64_t()>& port);
    // Closes the port for good; returns once no contact is being handled.
    void close();

    // Handles one datagram as if it had arrived.
    void handlePacket(std::string_view text);
    // Queues the contacts among datagrams in one write, then reports them.
    void handlePackets(std::vector<Datagram>& batch);

private:
    void noticeOtherPacket(std::string_view text);

    Forwarding& forwarding_;
    Report& report_;
    std::function<void()> onQueued_;
    std::function<void()> onOpened_;
    std::mutex mu;  // serialises listen and close; guards the two below
    std::unique_ptr<UDPListener> conn_;
    bool closed_ = false;
    // Set when a port opens; cleared by its first contact or that notice.
    std::atomic<bool> awaitingFirstContact_{false};
};

}  // namespace tessaly
