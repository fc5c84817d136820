#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_text.h"

namespace tessaly {

// The columns of N1MM's table DXLOG that a contact message is made of. The
// names and units are those public readers of N1MM's log agree on: Not1MM's
// copy of the layout (mbridak/not1mm, not1mm/lib/database.py), its sender
// that builds N1MM's broadcasts from these rows (not1mm/logwindow.py,
// lib/n1mm.py), wtKST (LoggerIntegrations/N1MM/N1MMSQLiteLog.cs), py-wsjtx's
// samples (samples/n1mm_logs.py) and DecoDXLog (src/core/LogMigration.cpp).
enum class LogColumn : std::size_t {
    ContestName,
    ContestNR,
    TS,
    Band,
    Freq,
    QSXFreq,
    Operator,
    Mode,
    Call,
    CountryPrefix,
    WPXPrefix,
    StationPrefix,
    Continent,
    SNT,
    SentNr,
    RCV,
    NR,
    GridSquare,
    Exchange1,
    Sect,
    Comment,
    QTH,
    Name,
    Power,
    MiscText,
    ZN,
    Prec,
    CK,
    IsMultiplier1,
    IsMultiplier2,
    IsMultiplier3,
    Points,
    RadioNR,
    RoverLocation,
    RadioInterfaced,
    NetworkedCompNr,
    IsOriginal,
    NetBiosName,
    IsRunQSO,
    ID,
};
inline constexpr std::size_t LogColumnCount = static_cast<std::size_t>(LogColumn::ID) + 1;

// The names a column goes by, the first as we write it in SQL. SQL compares
// names without case, so "isMultiplier3" and "IsMultiplier3" are one.
// Where public readers disagree (TS or TimeStamp, SentNr or SntNr, NR or
// RcvNr), each is taken.
struct LogColumnNames {
    std::string_view first;
    std::string_view second;
};
[[nodiscard]] LogColumnNames NamesOf(LogColumn column);

// One value as read: absent when the log has no such column, empty for
// NULL. Numbers also keep their value, as SQLite gives numbers in text.
struct LogCell {
    bool Present = false;
    std::string Text;
    std::optional<double> Number;
};

// A time as TS holds it in N1MM's logs, in UTC: "yyyy-MM-dd HH:mm:ss", or
// with a T between date and time, with a fraction of a second or without;
// none for any other text.
[[nodiscard]] std::optional<TimePoint> ParseLogTime(std::string_view text);

// One row of DXLOG, by column.
struct LogRow {
    std::int64_t RowID = 0;
    std::array<LogCell, LogColumnCount> Cells;

    [[nodiscard]] const LogCell& operator[](LogColumn c) const { return Cells[static_cast<std::size_t>(c)]; }
    [[nodiscard]] LogCell& operator[](LogColumn c) { return Cells[static_cast<std::size_t>(c)]; }
};

// The time of a row that can be a contact: its TS one N1MM writes, a call
// and a band in MHz. None for a row that cannot, which is never recovered.
// Reads only TS, Call and Band, which a pass reads of every row.
[[nodiscard]] std::optional<TimePoint> ContactTime(const LogRow& row);

}  // namespace tessaly
