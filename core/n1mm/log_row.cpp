#include "n1mm/log_row.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tessaly {
namespace {

// Public readers differ on three names; the ones most of them use first.
// The layout: mbridak/not1mm not1mm/lib/database.py (CREATE TABLE DXLOG),
// tomato3713/HamLifeLog ManipulateDataBaseClass.cs; SentNr and NR, not
// SntNr and RcvNr, per Not1MM's row-to-broadcast mapping; TS per every
// reader of real logs (py-wsjtx, wtKST, DecoDXLog).
constexpr LogColumnNames columnNames[LogColumnCount] = {
    {"ContestName", {}},
    {"ContestNR", {}},
    {"TS", "TimeStamp"},
    {"Band", {}},
    {"Freq", {}},
    {"QSXFreq", {}},
    {"Operator", {}},
    {"Mode", {}},
    {"Call", {}},
    {"CountryPrefix", {}},
    {"WPXPrefix", {}},
    {"StationPrefix", {}},
    {"Continent", {}},
    {"SNT", {}},
    {"SentNr", "SntNr"},
    {"RCV", {}},
    {"NR", "RcvNr"},
    {"GridSquare", {}},
    {"Exchange1", {}},
    {"Sect", {}},
    {"Comment", {}},
    {"QTH", {}},
    {"Name", {}},
    {"Power", {}},
    {"MiscText", {}},
    {"ZN", {}},
    {"Prec", {}},
    {"CK", {}},
    {"IsMultiplier1", {}},
    {"IsMultiplier2", {}},
    {"isMultiplier3", {}},
    {"Points", {}},
    {"RadioNR", {}},
    {"RoverLocation", {}},
    {"RadioInterfaced", {}},
    {"NetworkedCompNr", {}},
    {"IsOriginal", {}},
    {"NetBiosName", {}},
    {"IsRunQSO", {}},
    {"ID", {}},
};

}  // namespace

LogColumnNames NamesOf(LogColumn column) {
    return columnNames[static_cast<std::size_t>(column)];
}

std::optional<TimePoint> ParseLogTime(std::string_view text) {
    // "yyyy-MM-dd HH:mm:ss", a digit where the pattern has 'd'.
    constexpr std::string_view pattern = "dddd-dd-dd dd:dd:dd";
    if (text.size() < pattern.size()) return std::nullopt;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = text[i];
        const bool fits = pattern[i] == 'd' ? c >= '0' && c <= '9' : c == pattern[i] || (i == 10 && c == 'T');
        if (!fits) return std::nullopt;
    }
    // A fraction of a second ("…:11.5", "…:11.000"), as SQLite's own
    // strftime('%f') and .NET's DateTime write one, is taken and dropped:
    // the contact is the same (IdentityOf keeps only the first 14 digits),
    // and no rule here looks finer than a second.
    if (const auto rest = text.substr(pattern.size()); !rest.empty()) {
        const auto digits = rest.substr(1);
        if (rest[0] != '.' || digits.empty() || digits.size() > 9 ||
            !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
    }
    const auto number = [&](std::size_t at, std::size_t width) {
        int n = 0;
        for (std::size_t i = at; i < at + width; ++i) n = n * 10 + (text[i] - '0');
        return n;
    };
    using namespace std::chrono;
    const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                              day(static_cast<unsigned>(number(8, 2)))};
    const int h = number(11, 2);
    const int m = number(14, 2);
    const int sec = number(17, 2);
    if (!date.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
    // TimePoint counts nanoseconds in 64 bits (1677 to 2262): a row beyond
    // cannot be held, and converting it would overflow.
    const sys_seconds whole = sys_days(date) + hours(h) + minutes(m) + seconds(sec);
    if (whole < ceil<seconds>(TimePoint::min()) || whole >= floor<seconds>(TimePoint::max())) return std::nullopt;
    return TimePoint(whole);
}

std::optional<TimePoint> ContactTime(const LogRow& row) {
    const auto& call = row[LogColumn::Call].Text;
    if (call.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
    // A band is in MHz (1.8, 14, 10368): no band, 0 or text is no contact
    // the map can place.
    const auto& band = row[LogColumn::Band].Number;
    if (!band || !(*band > 0) || !std::isfinite(*band)) return std::nullopt;
    return ParseLogTime(row[LogColumn::TS].Text);
}

}  // namespace tessaly
