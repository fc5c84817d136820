#include "n1mm_log/log_row.h"

#include <chrono>

namespace tessaly {
namespace {

// Public readers differ on three names; the ones most of them use first.
// The layout: mbridak/not1mm not1mm/lib/database.py (CREATE TABLE DXLOG),
// tomato3713/HamLifeLog ManipulateDataBaseClass.cs; SentNr and NR, not
// SntNr and RcvNr, per Not1MM's row-to-broadcast mapping; TS per every
// reader of real logs (py-wsjtx, wtKST, DecoDXLog).
constexpr LogColumnNames columnNames[LogColumnCount] = {
    {"ContestName", {}},   {"ContestNR", {}},     {"TS", "TimeStamp"},   {"Band", {}},
    {"Freq", {}},          {"QSXFreq", {}},       {"Operator", {}},      {"Mode", {}},
    {"Call", {}},          {"CountryPrefix", {}}, {"WPXPrefix", {}},     {"StationPrefix", {}},
    {"Continent", {}},     {"SNT", {}},           {"SentNr", "SntNr"},   {"RCV", {}},
    {"NR", "RcvNr"},       {"GridSquare", {}},    {"Exchange1", {}},     {"Sect", {}},
    {"Comment", {}},       {"QTH", {}},           {"Name", {}},          {"Power", {}},
    {"MiscText", {}},      {"ZN", {}},            {"Prec", {}},          {"CK", {}},
    {"IsMultiplier1", {}}, {"IsMultiplier2", {}}, {"isMultiplier3", {}}, {"Points", {}},
    {"RadioNR", {}},       {"RoverLocation", {}}, {"RadioInterfaced", {}}, {"NetworkedCompNr", {}},
    {"IsOriginal", {}},    {"NetBiosName", {}},   {"IsRunQSO", {}},      {"ID", {}},
};

}  // namespace

LogColumnNames NamesOf(LogColumn column) { return columnNames[static_cast<std::size_t>(column)]; }

std::optional<TimePoint> ParseLogTime(std::string_view text) {
    int parts[6] = {};
    int part = 0;
    int digits = 0;
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    for (const char c : text) {
        if (part == 6) break;
        if (c < '0' || c > '9') {
            if (digits > 0) return std::nullopt;  // a part cut short
            continue;
        }
        parts[part] = parts[part] * 10 + (c - '0');
        if (++digits == widths[part]) {
            ++part;
            digits = 0;
        }
    }
    if (part < 6) return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year(parts[0]), month(static_cast<unsigned>(parts[1])),
                              day(static_cast<unsigned>(parts[2]))};
    if (!date.ok() || parts[3] > 23 || parts[4] > 59 || parts[5] > 60) return std::nullopt;
    return TimePoint(sys_days(date)) + hours(parts[3]) + minutes(parts[4]) + seconds(parts[5]);
}

}  // namespace tessaly
