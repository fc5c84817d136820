#include "n1mm/log_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <span>
#include <system_error>

#include <sqlite3.h>

#include "base/decimal.h"
#include "base/files.h"

namespace tessaly {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view contactTable = "DXLOG";
constexpr std::string_view contestTable = "ContestInstance";

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// A prepared statement, finalised (and its read transaction ended) when it
// goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) {
        code_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    [[nodiscard]] int code() const { return code_; }
    [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }
    void bind(int at, std::int64_t value) {
        if (code_ == SQLITE_OK) code_ = sqlite3_bind_int64(stmt_, at, value);
    }
    void bind(int at, std::string_view value) {
        if (code_ == SQLITE_OK) {
            code_ = sqlite3_bind_text(stmt_, at, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        }
    }
    // SQLITE_ROW while there is a row, SQLITE_DONE at the end, else the
    // error's code.
    int step() {
        if (code_ != SQLITE_OK && code_ != SQLITE_ROW) return code_;
        code_ = sqlite3_step(stmt_);
        return code_;
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int code_ = SQLITE_OK;
};

std::string text(sqlite3_stmt* s, int at) {
    const auto* p = sqlite3_column_text(s, at);
    const int n = sqlite3_column_bytes(s, at);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// One value into cell, whose text keeps its capacity from row to row.
// number: whether a value kept as text is also read as a number, which
// only the numeric columns need.
void readCell(sqlite3_stmt* s, int at, bool number, LogCell& cell) {
    cell.Present = true;
    cell.Number.reset();
    cell.Text.clear();
    char buf[32];
    switch (sqlite3_column_type(s, at)) {
        case SQLITE_INTEGER: {
            const auto v = sqlite3_column_int64(s, at);
            const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
            cell.Text.assign(buf, end);
            cell.Number = static_cast<double>(v);
            break;
        }
        case SQLITE_FLOAT: {
            const double v = sqlite3_column_double(s, at);
            const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
            if (ec == std::errc{}) cell.Text.assign(buf, end);
            cell.Number = v;
            break;
        }
        case SQLITE_TEXT: {
            const auto* p = sqlite3_column_text(s, at);
            const int n = sqlite3_column_bytes(s, at);
            if (p != nullptr) cell.Text.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
            if (!number) break;
            // A number kept as text, possibly with the decimal comma of the
            // operator's locale ("1,8").
            std::string decimal = cell.Text;
            std::replace(decimal.begin(), decimal.end(), ',', '.');
            if (double v = 0; ParseDecimal(decimal, v)) cell.Number = v;
            break;
        }
        case SQLITE_BLOB: {
            // A GUID kept as its 16 bytes reads as N1MM writes it in text.
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, at));
            const int n = sqlite3_column_bytes(s, at);
            constexpr char hex[] = "0123456789abcdef";
            for (int i = 0; i < n; ++i) {
                cell.Text += hex[p[i] >> 4];
                cell.Text += hex[p[i] & 0xF];
            }
            break;
        }
        default:  // NULL
            break;
    }
}

LogCell cellAt(sqlite3_stmt* s, int at) {
    LogCell cell;
    readCell(s, at, false, cell);
    return cell;
}

// Appended piece by piece: GCC 12 at -O3 sees a false overlap in
// literal + string.
std::string quoted(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    out += name;
    out += '"';
    return out;
}

}  // namespace

Result<std::unique_ptr<LogReader>> LogReader::Open(const fs::path& path, std::chrono::milliseconds busyTimeout) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) return Fail("arquivo não encontrado: " + PathText(path));
    if (ec) return Fail("não foi possível abrir " + PathText(path) + ": " + ec.message());
    if (!fs::is_regular_file(st)) return Fail(PathText(path) + " não é um arquivo");
    // Absolute, so it can never read as a "file:" address, whatever
    // SQLite was built to accept.
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return Fail("não foi possível abrir " + PathText(path) + ": " + ec.message());

    std::unique_ptr<LogReader> reader(new LogReader());
    // One thread uses a connection: SQLite's own locking would only cost.
    const int opened =
        sqlite3_open_v2(PathText(absolute).c_str(), &reader->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        if (reader->db_ == nullptr) return Fail("não foi possível abrir " + PathText(path) + ": sem memória");
        return std::unexpected(Error::Wrap("não foi possível abrir " + PathText(path) + ": ", reader->failure(opened)));
    }
    sqlite3_extended_result_codes(reader->db_, 1);
    // A pass reads the table a few times over: kept in memory after the
    // first (8 MiB, a 30,000-contact log), freed when the reader closes.
    sqlite3_exec(reader->db_, "PRAGMA cache_size = -8192", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(reader->db_, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                          busyTimeout.count(), std::numeric_limits<int>::max())));
    if (auto r = reader->learnShape(); !r) return std::unexpected(r.error());
    return reader;
}

LogReader::~LogReader() {
    sqlite3_close_v2(db_);
}

Error LogReader::failure(int code) const {
    switch (code & 0xFF) {
        case SQLITE_NOTADB:
            return Error("não é um banco de dados SQLite");
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Error("o arquivo está ocupado por quem grava nele (o N1MM); nova tentativa depois");
        case SQLITE_CORRUPT:
            return Error("o arquivo está danificado");
        case SQLITE_NOMEM:
            return Error("sem memória");
        default:
            return Error(std::string(sqlite3_errstr(code)) + " (" + sqlite3_errmsg(db_) + ")");
    }
}

Result<void> LogReader::learnShape() {
    const auto tableExists = [&](std::string_view table) -> Result<bool> {
        Statement s(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
        s.bind(1, table);
        const int rc = s.step();
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return std::unexpected(failure(rc));
    };
    const auto columnsOf = [&](std::string_view table) -> Result<std::vector<std::string>> {
        Statement s(db_, "SELECT name FROM pragma_table_info(?1)");
        s.bind(1, table);
        std::vector<std::string> names;
        int rc = 0;
        while ((rc = s.step()) == SQLITE_ROW) names.push_back(text(s.get(), 0));
        if (rc != SQLITE_DONE) return std::unexpected(failure(rc));
        return names;
    };

    auto hasContacts = tableExists(contactTable);
    if (!hasContacts) return std::unexpected(hasContacts.error());
    if (!*hasContacts) return Fail("não é um log do N1MM: não tem a tabela DXLOG");
    auto columns = columnsOf(contactTable);
    if (!columns) return std::unexpected(columns.error());
    for (std::size_t i = 0; i < LogColumnCount; ++i) {
        const LogColumnNames names = NamesOf(static_cast<LogColumn>(i));
        for (const auto& found : *columns) {
            if (sameName(found, names.first)) {
                names_[i] = names.first;
                break;
            }
            if (!names.second.empty() && sameName(found, names.second)) names_[i] = names.second;
        }
    }
    for (const LogColumn required : {LogColumn::ContestNR, LogColumn::TS, LogColumn::Call}) {
        if (!Has(required)) {
            return Fail("não é um log do N1MM que este programa conheça: a tabela DXLOG não tem a coluna " +
                        std::string(NamesOf(required).first));
        }
    }

    auto hasContests = tableExists(contestTable);
    if (!hasContests) return std::unexpected(hasContests.error());
    if (*hasContests) {
        auto instance = columnsOf(contestTable);
        if (!instance) return std::unexpected(instance.error());
        const auto has = [&](std::string_view name) {
            return std::ranges::any_of(*instance, [&](const std::string& c) { return sameName(c, name); });
        };
        // py-wsjtx's older sample (samples/n1mm_arrl_ru.py) looks a log up
        // by ContestID; every current reader by ContestNR.
        if (has("ContestName")) instanceKey_ = has("ContestNR") ? "ContestNR" : has("ContestID") ? "ContestID" : "";
    }
    return {};
}

namespace {

// The columns whose text is also read as a number.
constexpr LogColumn numeric[] = {LogColumn::ContestNR, LogColumn::Band, LogColumn::Freq, LogColumn::QSXFreq,
                                 LogColumn::IsOriginal};

bool readAs(LogColumns which, LogColumn column) {
    return which == LogColumns::All || std::ranges::find(IdentifyingColumns, column) != std::end(IdentifyingColumns);
}

}  // namespace

std::string LogReader::selectList(LogColumns which) const {
    std::string list = "rowid";
    for (std::size_t i = 0; i < LogColumnCount; ++i) {
        if (!names_[i].empty() && readAs(which, static_cast<LogColumn>(i))) list += ", " + quoted(names_[i]);
    }
    return list;
}

Result<LogExtent> LogReader::Extent() {
    Statement s(db_, "SELECT count(*), coalesce(max(rowid), 0) FROM " + quoted(contactTable));
    const int rc = s.step();
    if (rc != SQLITE_ROW) return std::unexpected(failure(rc));
    return LogExtent{.Rows = sqlite3_column_int64(s.get(), 0), .MaxRowID = sqlite3_column_int64(s.get(), 1)};
}

Result<std::optional<LogNewest>> LogReader::Newest() {
    const std::string nr = quoted(names_[static_cast<std::size_t>(LogColumn::ContestNR)]);
    const std::string ts = quoted(names_[static_cast<std::size_t>(LogColumn::TS)]);
    // By insertion, not by the greatest TS: one row stamped ahead by a
    // clock that was wrong once, or whose TS is no time at all, would
    // choose the contest. N1MM moves deleted contacts to a log of their
    // own, number -1. Newest first, a few rows per read, until a time
    // reads; almost always the first row does.
    constexpr std::int64_t perRead = 100;
    const std::string sql = "SELECT rowid, " + nr + ", " + ts + " FROM " + quoted(contactTable) + " WHERE " + nr +
                            " <> -1 AND rowid <= ?1 ORDER BY rowid DESC LIMIT ?2";
    std::int64_t through = std::numeric_limits<std::int64_t>::max();
    for (;;) {
        Statement s(db_, sql);
        s.bind(1, through);
        s.bind(2, perRead);
        std::int64_t read = 0;
        std::int64_t lowest = through;
        int rc = 0;
        while ((rc = s.step()) == SQLITE_ROW) {
            ++read;
            lowest = sqlite3_column_int64(s.get(), 0);
            LogCell cell = cellAt(s.get(), 2);
            if (const auto at = ParseLogTime(cell.Text)) {
                return LogNewest{.ContestNR = sqlite3_column_int64(s.get(), 1), .TS = std::move(cell.Text), .At = *at};
            }
        }
        if (rc != SQLITE_DONE) return std::unexpected(failure(rc));
        if (read < perRead || lowest == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        through = lowest - 1;
    }
}

Result<std::string> LogReader::ContestName(std::int64_t contestNR) {
    if (!instanceKey_.empty()) {
        Statement s(db_, "SELECT \"ContestName\" FROM " + quoted(contestTable) + " WHERE " + quoted(instanceKey_) +
                             " = ?1 LIMIT 1");
        s.bind(1, contestNR);
        const int rc = s.step();
        if (rc == SQLITE_ROW) {
            if (auto name = cellAt(s.get(), 0).Text; !name.empty()) return name;
        } else if (rc != SQLITE_DONE) {
            return std::unexpected(failure(rc));
        }
    }
    if (!Has(LogColumn::ContestName)) return std::string();
    Statement s(db_, "SELECT \"ContestName\" FROM " + quoted(contactTable) + " WHERE " +
                         quoted(names_[static_cast<std::size_t>(LogColumn::ContestNR)]) +
                         " = ?1 AND \"ContestName\" <> '' LIMIT 1");
    s.bind(1, contestNR);
    const int rc = s.step();
    if (rc == SQLITE_DONE) return std::string();
    if (rc != SQLITE_ROW) return std::unexpected(failure(rc));
    return cellAt(s.get(), 0).Text;
}

Result<std::int64_t> LogReader::CountRows(std::int64_t contestNR) {
    Statement s(db_, "SELECT count(*) FROM " + quoted(contactTable) + " WHERE " +
                         quoted(names_[static_cast<std::size_t>(LogColumn::ContestNR)]) + " = ?1");
    s.bind(1, contestNR);
    const int rc = s.step();
    if (rc != SQLITE_ROW) return std::unexpected(failure(rc));
    return sqlite3_column_int64(s.get(), 0);
}

namespace {

void readRow(sqlite3_stmt* s, const std::array<std::string_view, LogColumnCount>& names, LogColumns which,
             LogRow& row) {
    row.RowID = sqlite3_column_int64(s, 0);
    int at = 1;
    for (std::size_t i = 0; i < LogColumnCount; ++i) {
        const auto column = static_cast<LogColumn>(i);
        if (names[i].empty() || !readAs(which, column)) continue;
        readCell(s, at++, std::ranges::find(numeric, column) != std::end(numeric), row.Cells[i]);
    }
}

LogRow rowAt(sqlite3_stmt* s, const std::array<std::string_view, LogColumnCount>& names, LogColumns which) {
    LogRow row;
    readRow(s, names, which, row);
    return row;
}

}  // namespace

Result<std::size_t> LogReader::EachRow(std::int64_t contestNR, std::int64_t after, std::size_t limit, LogColumns which,
                                       const std::function<void(const LogRow&)>& take) {
    Statement s(db_, "SELECT " + selectList(which) + " FROM " + quoted(contactTable) + " WHERE " +
                         quoted(names_[static_cast<std::size_t>(LogColumn::ContestNR)]) +
                         " = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3");
    s.bind(1, contestNR);
    s.bind(2, after);
    s.bind(3, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    // One row read into again and again: its texts keep their memory.
    LogRow row;
    std::size_t count = 0;
    int rc = 0;
    while ((rc = s.step()) == SQLITE_ROW) {
        readRow(s.get(), names_, which, row);
        take(row);
        ++count;
    }
    if (rc != SQLITE_DONE) return std::unexpected(failure(rc));
    return count;
}

Result<std::vector<LogRow>> LogReader::Rows(std::int64_t contestNR, std::int64_t after, std::size_t limit,
                                            LogColumns which) {
    std::vector<LogRow> rows;
    auto read = EachRow(contestNR, after, limit, which, [&](const LogRow& row) { rows.push_back(row); });
    if (!read) return std::unexpected(read.error());
    return rows;
}

Result<std::vector<LogRow>> LogReader::RowsByID(std::span<const std::int64_t> rowIDs) {
    std::vector<LogRow> rows;
    constexpr std::size_t perQuery = 500;
    for (std::size_t from = 0; from < rowIDs.size(); from += perQuery) {
        const auto part = rowIDs.subspan(from, std::min(perQuery, rowIDs.size() - from));
        std::string marks;
        for (std::size_t i = 0; i < part.size(); ++i) marks += i == 0 ? "?" : ",?";
        Statement s(db_, "SELECT " + selectList(LogColumns::All) + " FROM " + quoted(contactTable) +
                             " WHERE rowid IN (" + marks + ") ORDER BY rowid");
        for (std::size_t i = 0; i < part.size(); ++i) s.bind(static_cast<int>(i + 1), part[i]);
        int rc = 0;
        while ((rc = s.step()) == SQLITE_ROW) rows.push_back(rowAt(s.get(), names_, LogColumns::All));
        if (rc != SQLITE_DONE) return std::unexpected(failure(rc));
    }
    return rows;
}

Result<std::optional<LogRow>> LogReader::Row(std::int64_t rowID) {
    Statement s(db_, "SELECT " + selectList(LogColumns::All) + " FROM " + quoted(contactTable) + " WHERE rowid = ?1");
    s.bind(1, rowID);
    const int rc = s.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(failure(rc));
    return rowAt(s.get(), names_, LogColumns::All);
}

}  // namespace tessaly
