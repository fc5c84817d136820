#include "api/client.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "api/answers.h"
#include "api/http_date.h"
#include "api/transfer.h"
#include "base/decimal.h"
#include "base/json_text.h"

namespace tessaly {
namespace {

constexpr std::string_view apiRoot = "/api/agent/v1";
constexpr std::size_t maxAnswer = std::size_t{1024} * 1024;
constexpr int maxRedirects = 10;

template <class T>
Result<T> decoded(const Result<std::string>& answer, Result<T> (*decode)(std::string_view)) {
    if (!answer) return std::unexpected(answer.error());
    return decode(*answer);
}

}  // namespace

bool SendsKeyInClearText(const std::string& server) {
    return http::plainToAnotherMachine(server);
}

Client::Client(Config cfg, std::string agentVersion, ClientOptions options)
    : cfg_(std::move(cfg)), agentVersion_(std::move(agentVersion)), options_(std::move(options)) {}

Result<std::string> Client::request(std::string method, std::string_view path, std::optional<std::string> body) {
    http::Request req{
        std::move(method),
        cfg_.Server + std::string(apiRoot) + std::string(path),
        {
            {"X-Callsign", cfg_.Callsign},
            {"X-Api-Key", cfg_.APIKey},
            {"X-Station-Name", cfg_.StationName},
            {"X-Agent-Version", agentVersion_},
            {"User-Agent", "TessalyAgent/" + agentVersion_},
        },
        std::move(body),
    };
    Canceller::State* cancel = options_.Canceller ? options_.Canceller->state_.get() : nullptr;
    const TimePoint sentAt = NowUTC();
    auto answer = http::send(std::move(req), {options_.Timeout, maxAnswer, maxRedirects}, cancel, options_.CAFile);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (options_.OnAnswer) {
        const TimePoint answeredAt = NowUTC();
        options_.OnAnswer({sentAt, answeredAt, answer->date ? http::parseDate(*answer->date) : std::nullopt});
    }
    if (answer->status >= 300) {
        return std::unexpected(Error(DecodeErrorAnswer(static_cast<int>(answer->status), answer->body)));
    }
    return std::move(answer->body);
}

Result<ServerConfig> Client::Ping() {
    return decoded(request("GET", "/ping", std::nullopt), DecodeServerConfig);
}

Result<ServerConfig> Client::SetVisibility(const std::string& value) {
    const nlohmann::json body{{"visibility", value}};
    return decoded(request("PUT", "/config", EncodeJSON(body)), DecodeServerConfig);
}

Result<ServerConfig> Client::SetPosition(const std::string& grid, const std::string& lat, const std::string& lon) {
    // nlohmann::json keeps its members sorted by key, the order we send.
    nlohmann::json body{{"set_position", true}};
    if (!lat.empty() && !lon.empty()) {
        double latitude = 0;
        double longitude = 0;
        (void)ParseDecimal(lat, latitude);  // a text that does not parse is sent as 0
        (void)ParseDecimal(lon, longitude);
        // JSON has no infinities; "inf" would otherwise go out as null.
        if (!std::isfinite(latitude) || !std::isfinite(longitude)) return Fail("latitude/longitude inválidas");
        body["lat"] = latitude;
        body["lon"] = longitude;
    } else if (!grid.empty()) {
        body["grid"] = grid;
    }
    return decoded(request("PUT", "/config", EncodeJSON(body)), DecodeServerConfig);
}

Result<IngestResult> Client::SendPackets(const std::vector<Item>& batch, std::int64_t pending) {
    auto packets = nlohmann::ordered_json::array();
    for (const Item& item : batch) {
        nlohmann::ordered_json pkt;  // xml first, then received_at
        pkt["xml"] = SanitizeUTF8(item.XML);
        pkt["received_at"] = FormatTimeSeconds(item.ReceivedAt);
        packets.push_back(std::move(pkt));
    }
    // Sorted by key through nlohmann::json; the packets go into their slot
    // afterwards so the pkt objects keep their own order.
    nlohmann::ordered_json body = nlohmann::json{
        {"agent_version", agentVersion_},
        {"packets", nullptr},
        {"queue_pending", pending},
        {"station_name", cfg_.StationName},
    };
    body["packets"] = std::move(packets);
    return decoded(request("POST", "/packets", EncodeJSON(body)), DecodeIngestResult);
}

}  // namespace tessaly
