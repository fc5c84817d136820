// The channel on Windows: a named pipe, only this user's, served through
// the event loop one client at a time (the next waits its turn).
#include <QTimer>
#include <QWinEventNotifier>
#include <algorithm>
#include <cstdint>
#include <thread>

#include <windows.h>

#include "base/owner_only.h"
#include "single_instance.h"
#include "single_instance_wire.h"

namespace tessaly::app {

struct PipeHandleCloser {
    void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, PipeHandleCloser>;

namespace {

std::wstring pipePath(const QString& name) {
    return L"\\\\.\\pipe\\" + name.toStdWString();
}

Error pipeError(const QString& name, const std::string& why) {
    return Error("não foi possível atender a outras aberturas do programa (" + name.toStdString() + "): " + why);
}

}  // namespace

class ShowServer::Channel {
public:
    Channel(const std::function<void()>& onShow, QObject* owner) : onShow_(onShow), owner_(owner) {}
    ~Channel() {
        if (!pipe_) return;
        delete notifier_;
        delete timer_;
        cancel();
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    Result<void> listen(const QString& name) {
        auto acl = OwnerOnlyACL();
        if (!acl) return std::unexpected(pipeError(name, acl.error().Text()));
        SECURITY_DESCRIPTOR descriptor{};
        if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor, TRUE, acl->get(), FALSE)) {
            return std::unexpected(pipeError(name, WindowsErrorText(GetLastError())));
        }
        // Only this user may connect, and only from this machine; the first
        // instance, or the name is someone else's.
        SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
        const HANDLE pipe = CreateNamedPipeW(
            pipePath(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 512, 512, 0, &attributes);
        if (pipe == INVALID_HANDLE_VALUE) return std::unexpected(pipeError(name, WindowsErrorText(GetLastError())));
        Handle owned(pipe);
        Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        Handle written(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!done || !written) return std::unexpected(pipeError(name, WindowsErrorText(GetLastError())));
        pipe_ = std::move(owned);
        done_ = std::move(done);
        written_ = std::move(written);
        notifier_ = new QWinEventNotifier(done_.get(), owner_);
        QObject::connect(notifier_, &QWinEventNotifier::activated, owner_, [this] { completed(); });
        timer_ = new QTimer(owner_);
        timer_->setSingleShot(true);
        timer_->setInterval(wire::clientTimeout);
        QObject::connect(timer_, &QTimer::timeout, owner_, [this] { restart(); });
        waitForClient();
        return {};
    }

private:
    enum class Stage { Waiting, Reading, Answered };

    void waitForClient() {
        stage_ = Stage::Waiting;
        line_.clear();
        io_ = {};
        io_.hEvent = done_.get();
        ResetEvent(done_.get());
        if (ConnectNamedPipe(pipe_.get(), &io_) || GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
        } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
            // Connected before we asked: no operation to wait for.
            SetEvent(done_.get());
        } else {
            // A client that came and went at once; or worse: try again later.
            DisconnectNamedPipe(pipe_.get());
            QTimer::singleShot(wire::retryEvery, owner_, [this] { waitForClient(); });
        }
    }

    void read() {
        io_ = {};
        io_.hEvent = done_.get();
        ResetEvent(done_.get());
        if (ReadFile(pipe_.get(), buffer_, sizeof buffer_, nullptr, &io_) || GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
        } else {
            restart();
        }
    }

    void completed() {
        DWORD got = 0;
        const bool ok = !pending_ || GetOverlappedResult(pipe_.get(), &io_, &got, FALSE);
        if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return;
        pending_ = false;
        ResetEvent(done_.get());
        switch (stage_) {
            case Stage::Waiting:
                if (!ok) return restart();
                stage_ = Stage::Reading;
                timer_->start();
                return read();
            case Stage::Reading:
                if (!ok || got == 0) return restart();
                line_.append(buffer_, got);
                if (const auto end = line_.find('\n'); end != std::string::npos) {
                    if (std::string_view(line_).substr(0, end + 1) != wire::showRequest) return restart();
                    if (onShow_) onShow_();
                    answer();
                    // The client reads the answer, then hangs up: only then is the
                    // pipe free, as a disconnect would throw away what it has not read.
                    stage_ = Stage::Answered;
                    return read();
                }
                if (line_.size() > wire::maxLine) return restart();
                return read();
            case Stage::Answered:
                return restart();
        }
    }

    void answer() {
        OVERLAPPED io{};
        io.hEvent = written_.get();
        ResetEvent(written_.get());
        const auto size = static_cast<DWORD>(wire::showAnswer.size());
        if (!WriteFile(pipe_.get(), wire::showAnswer.data(), size, nullptr, &io) &&
            GetLastError() != ERROR_IO_PENDING) {
            return;
        }
        // A few bytes into an empty pipe; bounded all the same.
        if (WaitForSingleObject(written_.get(), 1000) != WAIT_OBJECT_0) CancelIoEx(pipe_.get(), &io);
        DWORD n = 0;
        (void)GetOverlappedResult(pipe_.get(), &io, &n, TRUE);
    }

    void cancel() {
        if (!pending_) return;
        CancelIoEx(pipe_.get(), &io_);
        DWORD n = 0;
        (void)GetOverlappedResult(pipe_.get(), &io_, &n, TRUE);
        pending_ = false;
    }

    void restart() {
        timer_->stop();
        cancel();
        DisconnectNamedPipe(pipe_.get());
        waitForClient();
    }

    const std::function<void()>& onShow_;
    QObject* owner_;
    Handle pipe_;
    Handle done_;     // the operation in io_ completed
    Handle written_;  // the answer's write completed
    QWinEventNotifier* notifier_ = nullptr;
    QTimer* timer_ = nullptr;
    OVERLAPPED io_{};
    bool pending_ = false;
    Stage stage_ = Stage::Waiting;
    char buffer_[wire::maxLine + 1]{};
    std::string line_;
};

ShowServer::ShowServer(std::function<void()> onShow, QObject* parent)
    : QObject(parent), onShow_(std::move(onShow)), channel_(std::make_unique<Channel>(onShow_, this)) {}

ShowServer::~ShowServer() = default;

Result<void> ShowServer::listen(const QString& name) {
    return channel_->listen(name);
}

std::optional<std::string> talkTo(const QString& name, std::string_view bytes, std::chrono::milliseconds timeout) {
    const std::wstring path = pipePath(name);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<DWORD>(std::max<std::int64_t>(ms.count(), 0));
    };
    for (;;) {
        // Identification only: the server learns who asks, and cannot act as us.
        const HANDLE pipe =
            CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            const Handle owned(pipe);
            const Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!event) return std::nullopt;
            // One read or write, given what is left of the timeout.
            const auto transfer = [&](bool write, void* data, DWORD size) -> DWORD {
                OVERLAPPED io{};
                io.hEvent = event.get();
                ResetEvent(event.get());
                const BOOL started =
                    write ? WriteFile(pipe, data, size, nullptr, &io) : ReadFile(pipe, data, size, nullptr, &io);
                if (!started && GetLastError() != ERROR_IO_PENDING) return 0;
                if (WaitForSingleObject(event.get(), left()) != WAIT_OBJECT_0) CancelIoEx(pipe, &io);
                DWORD n = 0;
                return GetOverlappedResult(pipe, &io, &n, TRUE) ? n : 0;
            };
            // Whatever the other end makes of it, its answer is read.
            std::string request(bytes);
            (void)transfer(true, request.data(), static_cast<DWORD>(request.size()));
            std::string answer;
            while (answer.find('\n') == std::string::npos && answer.size() <= wire::maxLine) {
                char buffer[wire::maxLine + 1];
                const DWORD got = transfer(false, buffer, sizeof buffer);
                if (got == 0) break;
                answer.append(buffer, got);
            }
            return answer;
        }
        // Nobody listens (yet), or the one who does serves another start.
        if (left() <= wire::retryEvery.count()) return std::nullopt;
        std::this_thread::sleep_for(wire::retryEvery);
    }
}

}  // namespace tessaly::app
