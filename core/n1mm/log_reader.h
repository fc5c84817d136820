#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "n1mm/log_row.h"

struct sqlite3;

namespace tessaly {

// The newest row of the log whose time reads: its contest, and its time
// as written and as read.
struct LogNewest {
    std::int64_t ContestNR = 0;
    std::string TS;
    TimePoint At{};
};

// How far the table reaches: fewer rows or a lower highest rowid than
// before means the log was compacted or replaced.
struct LogExtent {
    std::int64_t Rows = 0;
    std::int64_t MaxRowID = 0;

    bool operator==(const LogExtent&) const = default;
};

// The columns of DXLOG that tell one contact from another.
inline constexpr LogColumn IdentifyingColumns[] = {LogColumn::ContestNR, LogColumn::TS,   LogColumn::Call,
                                                   LogColumn::Band,      LogColumn::Mode, LogColumn::NetBiosName,
                                                   LogColumn::ID};

// Which columns of DXLOG a query reads: only IdentifyingColumns (enough
// to tell whether a row was forwarded), or all.
enum class LogColumns { Identity, All };

// N1MM Logger+'s own log (a .s3db file), read while N1MM writes it.
//
// Opened read-only by its plain path (never as a URI, so no text in the
// path changes how it opens) and never "immutable": N1MM's newest contacts
// may still be in its write-ahead log. Every query binds its values and
// names only the columns above, never a name read from the file; each is a
// read transaction of its own, short, so N1MM's commits never wait on it,
// and a writer holding the file makes it wait at most the busy timeout.
class LogReader {
public:
    // Fails, with a sentence for the operator, when the file is missing,
    // is no SQLite database, or has no DXLOG table with the columns a
    // contact cannot do without (ContestNR, TS, Call).
    [[nodiscard]] static Result<std::unique_ptr<LogReader>> Open(const std::filesystem::path& path,
                                                                 std::chrono::milliseconds busyTimeout);
    ~LogReader();
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    // Whether DXLOG has the column (under any of its names).
    [[nodiscard]] bool Has(LogColumn column) const { return !names_[static_cast<std::size_t>(column)].empty(); }

    [[nodiscard]] Result<LogExtent> Extent();
    // The contest of the newest row by insertion (the highest rowid) among
    // those whose TS reads (ParseLogTime), leaving out N1MM's deleted
    // contacts (ContestNR -1); none when no row has such a time.
    [[nodiscard]] Result<std::optional<LogNewest>> Newest();
    // The contest's name: DXLOG's own where it has the column, else
    // ContestInstance's; empty when neither tells.
    [[nodiscard]] Result<std::string> ContestName(std::int64_t contestNR);
    [[nodiscard]] Result<std::int64_t> CountRows(std::int64_t contestNR);
    // Hands at most limit rows of the contest after rowid `after`, by
    // rowid, to take, each valid only during the call; returns how many.
    [[nodiscard]] Result<std::size_t> EachRow(std::int64_t contestNR, std::int64_t after, std::size_t limit,
                                              LogColumns which, const std::function<void(const LogRow&)>& take);
    // The same, as copies.
    [[nodiscard]] Result<std::vector<LogRow>> Rows(std::int64_t contestNR, std::int64_t after, std::size_t limit,
                                                   LogColumns which = LogColumns::All);
    // Those rows, whole, that are still there, by rowid.
    [[nodiscard]] Result<std::vector<LogRow>> RowsByID(std::span<const std::int64_t> rowIDs);
    // The row, if it is still there.
    [[nodiscard]] Result<std::optional<LogRow>> Row(std::int64_t rowID);

private:
    LogReader() = default;
    [[nodiscard]] Result<void> learnShape();
    [[nodiscard]] Error failure(int code) const;
    [[nodiscard]] std::string selectList(LogColumns which) const;

    sqlite3* db_ = nullptr;
    // Each column's name as we write it, or empty when DXLOG lacks it.
    std::array<std::string_view, LogColumnCount> names_{};
    // ContestInstance's number column (ContestNR, or ContestID in older
    // logs), or empty when that table cannot name a contest.
    std::string_view instanceKey_;
};

}  // namespace tessaly
