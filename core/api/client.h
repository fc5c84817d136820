#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/answers.h"
#include "api/canceller.h"
#include "base/error.h"
#include "base/time_text.h"
#include "config/config.h"
#include "queue/item.h"

namespace tessaly {

// When an exchange ran and what the server said the time was.
struct AnswerTimes {
    TimePoint SentAt;                     // just before the request went out (system clock, NowUTC)
    TimePoint AnsweredAt;                 // once the answer was read
    std::optional<TimePoint> ServerDate;  // the final answer's Date header; none if absent or not a valid HTTP date
};

struct ClientOptions {
    std::chrono::milliseconds Timeout{20000};       // whole request, redirects included
    std::shared_ptr<tessaly::Canceller> Canceller;  // may be null
    std::string CAFile;                             // extra trust for tests; empty: the system's
    // Called on the calling thread once per request the server answered,
    // with any status, for the final answer after redirects; never when no
    // answer came. May be empty; the braces let a designated initializer
    // leave it out.
    std::function<void(const AnswerTimes&)> OnAnswer{};
};

// The map server's agent API. Made afresh for each operation.
class Client {
public:
    Client(Config cfg, std::string agentVersion, ClientOptions options = {});

    [[nodiscard]] Result<ServerConfig> Ping();
    [[nodiscard]] Result<ServerConfig> SetVisibility(const std::string& value);
    [[nodiscard]] Result<ServerConfig> SetPosition(const std::string& grid, const std::string& lat,
                                                   const std::string& lon);
    [[nodiscard]] Result<IngestResult> SendPackets(const std::vector<Item>& batch, std::int64_t pending);

private:
    // Sends one request; the body of a success answer, an APIError for an
    // error answer, or the transport's error.
    [[nodiscard]] Result<std::string> request(std::string method, std::string_view path,
                                              std::optional<std::string> body);

    Config cfg_;
    std::string agentVersion_;
    ClientOptions options_;
};

// Whether requests to this server address carry the API key unencrypted:
// http:// to a host other than this machine's loopback.
[[nodiscard]] bool SendsKeyInClearText(const std::string& server);

[[nodiscard]] inline Client NewClient(Config cfg, std::string agentVersion, ClientOptions options = {}) {
    return Client(std::move(cfg), std::move(agentVersion), std::move(options));
}

}  // namespace tessaly
