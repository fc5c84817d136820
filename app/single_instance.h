#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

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
// is dropped, and so is a client that says nothing for a few seconds.
class ShowServer final : public QObject {
public:
    explicit ShowServer(std::function<void()> onShow, QObject* parent = nullptr);
    ~ShowServer() override;
    ShowServer(const ShowServer&) = delete;
    ShowServer& operator=(const ShowServer&) = delete;

    // Call only while holding the directory's lock: a socket file left by a
    // holder that was killed is then surely stale, and is replaced.
    [[nodiscard]] Result<void> listen(const QString& name);

private:
    class Channel;  // the platform's socket or pipe
    std::function<void()> onShow_;
    std::unique_ptr<Channel> channel_;
};

// Connects to the program listening on name, trying again while nobody
// listens yet until the timeout, sends bytes and returns what comes back up
// to a line end, the other end hanging up or the timeout. nullopt when it
// never connected, or (where the system names the peer: Linux) when whoever
// listens is another user.
[[nodiscard]] std::optional<std::string> talkTo(const QString& name, std::string_view bytes,
                                                std::chrono::milliseconds timeout);

// The second start's end: asks the program listening on name to show its
// window; true once it answered that it did. Tries again until the timeout
// while nobody listens yet (the holder takes the lock a moment before it
// listens). Blocks without an event loop: a test whose own thread runs the
// ShowServer calls it from another thread.
[[nodiscard]] bool askToShow(const QString& name, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace tessaly::app
