#pragma once

// The server's answers and how they are read. A success answer that does
// not read fails as FailureKind::BadAnswer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaly {

// The station record the server returns from ping and both config calls.
struct ServerConfig {
    std::string Callsign;
    std::string Name;
    std::string Visibility;
    std::int64_t DelayMinutes = 0;
    std::optional<double> Lat;
    std::optional<double> Lon;
    std::optional<std::string> Grid;
    std::string MapURL;
    std::optional<std::string> PrivateURL;

    bool operator==(const ServerConfig&) const = default;
};

// The server's answer to an upload.
struct IngestResult {
    std::int64_t Received = 0;
    std::int64_t Saved = 0;
    std::int64_t Deleted = 0;
    std::int64_t Ignored = 0;
    std::int64_t Invalid = 0;
};

[[nodiscard]] Result<ServerConfig> DecodeServerConfig(std::string_view body);
[[nodiscard]] Result<IngestResult> DecodeIngestResult(std::string_view body);

// What an error answer says. Its Msg is the server's "detail" when the body
// is a JSON object holding it as a non-blank string (FromServer, cut to 300
// characters), else the status's reason phrase, else "HTTP <status>": never
// empty.
[[nodiscard]] APIError DecodeErrorAnswer(int status, std::string_view body);
// Its Msg alone.
[[nodiscard]] std::string ServerMessage(int status, std::string_view body);

// The standard reason phrase of an HTTP status, empty when it has none.
[[nodiscard]] std::string_view ReasonPhrase(int status) noexcept;

}  // namespace tessaly
