#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/time_text.h"

namespace tessaly {

// The other computers' clocks, as the times N1MM stamps their contacts
// with (UTC, by the computer's own clock) tell against their arrival. A
// single old time is a contact entered late by hand; a clock that is off
// shows in a run of contacts off by the same amount. Not thread-safe.
class ComputerClocks {
public:
    struct Rules {
        std::chrono::seconds Beyond{std::chrono::minutes(5)};
        std::chrono::seconds GiveOrTake{std::chrono::minutes(1)};
        std::size_t InARow = 3;
    };

    ComputerClocks() = default;
    explicit ComputerClocks(Rules rules) : rules_(rules) {}

    // A new contact from `from` stamped `stamp` ("2024-11-23 12:00:00")
    // that arrived at `at`. Returns how far its clock runs ahead (behind:
    // negative) the first time a run shows it, once per computer.
    [[nodiscard]] std::optional<std::chrono::seconds> Note(std::uint32_t from, std::string_view stamp, TimePoint at);

private:
    struct Clock {
        std::uint32_t from = 0;
        std::vector<std::chrono::seconds> run;  // offsets in a row, beyond the limit, near the first
        bool told = false;
    };
    Rules rules_;
    std::vector<Clock> clocks_;
};

// N1MM's "2024-11-23 12:00:00" (or with a "T", or a fraction) as a time,
// or nullopt.
[[nodiscard]] std::optional<std::chrono::sys_seconds> N1MMTime(std::string_view stamp);

}  // namespace tessaly
