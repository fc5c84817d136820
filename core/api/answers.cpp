#include "api/answers.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/visible_text.h"

namespace tessaly {
namespace {

using nlohmann::json;

std::unexpected<Error> invalid(std::string_view why) {
    return Fail("resposta inválida do servidor: " + std::string(why), FailureKind::BadAnswer);
}

std::string kindName(const json& v) {
    switch (v.type()) {
        case json::value_t::string:
            return "texto";
        case json::value_t::boolean:
            return "booleano";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "número";
        case json::value_t::array:
            return "lista";
        case json::value_t::object:
            return "objeto";
        default:
            return "nulo";
    }
}

std::unexpected<Error> wrongKind(std::string_view key, const json& v, std::string_view wanted) {
    return invalid("o membro \"" + std::string(key) + "\" é " + kindName(v) + ", esperava " + std::string(wanted));
}

Result<json> parseObject(std::string_view body) {
    json doc;
    try {
        doc = json::parse(body);
    } catch (const json::exception& e) {
        // Drop the "[json.exception.parse_error.101] " tag; the rest is the reason.
        std::string_view what = e.what();
        if (const auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
        // It quotes the answer, which can be a mebibyte long.
        return invalid(CutOutside(what));
    }
    if (!doc.is_object()) return invalid("esperava um objeto JSON, veio " + kindName(doc));
    return doc;
}

// Each reader leaves out untouched when the member is absent or null.
using Check = std::optional<std::unexpected<Error>>;

const json* member(const json& obj, std::string_view key) {
    const auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

Check readText(const json& obj, std::string_view key, std::string& out) {
    const json* v = member(obj, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return wrongKind(key, *v, "texto");
    out = v->get<std::string>();
    return std::nullopt;
}

Check readText(const json& obj, std::string_view key, std::optional<std::string>& out) {
    std::string text;
    if (member(obj, key) == nullptr) return std::nullopt;
    if (auto bad = readText(obj, key, text)) return bad;
    out = std::move(text);
    return std::nullopt;
}

Check readNumber(const json& obj, std::string_view key, std::optional<double>& out) {
    const json* v = member(obj, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number()) return wrongKind(key, *v, "número");
    out = v->get<double>();
    return std::nullopt;
}

Check readInteger(const json& obj, std::string_view key, std::int64_t& out) {
    const json* v = member(obj, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return invalid("o membro \"" + std::string(key) + "\" está fora do intervalo");
        }
        out = static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (!v->is_number_integer()) return wrongKind(key, *v, "número inteiro");
    out = v->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

Result<ServerConfig> DecodeServerConfig(std::string_view body) {
    try {
        const auto doc = parseObject(body);
        if (!doc) return std::unexpected(doc.error());
        ServerConfig c;
        for (Check bad :
             {readText(*doc, "callsign", c.Callsign), readText(*doc, "name", c.Name),
              readText(*doc, "visibility", c.Visibility), readInteger(*doc, "delay_minutes", c.DelayMinutes),
              readNumber(*doc, "lat", c.Lat), readNumber(*doc, "lon", c.Lon), readText(*doc, "grid", c.Grid),
              readText(*doc, "map_url", c.MapURL), readText(*doc, "private_url", c.PrivateURL)}) {
            if (bad) return *bad;
        }
        return c;
    } catch (const std::exception& e) {
        return invalid(CutOutside(e.what()));
    }
}

Result<IngestResult> DecodeIngestResult(std::string_view body) {
    try {
        const auto doc = parseObject(body);
        if (!doc) return std::unexpected(doc.error());
        IngestResult r;
        for (Check bad : {readInteger(*doc, "received", r.Received), readInteger(*doc, "saved", r.Saved),
                          readInteger(*doc, "deleted", r.Deleted), readInteger(*doc, "ignored", r.Ignored),
                          readInteger(*doc, "invalid", r.Invalid)}) {
            if (bad) return *bad;
        }
        return r;
    } catch (const std::exception& e) {
        return invalid(CutOutside(e.what()));
    }
}

std::string_view ReasonPhrase(int status) noexcept {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

APIError DecodeErrorAnswer(int status, std::string_view body) {
    // A blank reason would read as no failure at all ("conectando").
    const auto blank = [](std::string_view text) {
        return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    };
    APIError answer{status, std::string(ReasonPhrase(status))};
    try {
        const json doc = json::parse(body, nullptr, false);
        if (doc.is_object()) {
            if (const auto it = doc.find("detail"); it != doc.end() && it->is_string()) {
                if (const auto& detail = it->get_ref<const std::string&>(); !blank(detail)) {
                    answer.Msg = CutOutside(detail);
                    answer.FromServer = true;
                }
            }
        }
    } catch (const std::exception&) {
        // Only memory can fail here; the reason phrase still says what happened.
    }
    if (blank(answer.Msg)) answer.Msg = "HTTP " + std::to_string(status);
    return answer;
}

std::string ServerMessage(int status, std::string_view body) {
    return DecodeErrorAnswer(status, body).Msg;
}

}  // namespace tessaly
