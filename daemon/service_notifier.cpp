#include "service_notifier.h"

#include <utility>

#include "base/visible_text.h"

#ifndef _WIN32
#include <systemd/sd-daemon.h>
#endif

namespace tessaly::daemon {

std::string serviceStatus(const tessaly::Status& status, std::int64_t port, const std::string& server) {
    std::string text = status.Listening ? "N1MM: escutando UDP " + std::to_string(port)
                                        : "N1MM: porta UDP fechada — " + status.ListenErr;
    text += " · ";
    if (status.Connected) {
        text += "Servidor: conectado (" + server + ")";
    } else if (!status.ServerMsg.empty()) {
        text += "Servidor: " + status.ServerMsg;
    } else {
        text += "Servidor: conectando";
    }
    if (status.Pending > 0) text += " · " + std::to_string(status.Pending) + " na fila";
    // One line: a line break would end STATUS= and start another assignment.
    return VisibleText(text);
}

ServiceNotifier::ServiceNotifier(std::int64_t port, std::string server) : port_(port), server_(std::move(server)) {}

void ServiceNotifier::ready() {
    send("READY=1");
}

void ServiceNotifier::stopping() {
    send("STOPPING=1");
}

void ServiceNotifier::statusChanged(const tessaly::Status& status) {
    std::string text = serviceStatus(status, port_, server_);
    std::lock_guard lock(mu);
    if (text == shown_) return;
    shown_ = std::move(text);
    send("STATUS=" + shown_);
}

void ServiceNotifier::send(const std::string& state) {
#ifdef _WIN32
    (void)state;
#else
    // A manager that cannot be told costs only what systemctl shows.
    (void)sd_notify(0, state.c_str());
#endif
}

}  // namespace tessaly::daemon
