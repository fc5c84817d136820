#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace tessaly {

inline constexpr const char* DefaultServer = TESSALY_DEFAULT_SERVER;
inline constexpr std::int64_t DefaultUDPPort = 12060;

// The agent's settings, stored in config.json in this order.
struct Config {
    std::string Callsign;
    std::string APIKey;
    std::string Server;
    std::int64_t UDPPort = 0;
    std::string StationName;
    std::string Grid;
    std::string Lat;  // decimal degrees as typed; empty when not set
    std::string Lon;
    // N1MM's own log (a .s3db file) to catch up from; empty: off. Not part
    // of the settings' validity: a log that cannot be read stops nothing.
    std::string N1MMLog;
    // Who may send contacts (see AllowList); empty: any computer, as older
    // versions took them.
    std::string AcceptFrom;

    bool operator==(const Config&) const = default;
};

// TESSALY_AGENT_DIR, else the per-user configuration folder + "TessalyAgent".
// Never fails and creates nothing.
[[nodiscard]] std::filesystem::path DataDir();
// The computer's name, or empty when the system cannot tell it.
[[nodiscard]] std::string HostName();
// The name N1MM records as a contact's NetBiosName when logged here: the
// NetBIOS computer name on Windows, the host name elsewhere.
[[nodiscard]] std::string ComputerName();

[[nodiscard]] Config DefaultConfig();

// Never fails: what does not decode keeps its default.
[[nodiscard]] Config LoadConfig(const std::filesystem::path& dir);
[[nodiscard]] inline Config LoadConfig() {
    return LoadConfig(DataDir());
}

// Writes config.json atomically (temporary file + rename), owner-only.
[[nodiscard]] Result<void> SaveConfig(const Config& cfg, const std::filesystem::path& dir);
[[nodiscard]] inline Result<void> SaveConfig(const Config& cfg) {
    return SaveConfig(cfg, DataDir());
}

// The exact bytes of config.json.
[[nodiscard]] std::string EncodeConfig(const Config& cfg);

void Normalize(Config& cfg);
[[nodiscard]] Result<void> Validate(const Config& cfg);
[[nodiscard]] inline bool Ready(const Config& cfg) {
    return Validate(cfg).has_value();
}

}  // namespace tessaly
