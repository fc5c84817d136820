#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace tessaly::app {

// Turns SIGTERM and SIGINT into a call on the interface thread, so that a
// session logout or Ctrl+C stops the agent in order instead of killing it.
// A signal handler may do almost nothing, so it only writes a byte to a
// socket pair that the event loop watches. One instance at a time; does
// nothing where there are no such signals.
class SignalBridge final : public QObject {
    Q_OBJECT

public:
    explicit SignalBridge(std::function<void()> onSignal, QObject* parent = nullptr);
    ~SignalBridge() override;
    SignalBridge(const SignalBridge&) = delete;
    SignalBridge& operator=(const SignalBridge&) = delete;

private:
    std::function<void()> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tessaly::app
