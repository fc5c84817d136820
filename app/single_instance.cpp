#include "single_instance.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <system_error>

#include "base/files.h"
#include "single_instance_wire.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#include <sys/stat.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {
namespace fs = std::filesystem;

namespace {

#ifndef Q_OS_WIN
// A folder in which nobody but this user can create the socket.
bool privateTo(const QString& dir) {
    struct stat info {};
    return !dir.isEmpty() && dir.startsWith(u'/') && ::stat(QFile::encodeName(dir).constData(), &info) == 0 &&
           S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
#endif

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

bool askToShow(const QString& name, std::chrono::milliseconds timeout) {
#ifdef Q_OS_WIN
    // Windows lets a program come to the front only with the consent of the
    // one in front: this start, which the operator just made.
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    return talkTo(name, wire::showRequest, timeout) == wire::showAnswer;
}

}  // namespace tessaly::app
