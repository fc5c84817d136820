#pragma once

// The socket a service manager gives a Type=notify service in NOTIFY_SOCKET:
// a Unix datagram socket, bound here in a test's directory, that collects
// what sd_notify sends and who sent it. Linux only.

#ifndef _WIN32

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/patience.h"

namespace tessaly::test {

class NotifySocket {
public:
    using Clock = std::chrono::steady_clock;

    struct Message {
        std::string text;
        pid_t sender = 0;  // the sending process, as the kernel tells it
    };

    explicit NotifySocket(const std::filesystem::path& dir) : path_((dir / "notify").string()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("path too long: " + path_);
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        // As systemd does, to know which process spoke (NotifyAccess=main).
        const int on = 1;
        if (::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind " + path_ + ": " + std::strerror(errno));
        }
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    [[nodiscard]] const std::string& path() const noexcept { return path_; }

    // Reads until a message that wanted accepts has arrived, now or before
    // (the agent's threads may say it first), among messages()[from...];
    // that message, or nullopt when the timeout passes first.
    std::optional<std::string> waitFor(const std::function<bool(std::string_view)>& wanted, std::size_t from = 0,
                                       std::chrono::milliseconds timeout = Patience) {
        const auto deadline = Clock::now() + timeout;
        for (std::size_t scanned = from;;) {
            while (scanned < messages_.size()) {
                const std::string& text = messages_[scanned++].text;
                if (wanted(text)) return text;
            }
            if (!receive(deadline)) return std::nullopt;
        }
    }
    std::optional<std::string> waitFor(std::string_view text, std::size_t from = 0) {
        return waitFor([text](std::string_view m) { return m == text; }, from);
    }

    // Everything received so far, in order.
    [[nodiscard]] const std::vector<Message>& messages() const noexcept { return messages_; }

private:
    // One datagram, waiting until the deadline for it; false on timeout.
    bool receive(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0) return errno == EINTR;
        if (r == 0) return false;

        char buf[4096];
        iovec io{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (got < 0) return errno == EINTR || errno == EAGAIN;
        Message m{std::string(buf, static_cast<std::size_t>(got)), 0};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred who{};
                std::memcpy(&who, CMSG_DATA(c), sizeof who);
                m.sender = who.pid;
            }
        }
        messages_.push_back(std::move(m));
        return true;
    }

    std::string path_;
    int fd_ = -1;
    std::vector<Message> messages_;
};

}  // namespace tessaly::test

#endif
