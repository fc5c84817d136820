#include "api/redirect_policy.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/visible_text.h"

namespace tessaly {
namespace http {

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<Error> refusal(const Redirect& r, int followed, int maxRedirects) {
    const std::string fix = "; corrija o endereço do servidor nas configurações";
    const std::string to = CutOutside(r.to);  // the server's words, of any length
    const Error elsewhere("o servidor redirecionou para outro endereço (" + to + ")" + fix);
    if (followed >= maxRedirects) {
        return Error("o servidor redirecionou mais de " + std::to_string(maxRedirects) +
                     " vezes (último endereço: " + to + ")" + fix);
    }
    // Clients answer 301/302/303 with a GET without body: an upload
    // would be taken as accepted by whatever the new address says to a
    // GET, while no server ever received it.
    const bool keepsMethod = r.status == 307 || r.status == 308 || r.method == "GET" || r.method == "HEAD";
    if (!keepsMethod) return elsewhere;
    const auto& target = r.target;
    // The identification headers, API key included, go with every hop:
    // only the same host may receive them, and never in clear text once
    // the address said https.
    if (!target || (target->scheme != "http" && target->scheme != "https") || !sameHost(r.from.host, target->host)) {
        return elsewhere;
    }
    if (r.from.scheme == "https" && target->scheme == "http") {
        return Error("o servidor redirecionou para um endereço sem criptografia (" + to + ")" + fix);
    }
    // Another port of the host may be another program. The one change
    // allowed is the move from http to https on its usual port.
    const bool upgrade = r.from.scheme == "http" && target->scheme == "https" && target->port == "443";
    if (target->port != r.from.port && !upgrade) return elsewhere;
    return std::nullopt;
}

bool sameHost(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool isLoopback(std::string_view host) {
    if (host == "[::1]" || sameHost(host, "localhost") || sameHost(host, "localhost.")) return true;
    // curl writes a numeric IPv4 address as four decimal parts.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    for (std::string_view rest = host; !rest.empty();) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size() || part.size() > 3 || value > 255) return false;
        ++parts;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return parts == 4;
}

bool plainToAnotherMachine(const Endpoint& e) {
    return e.scheme == "http" && !isLoopback(e.host);
}

}  // namespace http
}  // namespace tessaly
