#include "single_instance.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <chrono>
#include <functional>
#include <future>

#include "base/instance_lock.h"
#include "main_window.h"
#include "support/temp_dir.h"
#include "ui_harness.h"

#ifndef _WIN32
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <csignal>

#include <cstring>
#endif

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;

// Runs `work` on another thread, as a second start of the program would,
// while this thread's event loop serves the ShowServer.
template <class T>
T fromAnotherThread(std::function<T()> work) {
    auto result = std::async(std::launch::async, std::move(work));
    EXPECT_TRUE(UIHarness::waitUntil([&] { return result.wait_for(0s) == std::future_status::ready; }));
    return result.get();
}

bool askFromAnotherThread(const QString& name) {
    return fromAnotherThread<bool>([name] { return app::askToShow(name, test::Patience); });
}

// Sends raw bytes and returns what comes back before the server hangs up.
std::string sayRaw(const QString& name, const std::string& bytes) {
    return fromAnotherThread<std::string>(
        [name, bytes] { return app::talkTo(name, bytes, test::Patience).value_or("not connected"); });
}

TEST(SingleInstance, TheNameIsTheSameForEverySpellingOfADirectoryAndDiffersBetweenThem) {
    TempDir tmp;
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    const QString a = app::instanceServerName(tmp / "a");
    EXPECT_EQ(app::instanceServerName(tmp / "a" / ""), a);
    EXPECT_EQ(app::instanceServerName(tmp / "a" / "."), a);
    EXPECT_EQ(app::instanceServerName(tmp / "b" / ".." / "a"), a);
#ifndef _WIN32
    fs::create_directory_symlink(tmp / "a", tmp / "link");
    EXPECT_EQ(app::instanceServerName(tmp / "link"), a);
#endif
    EXPECT_NE(app::instanceServerName(tmp / "b"), a);
}

#ifndef _WIN32
// Restores an environment variable when the test ends.
class EnvironmentVariable {
public:
    explicit EnvironmentVariable(const char* name)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {}
    ~EnvironmentVariable() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// In the shared temporary folder another user could create the socket
// first and answer a second start in our place: the name lies where only
// this user can create files.
TEST(SingleInstance, TheSocketLiesWhereOnlyThisUserCanCreateIt) {
    EnvironmentVariable runtimeDir("XDG_RUNTIME_DIR");
    TempDir tmp;
    const fs::path data = tmp / "data";
    const fs::path runtime = tmp / "runtime";
    fs::create_directories(data);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const auto folderOf = [&] { return fs::path(app::instanceServerName(data).toStdString()).parent_path(); };

    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(QString::fromStdString(runtime.string())));
    EXPECT_EQ(folderOf(), fs::canonical(runtime));

    // Not this user's alone, unset or relative: the data folder instead.
    fs::permissions(runtime, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(folderOf(), fs::canonical(data));
    qputenv("XDG_RUNTIME_DIR", "relative/dir");
    EXPECT_EQ(folderOf(), fs::canonical(data));
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(folderOf(), fs::canonical(data));
    EXPECT_NE(fs::path(app::instanceServerName(data).toStdString()).parent_path(),
              fs::path(QDir::tempPath().toStdString()));

    // And the agent answers there, on a socket only this user may use,
    // gone when the agent ends.
    const fs::path socket = app::instanceServerName(data).toStdString();
    {
        int shown = 0;
        app::ShowServer server([&] { ++shown; });
        ASSERT_TRUE(server.listen(app::instanceServerName(data)));
        EXPECT_EQ(fs::status(socket).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
        EXPECT_TRUE(askFromAnotherThread(app::instanceServerName(data)));
        EXPECT_EQ(shown, 1);
    }
    EXPECT_FALSE(fs::exists(socket));
}

// Whoever listens on the name must be this user: a socket that another user
// managed to put there is never believed, whatever it answers.
TEST(SingleInstance, AListenerOfAnotherUserIsNotBelieved) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    TempDir tmp;
    const fs::path shared = tmp / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
    for (const uid_t squatter : {uid_t{65534}, ::getuid()}) {
        SCOPED_TRACE(squatter);
        const std::string path = (shared / ("squatted-" + std::to_string(squatter))).string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.data(), path.size());

        // The squatter says "ok" to anything; only system calls after fork.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(squatter) != 0 || ::setuid(squatter) != 0) ::_exit(1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 4) != 0) {
                ::_exit(1);
            }
            for (;;) {
                const int client = ::accept(fd, nullptr, nullptr);
                char buffer[16];
                (void)!::read(client, buffer, sizeof buffer);
                (void)!::write(client, "ok\n", 3);
                ::close(client);
            }
        }
        const bool believed = app::askToShow(QString::fromStdString(path), test::Patience);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(believed, squatter == ::getuid());
    }
}
#endif

TEST(SingleInstance, ASecondStartAsksTheFirstToShowItsHiddenWindow) {
    UIHarness first(std::nullopt, true);
    auto lock = InstanceLock::Acquire(first.dataDir());
    ASSERT_TRUE(lock);
    const QString name = app::instanceServerName(first.dataDir());
    app::ShowServer server([&] { first.ui().showWindow(); });
    ASSERT_TRUE(server.listen(name));
    auto* win = first.ui().window();
    win->show();
    EXPECT_FALSE(win->close());  // to the tray
    ASSERT_FALSE(win->isVisible());

    // The second start, as main() goes about it.
    auto second = InstanceLock::Acquire(first.dataDir());
    ASSERT_FALSE(second);
    ASSERT_EQ(second.error().Reason, LockError::Kind::HeldByAnother);
    EXPECT_TRUE(askFromAnotherThread(name));
    EXPECT_TRUE(win->isVisible());

    // And again with the window minimised.
    win->setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(askFromAnotherThread(name));
    EXPECT_TRUE(win->isVisible());
    EXPECT_FALSE(win->windowState() & Qt::WindowMinimized);
    QApplication::setQuitOnLastWindowClosed(true);
}

TEST(SingleInstance, NobodyListeningIsNoAfterTheTimeout) {
    TempDir tmp;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(app::askToShow(app::instanceServerName(tmp.path()), 300ms));
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_LT(clock.elapsed(), 10000);  // however loaded the machine, it gave up
}

TEST(SingleInstance, TwoDirectoriesSideBySide) {
    TempDir tmp;
    int shownA = 0;
    int shownB = 0;
    auto lockA = InstanceLock::Acquire(tmp / "a");
    auto lockB = InstanceLock::Acquire(tmp / "b");
    ASSERT_TRUE(lockA);
    ASSERT_TRUE(lockB);
    app::ShowServer a([&] { ++shownA; });
    app::ShowServer b([&] { ++shownB; });
    ASSERT_TRUE(a.listen(app::instanceServerName(tmp / "a")));
    ASSERT_TRUE(b.listen(app::instanceServerName(tmp / "b")));

    EXPECT_TRUE(askFromAnotherThread(app::instanceServerName(tmp / "a")));
    EXPECT_EQ(shownA, 1);
    EXPECT_EQ(shownB, 0);
    EXPECT_TRUE(askFromAnotherThread(app::instanceServerName(tmp / "b")));
    EXPECT_EQ(shownA, 1);
    EXPECT_EQ(shownB, 1);
}

TEST(SingleInstance, AnythingButShowIsDroppedAndTheServerGoesOn) {
    TempDir tmp;
    int shown = 0;
    app::ShowServer server([&] { ++shown; });
    const QString name = app::instanceServerName(tmp.path());
    ASSERT_TRUE(server.listen(name));

    EXPECT_EQ(sayRaw(name, "quit\n"), "");
    EXPECT_EQ(sayRaw(name, std::string(200, 'x')), "");
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(sayRaw(name, "show\n"), "ok\n");
    EXPECT_EQ(shown, 1);
}

#ifndef _WIN32
TEST(SingleInstance, ASocketLeftByAKilledHolderIsReplaced) {
    TempDir tmp;
    const QString name = app::instanceServerName(tmp.path());
    // What a killed program leaves: a socket file nobody listens on.
    const QByteArray path = QFile::encodeName(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(QString::fromLocal8Bit(path)));

    int shown = 0;
    app::ShowServer server([&] { ++shown; });
    const auto listening = server.listen(name);
    ASSERT_TRUE(listening) << listening.error().Text();
    EXPECT_TRUE(askFromAnotherThread(name));
    EXPECT_EQ(shown, 1);
}
#endif

}  // namespace
}  // namespace tessaly::test
