#include "base/instance_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include <stdexcept>
#else
#include <unistd.h>
#include <sys/stat.h>

#include <csignal>

#include "daemon/child_process.h"
#endif

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;

unsigned long ownPID() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

std::string heldText(const fs::path& dir, unsigned long pid) {
    return "outro Tessaly Agent (processo " + std::to_string(pid) + ") já está rodando com a pasta de dados " +
           PathText(dir);
}

TEST(InstanceLock, CreatesTheDirectoryAndTheLockFileWithItsHoldersProcessId) {
    TempDir tmp;
    const auto dir = tmp / "a" / "TessalyAgent";
    auto lock = InstanceLock::Acquire(dir);
    ASSERT_TRUE(lock) << lock.error().Failure.Text();
    EXPECT_EQ(lock->Path(), dir / "agent.lock");
    EXPECT_EQ(readFile(dir / "agent.lock"), std::to_string(ownPID()) + "\n");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat((dir / "agent.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
#endif
}

TEST(InstanceLock, ASecondAcquireOnTheSameDirectoryIsHeldByAnother) {
    TempDir tmp;
    auto first = InstanceLock::Acquire(tmp.path());
    ASSERT_TRUE(first) << first.error().Failure.Text();

    auto second = InstanceLock::Acquire(tmp.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Reason, LockError::Kind::HeldByAnother);
    EXPECT_EQ(second.error().Failure.Text(), heldText(tmp.path(), ownPID()));
    // The loser left the holder's file as it was.
    EXPECT_EQ(readFile(tmp / "agent.lock"), std::to_string(ownPID()) + "\n");
}

TEST(InstanceLock, AnOldProcessIdInTheFileDoesNotMatterOnlyTheLock) {
    TempDir tmp;
    writeFile(tmp / "agent.lock", "999999\nleft over by an agent long gone\n");
    auto lock = InstanceLock::Acquire(tmp.path());
    ASSERT_TRUE(lock) << lock.error().Failure.Text();
    EXPECT_EQ(readFile(tmp / "agent.lock"), std::to_string(ownPID()) + "\n");
}

TEST(InstanceLock, ReleasedWhenDestroyedNotWhenMoved) {
    TempDir tmp;
    std::optional<InstanceLock> kept;
    {
        auto lock = InstanceLock::Acquire(tmp.path());
        ASSERT_TRUE(lock);
        kept.emplace(std::move(*lock));
    }  // the moved-from lock ends here
    EXPECT_FALSE(InstanceLock::Acquire(tmp.path()));

    auto other = InstanceLock::Acquire(tmp / "other");
    ASSERT_TRUE(other);
    *kept = std::move(*other);  // lets the first directory go
    EXPECT_TRUE(InstanceLock::Acquire(tmp.path()));
    EXPECT_FALSE(InstanceLock::Acquire(tmp / "other"));

    kept.reset();
    EXPECT_TRUE(InstanceLock::Acquire(tmp / "other"));
    // The file stays: removing it would let two agents lock different files.
    EXPECT_TRUE(fs::exists(tmp / "agent.lock"));
}

TEST(InstanceLock, TwoDirectoriesSideBySide) {
    TempDir tmp;
    auto a = InstanceLock::Acquire(tmp / "a");
    auto b = InstanceLock::Acquire(tmp / "b");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_FALSE(InstanceLock::Acquire(tmp / "a"));
    EXPECT_FALSE(InstanceLock::Acquire(tmp / "b"));
}

TEST(InstanceLock, ADirectoryThatCannotBeMadeIsUnusable) {
    TempDir tmp;
    writeFile(tmp / "file", "not a directory");
    const auto dir = tmp / "file" / "TessalyAgent";
    auto lock = InstanceLock::Acquire(dir);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().Reason, LockError::Kind::Unusable);
    EXPECT_TRUE(
        lock.error().Failure.Text().starts_with("não foi possível usar a pasta de dados " + PathText(dir) + ": "))
        << lock.error().Failure.Text();
    ASSERT_NE(lock.error().Failure.Cause(), nullptr);
}

TEST(InstanceLock, ALockFileThatCannotBeOpenedIsUnusable) {
    TempDir tmp;
    fs::create_directories(tmp / "agent.lock");
    auto lock = InstanceLock::Acquire(tmp.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().Reason, LockError::Kind::Unusable);
    EXPECT_NE(lock.error().Failure.Text().find(PathText(tmp / "agent.lock")), std::string::npos)
        << lock.error().Failure.Text();
}

// lock_holder in another process: it holds the lock on a directory until
// its standard input ends or it is killed.
#ifdef _WIN32
class Holder {
public:
    explicit Holder(const fs::path& dir) {
        // Beside this test program, as the build puts it.
        wchar_t self[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        const fs::path exe = fs::path(std::wstring(self, n)).parent_path() / "lock_holder.exe";
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE outWrite = nullptr;
        HANDLE inRead = nullptr;
        if (!CreatePipe(&out_, &outWrite, &inherit, 0) || !CreatePipe(&inRead, &in_, &inherit, 0)) {
            throw std::runtime_error("CreatePipe");
        }
        // The child inherits only its own ends.
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW start{};
        start.cb = sizeof start;
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = inRead;
        start.hStdOutput = outWrite;
        start.hStdError = outWrite;
        std::wstring command = L"\"" + exe.wstring() + L"\" \"" + dir.wstring() + L"\"";
        PROCESS_INFORMATION info{};
        const BOOL started =
            CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &info);
        CloseHandle(outWrite);
        CloseHandle(inRead);
        if (!started) throw std::runtime_error("CreateProcessW: " + WindowsErrorText(GetLastError()));
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        pid_ = info.dwProcessId;
    }
    ~Holder() {
        kill();
        CloseHandle(process_);
        closeInput();
        CloseHandle(out_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    [[nodiscard]] unsigned long pid() const noexcept { return pid_; }
    // Its first line ("locked", "held: …"), or what it wrote before ending.
    std::string line() {
        std::string text;
        char c = 0;
        DWORD n = 0;
        while (ReadFile(out_, &c, 1, &n, nullptr) && n == 1 && c != '\n') text += c;
        if (text.ends_with('\r')) text.pop_back();  // its standard output is in text mode
        return text;
    }
    [[nodiscard]] bool locked() { return line() == "locked"; }
    void kill() {
        TerminateProcess(process_, 137);
        WaitForSingleObject(process_, INFINITE);
    }
    // Lets it end by itself; its exit code.
    int finish() {
        closeInput();
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return static_cast<int>(code);
    }

private:
    void closeInput() {
        if (in_ != nullptr) CloseHandle(in_);
        in_ = nullptr;
    }

    HANDLE process_ = nullptr;
    unsigned long pid_ = 0;
    HANDLE in_ = nullptr;
    HANDLE out_ = nullptr;
};
#else
class Holder {
public:
    explicit Holder(const fs::path& dir) : child_(TESSALY_LOCK_HOLDER, {dir.string()}) {}

    [[nodiscard]] unsigned long pid() const noexcept { return static_cast<unsigned long>(child_.pid()); }
    std::string line() {
        if (auto l = child_.waitForLine("")) return *l;
        child_.wait();
        return child_.out();
    }
    [[nodiscard]] bool locked() { return line() == "locked"; }
    void kill() {
        child_.signal(SIGKILL);
        EXPECT_EQ(child_.wait(), 128 + SIGKILL);
    }
    int finish() {
        child_.closeStdin();
        return child_.wait().value_or(-1);
    }

private:
    ChildProcess child_;
};
#endif

TEST(InstanceLock, AnotherProcessHoldingItBlocksUntilItEnds) {
    TempDir tmp;
    Holder child(tmp.path());
    ASSERT_TRUE(child.locked());

    auto lock = InstanceLock::Acquire(tmp.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().Reason, LockError::Kind::HeldByAnother);
    EXPECT_EQ(lock.error().Failure.Text(), heldText(tmp.path(), child.pid()));

    EXPECT_EQ(child.finish(), 0);
    EXPECT_TRUE(InstanceLock::Acquire(tmp.path()));
}

TEST(InstanceLock, AnotherProcessSeesThisOnesLock) {
    TempDir tmp;
    auto lock = InstanceLock::Acquire(tmp.path());
    ASSERT_TRUE(lock);
    Holder child(tmp.path());
    EXPECT_EQ(child.line(), "held: " + heldText(tmp.path(), ownPID()));
    EXPECT_EQ(child.finish(), 1);
}

TEST(InstanceLock, ALockLeftByAKilledProcessDoesNotBlockTheNextStart) {
    TempDir tmp;
    for (int round = 0; round < 3; ++round) {
        Holder child(tmp.path());
        ASSERT_TRUE(child.locked());
        ASSERT_FALSE(InstanceLock::Acquire(tmp.path()));
        child.kill();
        // Gone with the process: no stale file to clean up.
        auto lock = InstanceLock::Acquire(tmp.path());
        ASSERT_TRUE(lock) << lock.error().Failure.Text();
    }
}

TEST(InstanceLock, DoesNotLeakIntoChildProcesses) {
    // A program the agent starts (a browser for the map) must not keep the
    // directory locked after the agent ends.
    TempDir tmp;
    std::optional<Holder> bystander;
    {
        auto lock = InstanceLock::Acquire(tmp / "agent");
        ASSERT_TRUE(lock);
        bystander.emplace(tmp / "elsewhere");
        ASSERT_TRUE(bystander->locked());
    }

    Holder next(tmp / "agent");
    EXPECT_TRUE(next.locked());
}

}  // namespace
}  // namespace tessaly::test
