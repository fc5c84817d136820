#pragma once

// A program run as a child process with its standard streams on pipes, for
// tests that drive a real executable. POSIX only. Header-only so that other
// test folders (tests/core/base) can use it too; its natural home is
// tests/support.

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/patience.h"

extern char** environ;

namespace tessaly::test {

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;
    using Env = std::map<std::string, std::optional<std::string>>;
    // More of the environment, from the pipes that become the child's
    // standard output and error (the ends it writes to): for variables that
    // name them.
    using PipeEnv = std::function<Env(int out, int err)>;

    // Starts program with args (argv[0] is the program) and the test's
    // environment changed by env and then pipeEnv: a value sets, nullopt
    // removes. Throws when it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
                 const PipeEnv& pipeEnv = {}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the copies only.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        std::vector<std::string> argStore{program};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::map<std::string, std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) continue;
            vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        }
        Env changes = env;
        if (pipeEnv) {
            for (auto& [name, value] : pipeEnv(out[1], err[1])) changes[name] = std::move(value);
        }
        for (const auto& [name, value] : changes) {
            if (value) {
                vars[name] = *value;
            } else {
                vars.erase(name);
            }
        }
        std::vector<std::string> envStore;
        for (const auto& [name, value] : vars) envStore.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);

        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        if (rc != 0) {
            closeAll();
            throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
        }
    }

    // Kills the child if it still runs, and reaps it.
    ~ChildProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
        }
        closeAll();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    void signal(int sig) const { ::kill(pid_, sig); }
    void closeStdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // Reads the child's output until a whole line of standard output
    // containing text arrives; that line, or nullopt when the timeout
    // passes or the output ends first. Lines before it are consumed. A
    // timeout of 0 looks only at what the child has written by now.
    std::optional<std::string> waitForLine(std::string_view text, std::chrono::milliseconds timeout = Patience) {
        const bool writtenOnly = timeout.count() == 0;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            while (true) {
                const auto nl = out_.find('\n', scanned_);
                if (nl == std::string::npos) break;
                std::string line = out_.substr(scanned_, nl - scanned_);
                scanned_ = nl + 1;
                if (line.find(text) != std::string::npos) return line;
            }
            if (stdout_ < 0 || !(writtenOnly ? pumpFor(0) : pump(deadline))) return std::nullopt;
        }
    }

    // Waits for the child to end and reads the rest of its output: the
    // exit code, 128 + the signal number when a signal ended it, or
    // nullopt when the timeout passes first.
    std::optional<int> wait(std::chrono::milliseconds timeout = Patience) {
        const auto deadline = Clock::now() + timeout;
        // Its pipes close when it ends (it starts nothing that keeps them).
        while (stdout_ >= 0 || stderr_ >= 0) {
            if (!pump(deadline)) return std::nullopt;
        }
        for (;;) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (r < 0 && errno != EINTR) return std::nullopt;
            // Pipes closed but not yet reaped: the exit is a moment away.
            if (Clock::now() >= deadline) return std::nullopt;
            ::poll(nullptr, 0, 5);
        }
    }

    // Everything read so far.
    [[nodiscard]] const std::string& out() const noexcept { return out_; }
    [[nodiscard]] const std::string& err() const noexcept { return err_; }

private:
    // Reads what is available from the open pipes, waiting until the
    // deadline for something to arrive; false on timeout.
    bool pump(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return stdout_ < 0 && stderr_ < 0;
        return pumpFor(static_cast<int>(left));
    }
    bool pumpFor(int milliseconds) {
        pollfd fds[2];
        nfds_t n = 0;
        if (stdout_ >= 0) fds[n++] = {stdout_, POLLIN, 0};
        if (stderr_ >= 0) fds[n++] = {stderr_, POLLIN, 0};
        if (n == 0) return true;
        const int r = ::poll(fds, n, milliseconds);
        if (r < 0) return errno == EINTR;
        if (r == 0) return false;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            int& fd = fds[i].fd == stdout_ ? stdout_ : stderr_;
            std::string& sink = fds[i].fd == stdout_ ? out_ : err_;
            char buf[4096];
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fd);
                fd = -1;
            }
        }
        return true;
    }

    void closeAll() {
        for (int* fd : {&stdin_, &stdout_, &stderr_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string out_;
    std::string err_;
    std::size_t scanned_ = 0;
    std::optional<int> status_;
};

}  // namespace tessaly::test

#endif
