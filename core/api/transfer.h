#pragma once

// The HTTP exchange under Client, on libcurl. Private to core/api.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/canceller.h"
#include "base/error.h"

namespace tessaly {
namespace http {

struct Request {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // sent as application/json
};

struct Response {
    long status = 0;
    std::string body;                 // at most Limits::maxBody bytes
    std::optional<std::string> date;  // the Date header's value, as sent
};

struct Limits {
    std::chrono::milliseconds timeout;  // for the whole exchange, every hop included
    std::size_t maxBody = 0;
    int maxRedirects = 0;
};

// Sends req and follows the redirects redirect_policy.h allows; any other
// redirect fails with a sentence naming the new address. A connection left
// open by an earlier request, from any client, is reused. cancel may be
// null; caFile may be empty. A failure to reach the server or to read its
// answer carries its FailureKind; a cancelled request is Other.
[[nodiscard]] Result<Response> send(Request req, const Limits& limits, Canceller::State* cancel,
                                    const std::string& caFile);

// Whether url is http:// to a host other than this machine's loopback
// (127.0.0.0/8, ::1, localhost): what is sent there travels in clear text.
[[nodiscard]] bool plainToAnotherMachine(const std::string& url);

}  // namespace http
}  // namespace tessaly
