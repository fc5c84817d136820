#include "signal_bridge.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#include <sys/socket.h>

#include <array>
#include <csignal>
#endif

namespace tessaly::app {

#ifdef Q_OS_UNIX

namespace {

std::array<int, 2> fds{-1, -1};  // [0] written by the handler, [1] read by the loop

void onUnixSignal(int) {
    const char byte = 1;
    // Nothing to do on failure: a full pipe already holds a pending wake-up.
    [[maybe_unused]] auto n = ::write(fds[0], &byte, 1);
}

void setHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

SignalBridge::SignalBridge(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds.data()) != 0) return;
    notifier_ = new QSocketNotifier(fds[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        std::array<char, 16> buffer{};
        while (::read(fds[1], buffer.data(), buffer.size()) > 0) {
        }
        if (onSignal_) onSignal_();
    });
    setHandler(onUnixSignal);
}

SignalBridge::~SignalBridge() {
    if (!notifier_) return;
    setHandler(SIG_DFL);
    delete notifier_;
    ::close(fds[0]);
    ::close(fds[1]);
    fds = {-1, -1};
}

#else

SignalBridge::SignalBridge(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {}

SignalBridge::~SignalBridge() = default;

#endif

}  // namespace tessaly::app
