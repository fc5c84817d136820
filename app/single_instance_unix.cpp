// The channel on Unix: a socket file, only this user's, served through the
// event loop.
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "single_instance.h"
#include "single_instance_wire.h"

namespace tessaly::app {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

namespace {

std::optional<sockaddr_un> addressOf(const QString& name) {
    const QByteArray path = QFile::encodeName(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    return address;
}

// Whoever is at the other end runs as this user. The socket file's mode
// already keeps other users from connecting to ours; this keeps a second
// start from believing a socket someone else put where ours was expected.
bool peerIsThisUser([[maybe_unused]] int fd) {
#ifdef __linux__
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::getuid();
#endif
}

Error socketError(const QString& name, int code) {
    return Error("não foi possível atender a outras aberturas do programa (" + name.toStdString() +
                 "): " + SystemErrorText(code));
}

// One client, until it said its line or its time is up.
class Client final : public QObject {
public:
    Client(int fd, const std::function<void()>& onShow, QObject* parent)
        : QObject(parent), fd_(fd), onShow_(onShow), notifier_(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
        connect(notifier_, &QSocketNotifier::activated, this, &Client::read);
        QTimer::singleShot(wire::clientTimeout, this, &Client::drop);
    }

private:
    void read() {
        char buffer[wire::maxLine + 1];
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (got <= 0) return drop();
        line_.append(buffer, static_cast<std::size_t>(got));
        const auto end = line_.find('\n');
        if (end == std::string::npos) {
            if (line_.size() > wire::maxLine) drop();
            return;
        }
        if (std::string_view(line_).substr(0, end + 1) == wire::showRequest) {
            if (onShow_) onShow_();
            // A few bytes into an empty socket buffer: never blocks.
            (void)!::send(fd_.get(), wire::showAnswer.data(), wire::showAnswer.size(), MSG_NOSIGNAL);
        }
        drop();
    }
    void drop() {
        notifier_->setEnabled(false);
        deleteLater();
    }

    FileDescriptor fd_;
    const std::function<void()>& onShow_;
    QSocketNotifier* notifier_;
    std::string line_;
};

}  // namespace

class ShowServer::Channel {
public:
    Channel(const std::function<void()>& onShow, QObject* owner) : onShow_(onShow), owner_(owner) {}
    ~Channel() {
        if (notifier_ == nullptr) return;
        delete notifier_;
        // As a server that closes: the name is free for the next holder.
        ::unlink(path_.constData());
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    Result<void> listen(const QString& name) {
        const auto address = addressOf(name);
        if (!address) return std::unexpected(socketError(name, ENAMETOOLONG));
        auto fd = std::make_unique<FileDescriptor>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd->get() < 0) return std::unexpected(socketError(name, errno));
        const auto bind = [&] {
            return ::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
        };
        // A killed holder leaves its socket file behind. Only the lock's
        // holder gets here, so nobody else can be listening on it.
        if (!bind() && (errno != EADDRINUSE || ::unlink(address->sun_path) != 0 || !bind())) {
            return std::unexpected(socketError(name, errno));
        }
        path_ = QByteArray(address->sun_path);
        // Only this user may connect; a peer that came in before the mode
        // was set is still checked when accepted.
        if (::chmod(path_.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd->get(), 8) != 0) {
            const int code = errno;
            ::unlink(path_.constData());
            return std::unexpected(socketError(name, code));
        }
        fd_ = std::move(fd);
        notifier_ = new QSocketNotifier(fd_->get(), QSocketNotifier::Read, owner_);
        QObject::connect(notifier_, &QSocketNotifier::activated, owner_, [this] { accept(); });
        return {};
    }

private:
    void accept() {
        for (;;) {
            const int client = ::accept4(fd_->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) return;  // none left, or it went away meanwhile
            if (!peerIsThisUser(client)) {
                ::close(client);
                continue;
            }
            new Client(client, onShow_, owner_);
        }
    }

    const std::function<void()>& onShow_;
    QObject* owner_;
    std::unique_ptr<FileDescriptor> fd_;
    QSocketNotifier* notifier_ = nullptr;
    QByteArray path_;
};

ShowServer::ShowServer(std::function<void()> onShow, QObject* parent)
    : QObject(parent), onShow_(std::move(onShow)), channel_(std::make_unique<Channel>(onShow_, this)) {}

ShowServer::~ShowServer() = default;

Result<void> ShowServer::listen(const QString& name) {
    return channel_->listen(name);
}

std::optional<std::string> talkTo(const QString& name, std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto address = addressOf(name);
    if (!address) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(ms.count(), 0));
    };
    for (;;) {
        FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return std::nullopt;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            if (!peerIsThisUser(fd.get())) return std::nullopt;
            // Whatever the other end makes of it, its answer is read.
            (void)!::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            std::string answer;
            while (answer.find('\n') == std::string::npos && answer.size() <= wire::maxLine) {
                pollfd ready{.fd = fd.get(), .events = POLLIN, .revents = 0};
                const int polled = ::poll(&ready, 1, left());
                if (polled < 0 && errno == EINTR) continue;
                if (polled <= 0) break;
                char buffer[wire::maxLine + 1];
                const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                answer.append(buffer, static_cast<std::size_t>(got));
            }
            return answer;
        }
        // Nobody listens (yet): try again shortly.
        if (left() <= wire::retryEvery.count()) return std::nullopt;
        std::this_thread::sleep_for(wire::retryEvery);
    }
}

}  // namespace tessaly::app
