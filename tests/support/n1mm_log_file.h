#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace tessaly::test {

// A log as N1MM Logger+ keeps it, written through SQLite's own library: a
// table DXLOG with the columns public readers of N1MM's log show (or those
// a test names) and a table ContestInstance. The connection stays open, as
// N1MM's does, so a test can write while the agent reads.
class N1MMLogFile {
public:
    using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
    using Row = std::map<std::string, Value>;

    // N1MM's DXLOG columns, with their declared types.
    static const std::vector<std::pair<std::string, std::string>>& DefaultColumns();

    // wal: in write-ahead-log mode, as N1MM may keep it.
    explicit N1MMLogFile(std::filesystem::path path, bool wal = false,
                         std::vector<std::pair<std::string, std::string>> columns = DefaultColumns());
    ~N1MMLogFile();
    N1MMLogFile(const N1MMLogFile&) = delete;
    N1MMLogFile& operator=(const N1MMLogFile&) = delete;

    void addContest(std::int64_t nr, const std::string& name, const std::string& startDate = "2026-12-01 00:00:00");
    // Inserts a row of the columns given; returns its rowid.
    std::int64_t addRow(const Row& row);
    // Runs SQL of the test's own (no results).
    void exec(const std::string& sql);
    void close();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
};

// "yyyy-MM-dd HH:mm:ss", in UTC, seconds ago.
[[nodiscard]] std::string logTimeAgo(std::int64_t seconds);

}  // namespace tessaly::test
