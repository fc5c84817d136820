#include "single_instance.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <system_error>

#include "base/files.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {
namespace fs = std::filesystem;

namespace {

constexpr char showRequest[] = "show\n";
constexpr char showAnswer[] = "ok\n";
constexpr qint64 maxLine = 64;
// A client that connects and says nothing is dropped after this long.
constexpr int clientTimeoutMs = 5000;

#ifndef Q_OS_WIN
// A folder in which nobody but this user can create the socket.
bool privateTo(const QString& dir) {
    struct stat info {};
    return !dir.isEmpty() && dir.startsWith(u'/') && ::stat(QFile::encodeName(dir).constData(), &info) == 0 &&
           S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
#endif

// Whoever is at the other end of the socket runs as this user. The socket
// file's mode and the pipe's ACL already keep other users from connecting to
// ours; this keeps a second start from believing a socket someone else put
// where ours was expected.
bool peerIsThisUser([[maybe_unused]] const QLocalSocket& socket) {
#ifdef Q_OS_LINUX
    ucred peer{};
    socklen_t size = sizeof peer;
    const auto fd = static_cast<int>(socket.socketDescriptor());
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
#else
    return true;
#endif
}

}  // namespace

QString instanceServerName(const fs::path& dataDir) {
    std::error_code ec;
    fs::path path = fs::absolute(dataDir, ec);
    if (ec) path = dataDir;
    // Resolves links and ".", "..": the lock is on the file, whatever the
    // spelling, so the name must be too.
    const fs::path canonical = fs::weakly_canonical(path, ec);
    path = (ec ? path : canonical).lexically_normal();
    if (path.has_relative_path() && path.filename().empty()) path = path.parent_path();  // "dir/" is "dir"
    QString key = QString::fromStdString(PathText(path));
#ifdef Q_OS_WIN
    key = key.toCaseFolded();  // Windows names ignore case
    // Pipe names are shared by every session on the machine.
    const QString user = qEnvironmentVariable("USERDOMAIN") + u'\\' + qEnvironmentVariable("USERNAME");
#else
    const QString user = QString::number(::getuid());
#endif
    const QByteArray digest = QCryptographicHash::hash((user + u'\n' + key).toUtf8(), QCryptographicHash::Sha256);
    // Short: a socket path has about 100 bytes in all.
    const QString name = u"tessaly-agent-"_s + QString::fromLatin1(digest.toHex().left(32));
#ifdef Q_OS_WIN
    return name;
#else
    // Not the shared temporary folder, where another user could take the
    // name first and answer a second start in our place.
    if (const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR"); privateTo(runtime)) {
        return runtime + u'/' + name;
    }
    return QString::fromStdString(PathText(path)) + u"/tessaly-agent.sock"_s;
#endif
}

ShowServer::ShowServer(std::function<void()> onShow, QObject* parent)
    : QObject(parent), onShow_(std::move(onShow)), server_(new QLocalServer(this)) {
    // Only this user may connect: the socket file's mode, the pipe's ACL.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &ShowServer::accept);
}

ShowServer::~ShowServer() = default;

Result<void> ShowServer::listen(const QString& name) {
    if (server_->listen(name)) return {};
    // On Unix a killed holder leaves its socket file behind. Only the lock's
    // holder gets here, so nobody else can be listening on it.
    if (server_->serverError() == QAbstractSocket::AddressInUseError && QLocalServer::removeServer(name) &&
        server_->listen(name)) {
        return {};
    }
    return Fail("não foi possível atender a outras aberturas do programa (" + name.toStdString() +
                "): " + server_->errorString().toStdString());
}

void ShowServer::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!peerIsThisUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(clientTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > maxLine) {
                    socket->abort();
                    socket->deleteLater();
                }
                return;
            }
            if (socket->readLine(maxLine + 1) == showRequest) {
                if (onShow_) onShow_();
                socket->write(showAnswer);
            }
            // After what is still to be written.
            socket->disconnectFromServer();
        });
    }
}

bool askToShow(const QString& name, std::chrono::milliseconds timeout) {
#ifdef Q_OS_WIN
    // Windows lets a program come to the front only with the consent of the
    // one in front: this start, which the operator just made.
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    QElapsedTimer clock;
    clock.start();
    // What is left of the timeout; at least 1 ms, as waitFor* take -1 for "forever".
    const auto left = [&] { return static_cast<int>(std::max<qint64>(timeout.count() - clock.elapsed(), 1)); };
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(left())) {
            if (!peerIsThisUser(socket)) return false;
            socket.write(showRequest);
            if (!socket.waitForBytesWritten(left())) return false;
            while (!socket.canReadLine()) {
                if (clock.elapsed() >= timeout.count() || !socket.waitForReadyRead(left())) return false;
            }
            return socket.readLine(maxLine + 1) == showAnswer;
        }
        // Nobody listens (yet): try again shortly.
        if (clock.elapsed() + 50 >= timeout.count()) return false;
        QThread::msleep(50);
    }
}

}  // namespace tessaly::app
