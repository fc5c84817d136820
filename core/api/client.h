#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "queue/queue.h"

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

[[nodiscard]] Result<ServerConfig> decodeServerConfig(std::string_view body);
[[nodiscard]] Result<IngestResult> decodeIngestResult(std::string_view body);

// Aborts requests in flight, from any thread, at once. Once cancelled it
// stays cancelled: every later request fails immediately.
class Canceller {
public:
    Canceller();
    ~Canceller();
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    void cancel();
    [[nodiscard]] bool cancelled() const;

    struct State;  // shared with the requests that watch it

private:
    std::shared_ptr<State> state_;
    friend class Client;
};

struct ClientOptions {
    std::chrono::milliseconds timeout{20000};  // whole request, redirects included
    std::shared_ptr<Canceller> canceller;      // may be null
    std::string caFile;                        // extra trust for tests; empty: the system's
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
[[nodiscard]] bool sendsKeyInClearText(const std::string& server);

[[nodiscard]] inline Client NewClient(Config cfg, std::string agentVersion, ClientOptions options = {}) {
    return Client(std::move(cfg), std::move(agentVersion), std::move(options));
}

}  // namespace tessaly
