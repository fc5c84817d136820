#include "agent/computer_clocks.h"

#include <algorithm>
#include <array>

namespace tessaly {

std::optional<std::chrono::sys_seconds> N1MMTime(std::string_view stamp) {
    // year, month, day, hour, minute, second: the first 14 digits in the
    // groups N1MM writes them.
    constexpr std::array<std::size_t, 6> widths{4, 2, 2, 2, 2, 2};
    std::array<int, 6> parts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (i > 0) {
            if (at >= stamp.size() || (stamp[at] != '-' && stamp[at] != ' ' && stamp[at] != ':' && stamp[at] != 'T'))
                return std::nullopt;
            ++at;
        }
        for (std::size_t d = 0; d < widths[i]; ++d, ++at) {
            if (at >= stamp.size() || stamp[at] < '0' || stamp[at] > '9') return std::nullopt;
            parts[i] = parts[i] * 10 + (stamp[at] - '0');
        }
    }
    using namespace std::chrono;
    const year_month_day day{year(parts[0]), month(static_cast<unsigned>(parts[1])),
                             std::chrono::day(static_cast<unsigned>(parts[2]))};
    if (!day.ok() || parts[3] > 23 || parts[4] > 59 || parts[5] > 60) return std::nullopt;
    return sys_days(day) + hours(parts[3]) + minutes(parts[4]) + seconds(parts[5]);
}

std::optional<std::chrono::seconds> ComputerClocks::Note(std::uint32_t from, std::string_view stamp, TimePoint at) {
    using namespace std::chrono;
    const auto stamped = N1MMTime(stamp);
    if (!stamped) return std::nullopt;
    auto it = std::find_if(clocks_.begin(), clocks_.end(), [from](const Clock& c) { return c.from == from; });
    if (it == clocks_.end()) {
        Clock added;
        added.from = from;
        clocks_.push_back(std::move(added));
        it = clocks_.end() - 1;
    }
    Clock& clock = *it;
    if (clock.told) return std::nullopt;
    // In seconds: a stamp centuries away (N1MM writes what its clock says)
    // overflows nanoseconds.
    const seconds offset = *stamped - round<seconds>(at);
    if (abs(offset) <= rules_.Beyond) {
        clock.run.clear();
        return std::nullopt;
    }
    if (!clock.run.empty() && abs(offset - clock.run.front()) > rules_.GiveOrTake) clock.run.clear();
    clock.run.push_back(offset);
    if (clock.run.size() < rules_.InARow) return std::nullopt;
    clock.told = true;
    // The middle of the run: a contact typed a little late moves it least.
    std::ranges::sort(clock.run);
    const auto told = clock.run[clock.run.size() / 2];
    clock.run.clear();
    return told;
}

}  // namespace tessaly
