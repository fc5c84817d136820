#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "agent/status.h"

namespace tessaly::daemon {

// The agent's two status lines as one, as systemctl status shows STATUS=:
// the UDP port, then the server, then the queue when it holds anything.
// port and server: the settings the agent runs with.
[[nodiscard]] std::string serviceStatus(const tessaly::Status& status, std::int64_t port, const std::string& server);

// Tells the service manager (sd_notify) that the agent is ready, what it is
// doing and that it is stopping. Does nothing outside a Type=notify service
// (no NOTIFY_SOCKET) and on Windows.
class ServiceNotifier {
public:
    // The daemon never changes its settings while it runs: the port and the
    // server it loaded are those the status speaks of.
    ServiceNotifier(std::int64_t port, std::string server);

    // Once the UDP port is open or its opening failed.
    void ready();
    void stopping();
    // As the agent's status observer: from any of its threads, at every
    // change of any field. Tells only a text that differs from the last.
    void statusChanged(const tessaly::Status& status);

private:
    static void send(const std::string& state);

    const std::int64_t port_;
    const std::string server_;
    std::mutex mu;  // guards shown_ and orders the messages
    std::string shown_;
};

}  // namespace tessaly::daemon
