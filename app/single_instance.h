#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>

#include "base/error.h"

class QLocalServer;

namespace tessaly::app {

// A second start of the program on a data directory that an agent already
// holds (InstanceLock) asks the running program to show its window, over a
// local socket (a named pipe on Windows), and ends without touching the
// directory's files.

// The local socket's name for the agent on dataDir: the same for every
// spelling of the directory (relative, through a link), different for
// another directory or another user. On Unix a path in $XDG_RUNTIME_DIR
// (when it is this user's alone), else in dataDir; on Windows a pipe name.
[[nodiscard]] QString instanceServerName(const std::filesystem::path& dataDir);

// The running program's end. Each connection says "show" and a line end;
// onShow runs on the interface thread and the answer is "ok". Anything else
// is dropped.
class ShowServer final : public QObject {
    Q_OBJECT

public:
    explicit ShowServer(std::function<void()> onShow, QObject* parent = nullptr);
    ~ShowServer() override;
    ShowServer(const ShowServer&) = delete;
    ShowServer& operator=(const ShowServer&) = delete;

    // Call only while holding the directory's lock: a socket file left by a
    // holder that was killed is then surely stale, and is replaced.
    [[nodiscard]] Result<void> listen(const QString& name);

private:
    void accept();

    std::function<void()> onShow_;
    QLocalServer* server_;
};

// The second start's end: asks the program listening on name to show its
// window; true once it answered that it did. Tries again until the timeout
// while nobody listens yet (the holder takes the lock a moment before it
// listens). Blocks without an event loop: a test whose own thread runs the
// ShowServer calls it from another thread.
[[nodiscard]] bool askToShow(const QString& name,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace tessaly::app
