#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/patience.h"

namespace tessaly::test {

// One request as the fake server received it.
struct ReceivedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remotePort = 0;  // the client's: the same one means the same connection

    // The first value of the header (name compared case-insensitively), or
    // nullopt when the request did not carry it.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// What a scripted handler answers.
struct Reply {
    Reply(int code = 200, std::string content = {}, std::string type = "application/json")
        : status(code), body(std::move(content)), contentType(std::move(type)) {}

    int status;
    std::string body;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;  // extra ones, e.g. Location
    // Called on the server's thread once the whole answer has gone out, not
    // when the client hung up first; only for an answer with a body.
    std::function<void()> afterSent;
};

// An HTTP (or HTTPS) server on 127.0.0.1 with a port of its own, answering
// on its own threads as each test scripts it. Every request is recorded,
// answered or not. Thread-safe.
class FakeServer {
public:
    enum class Transport { Http, Https };
    // Closing after each answer keeps stop() quick, whatever connections
    // the client keeps; an idle kept connection holds stop() up for as long
    // as five seconds unless the client closes it first.
    // Keep closes after five requests, as cpp-httplib does by default;
    // KeepOpen only when the client does, as Python's http.server.
    enum class Connections { CloseEach, Keep, KeepOpen };
    // Nagle::On as a server that never sets TCP_NODELAY: the body of an
    // answer, written after its headers, waits for the client to
    // acknowledge them.
    enum class Nagle { Off, On };
    using Handler = std::function<Reply(const ReceivedRequest&)>;

    // Listening when the constructor returns. Https uses a fresh self-signed
    // certificate for 127.0.0.1 and localhost; trust it through caFile().
    explicit FakeServer(Transport transport = Transport::Http, Connections connections = Connections::CloseEach,
                        Nagle nagle = Nagle::Off);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Whether this build can run an Https server.
    [[nodiscard]] static bool tlsAvailable();

    // Scripts method + path, replacing an earlier script for them. Requests
    // nobody scripted get 404 with a JSON "detail".
    void on(const std::string& method, const std::string& path, Handler handler);
    void reply(const std::string& method, const std::string& path, Reply reply);
    // Answers whatever nobody scripted, in place of that 404.
    void otherwise(Handler handler);
    // Leaves method + path unanswered, a server that hangs, until stop()
    // lets them go with a 503 to whoever still waits.
    void hang(const std::string& method, const std::string& path);
    [[nodiscard]] static Reply redirect(int status, std::string location);

    // "http://127.0.0.1:<port>", or under another name for the same machine.
    [[nodiscard]] std::string url(std::string_view host = "127.0.0.1") const;
    [[nodiscard]] int port() const noexcept;
    // The certificate an Https server presents; empty for Http.
    [[nodiscard]] const std::string& caFile() const noexcept;

    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    [[nodiscard]] std::size_t requestCount() const;
    // Blocks until at least n requests have arrived; false when the timeout
    // passes first.
    [[nodiscard]] bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = Patience) const;
    // Blocks until a request for path with method has arrived, whatever
    // came before it; false when the timeout passes first.
    [[nodiscard]] bool waitForRequest(const std::string& method, const std::string& path,
                                      std::chrono::milliseconds timeout = Patience) const;

    // Releases hanging handlers, closes the port and joins the server's
    // threads. Later connections are refused. Called by the destructor.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::test
