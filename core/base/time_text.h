#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

[[nodiscard]] TimePoint NowUTC();

// RFC 3339 in UTC with as many fraction digits as needed ("…:56.1234Z",
// "…:56Z" when the fraction is zero).
[[nodiscard]] std::string FormatTimeNano(TimePoint t);
// RFC 3339 in UTC to whole seconds ("2024-05-01T12:34:56Z").
[[nodiscard]] std::string FormatTimeSeconds(TimePoint t);
// Reads RFC 3339 with any zone offset; nullopt when it is not one.
[[nodiscard]] std::optional<TimePoint> ParseTime(std::string_view text);

// Local time of day as "HH:MM:SS".
[[nodiscard]] std::string LocalClock(std::chrono::system_clock::time_point t);
// A span as "2 h 3 min", or "3 min" under an hour; seconds are dropped.
[[nodiscard]] std::string DurationText(std::chrono::seconds span);
// Local date as "dd/mm/aaaa".
[[nodiscard]] std::string LocalDate(std::chrono::system_clock::time_point t);

}  // namespace tessaly
