#include "config/config.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/decimal.h"
#include "base/files.h"
#include "base/json_text.h"
#include "config/allow_list.h"

namespace tessaly {
namespace {

// White space as Unicode counts it, so a key pasted from a web page with a
// no-break space around it still works.
constexpr std::string_view whiteSpace[] = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

std::string trimmed(std::string_view s) {
    for (bool more = true; more && !s.empty();) {
        more = false;
        for (auto ws : whiteSpace) {
            if (s.starts_with(ws)) {
                s.remove_prefix(ws.size());
                more = true;
            }
            if (s.ends_with(ws)) {
                s.remove_suffix(ws.size());
                more = true;
            }
        }
    }
    return std::string(s);
}

char lowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True for an absolute http(s) address that names a host.
bool isServerAddress(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) scheme += lowerASCII(c);
    if (scheme != "http" && scheme != "https") return false;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
        }
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return !host.empty();
}

template <class T>
void take(const nlohmann::json& obj, const char* key, T& field) {
    const auto it = obj.find(key);
    if (it == obj.end()) return;
    if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string()) field = it->template get<std::string>();
    } else {
        if (it->is_number_integer()) {
            if (it->is_number_unsigned() && it->template get<std::uint64_t>() > INT64_MAX) return;
            field = it->template get<std::int64_t>();
        }
    }
}

}  // namespace

Config DefaultConfig() {
    Config c;
    c.Server = DefaultServer;
    c.UDPPort = DefaultUDPPort;
    c.StationName = HostName();
    return c;
}

Config LoadConfig(const std::filesystem::path& dir) {
    Config c = DefaultConfig();
    std::ifstream in(dir / "config.json", std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
        if (doc.is_object()) {
            take(doc, "callsign", c.Callsign);
            take(doc, "api_key", c.APIKey);
            take(doc, "server", c.Server);
            take(doc, "udp_port", c.UDPPort);
            take(doc, "station_name", c.StationName);
            take(doc, "grid", c.Grid);
            take(doc, "lat", c.Lat);
            take(doc, "lon", c.Lon);
            take(doc, "n1mm_log", c.N1MMLog);
            take(doc, "accept_from", c.AcceptFrom);
        }
    }
    if (c.UDPPort == 0) c.UDPPort = DefaultUDPPort;
    return c;
}

std::string EncodeConfig(const Config& c) {
    nlohmann::ordered_json j;
    j["callsign"] = SanitizeUTF8(c.Callsign);
    j["api_key"] = SanitizeUTF8(c.APIKey);
    j["server"] = SanitizeUTF8(c.Server);
    j["udp_port"] = c.UDPPort;
    j["station_name"] = SanitizeUTF8(c.StationName);
    j["grid"] = SanitizeUTF8(c.Grid);
    j["lat"] = SanitizeUTF8(c.Lat);
    j["lon"] = SanitizeUTF8(c.Lon);
    // Only when set: without catch-up the file stays as older versions
    // write it.
    if (!c.N1MMLog.empty()) j["n1mm_log"] = SanitizeUTF8(c.N1MMLog);
    if (!c.AcceptFrom.empty()) j["accept_from"] = SanitizeUTF8(c.AcceptFrom);
    return EncodeJSON(j, 2);
}

Result<void> SaveConfig(const Config& cfg, const std::filesystem::path& dir) {
    if (auto r = MakePrivateDir(dir); !r) return r;
    return ReplacePrivateFile(dir / "config.json", dir / "config.json.tmp", EncodeConfig(cfg));
}

void Normalize(Config& c) {
    c.Callsign = trimmed(c.Callsign);
    std::transform(c.Callsign.begin(), c.Callsign.end(), c.Callsign.begin(),
                   [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; });
    c.APIKey = trimmed(c.APIKey);
    c.Server = trimmed(c.Server);
    // White space can hide between trailing slashes ("https://x/\u00A0/"):
    // trimmed again after each, so normalising twice changes nothing.
    while (c.Server.ends_with('/')) c.Server = trimmed(std::string_view(c.Server).substr(0, c.Server.size() - 1));
    c.StationName = trimmed(c.StationName);
    c.Grid = trimmed(c.Grid);
    c.Lat = trimmed(c.Lat);
    c.Lon = trimmed(c.Lon);
    c.N1MMLog = trimmed(c.N1MMLog);
    c.AcceptFrom = trimmed(c.AcceptFrom);
    std::replace(c.Lat.begin(), c.Lat.end(), ',', '.');
    std::replace(c.Lon.begin(), c.Lon.end(), ',', '.');
}

Result<void> Validate(const Config& c) {
    if (c.Callsign.empty()) return Fail("informe o indicativo");
    if (c.APIKey.empty()) return Fail("informe a chave de API (gerada na página Config do site)");
    if (!isServerAddress(c.Server))
        return Fail(std::string("endereço do servidor inválido (ex.: ") + DefaultServer + ")");
    if (c.UDPPort < 1 || c.UDPPort > 65535) return Fail("porta UDP inválida");
    if (auto allowed = AllowList::Parse(c.AcceptFrom); !allowed) return std::unexpected(allowed.error());
    if (c.Lat.empty() != c.Lon.empty()) return Fail("informe latitude E longitude, ou deixe as duas vazias");
    if (c.Lat.empty()) return {};
    double lat = 0, lon = 0;
    if (!ParseDecimal(c.Lat, lat) || !ParseDecimal(c.Lon, lon) || lat < -90 || lat > 90 || lon < -180 || lon > 180) {
        return Fail("latitude/longitude inválidas");
    }
    return {};
}

}  // namespace tessaly
