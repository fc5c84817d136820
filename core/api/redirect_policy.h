#pragma once

// Which redirects a request follows, and which addresses see the API key in
// clear text. Private to core/api; no curl here, so it is tested alone.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaly {
namespace http {

// What the policy looks at in an address, as curl's URL parser reports it.
struct Endpoint {
    std::string scheme;  // lower case
    std::string host;
    std::string port;  // the scheme's default when the address names none
};

// A redirect answer to one request.
struct Redirect {
    std::string method;  // of the request answered
    long status = 0;
    Endpoint from;
    std::string to;                  // the new address, absolute
    std::optional<Endpoint> target;  // to's parts; none when it does not parse
};

// Whether an answer with this status is a redirect we act on: only then is
// its Location read.
[[nodiscard]] bool isRedirect(long status);

// Why r is not followed, as the sentence the operator reads, or none when it
// is: after `followed` earlier redirects of the same request, while fewer
// than maxRedirects, and only when the method survives the status, the
// target stays on the same host and port (from http also https on its usual
// port), and never from https to http.
[[nodiscard]] std::optional<Error> refusal(const Redirect& r, int followed, int maxRedirects);

// Host names compared as DNS does, ignoring ASCII case.
[[nodiscard]] bool sameHost(std::string_view a, std::string_view b);

// This machine's loopback: 127.0.0.0/8, ::1 or localhost.
[[nodiscard]] bool isLoopback(std::string_view host);

// Whether what goes to e travels in clear text to another machine.
[[nodiscard]] bool plainToAnotherMachine(const Endpoint& e);

}  // namespace http
}  // namespace tessaly
