#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace tessaly::daemon {

enum class CheckOutcome {
    Answered,         // the server took the settings
    Unreadable,       // config.json exists but cannot be read
    SettingsInvalid,  // they do not validate: the service would not start
    ServerFailed,     // no answer, or an answer that refuses them
};

// Reads config.json in dir as the service would, validates it and pings the
// server once, writing the result for a person at a shell: progress and
// success on out, failures on err, each line prefixed with program there.
// Takes no lock and writes nothing in dir, so it runs beside a running
// agent. Never writes the API key, not even when the server repeats it.
[[nodiscard]] CheckOutcome runCheck(const std::filesystem::path& dir, const std::string& program,
                                    const std::string& version, std::FILE* out, std::FILE* err);

}  // namespace tessaly::daemon
