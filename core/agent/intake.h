#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/catch_up.h"
#include "agent/computer_clocks.h"
#include "agent/computers.h"
#include "agent/network_copies.h"
#include "base/owned_thread.h"
#include "config/allow_list.h"

namespace tessaly {

class Forwarding;
class Report;
class UDPListener;
struct Datagram;

// Where contacts come in: the UDP port N1MM broadcasts to, and the queue
// each contact is written to before it is reported. A port that cannot be
// opened is tried again every retryEvery, on a thread of its own, until it
// opens: the program that held it may let go in the middle of a contest.
// Also tells the operator once per opened port when N1MM sends, but no
// contacts, while this data folder never received one. Of a station's
// several computers, it keeps which send, refuses those not allowed, leaves
// out the copies one passes on of another's contacts, and tells a clock
// that is off.
class Intake {
public:
    // What the port is opened with, read at each opening.
    struct Listening {
        std::int64_t Port = 0;
        std::string AcceptFrom;  // as in Config
    };

    // onQueued: a contact is on its way to the queue (the sender may start).
    // onOpened: the port has just opened.
    Intake(Forwarding& forwarding, Report& report, std::function<void()> onQueued, std::function<void()> onOpened,
           std::chrono::milliseconds retryEvery = std::chrono::seconds(10));
    ~Intake();  // closes
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // Opens the port that settings() names, for the computers it allows,
    // closing the one open before, and reports the outcome. settings is read
    // once no other listen runs: the settings of the last caller win; a
    // retry reads them again. Nothing opens once closed.
    void listen(std::function<Listening()> settings);
    // Any computer allowed.
    void listen(std::function<std::int64_t()> port);
    // Closes the port for good; returns once no contact is being handled.
    void close();
    // Which opening of the port is in force (0 while it is closed), and the
    // port: a contact logged meanwhile should have come through it.
    [[nodiscard]] PortOpening opening() const;

    // Handles one datagram as if it had arrived from this PC.
    void handlePacket(std::string_view text);
    // Queues the contacts among datagrams in one write, then reports them.
    void handlePackets(std::vector<Datagram>& batch);

private:
    // What one datagram's sender makes of it, decided under seenMu.
    struct Heard {
        bool refused = false;
        bool copy = false;
        bool first = false;
        std::optional<std::chrono::seconds> clockOff;
    };
    void noticeOtherPacket(std::string_view text);
    // Whether a refusal of that sender is to be said now: once an hour.
    bool sayRefused(std::uint32_t from, TimePoint at);
    [[nodiscard]] std::vector<ComputerSeen> computers();
    void retryLoop();
    // The open socket failed for good.
    void failed(std::int64_t port, const std::string& why);
    // Asks the retry thread to try again later, starting it the first time.
    void retryLater();

    Forwarding& forwarding_;
    Report& report_;
    std::function<void()> onQueued_;
    std::function<void()> onOpened_;
    std::chrono::milliseconds retryEvery_;
    std::mutex listenMu;  // one listen at a time, its outcome told with it; taken before mu
    std::mutex mu;        // serialises listen and close; guards the four below
    std::unique_ptr<UDPListener> conn_;
    bool closed_ = false;
    std::function<Listening()> settings_;  // the last caller's
    std::string failure_;                  // why the port is closed, as last logged; empty: open
    bool retryWanted_ = false;             // guarded by retry_'s lock, never held with mu
    // Set when a port opens; cleared by its first contact or that notice.
    std::atomic<bool> awaitingFirstContact_{false};
    std::uint64_t openings_ = 0;  // under mu
    std::atomic<std::uint64_t> openNumber_{0};
    std::atomic<std::int64_t> openPort_{0};
    std::mutex seenMu;  // guards the six below; taken alone, or under the queue's lock
    AllowList allowed_;
    NetworkCopies copies_;
    Computers computers_;
    ComputerClocks clocks_;
    std::unordered_map<std::uint32_t, TimePoint> refusedSaid_;
    bool computersChanged_ = false;
    OwnedThread retry_;  // last: stopped before the rest goes
};

}  // namespace tessaly
