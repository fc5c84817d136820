#include "n1mm_log/log_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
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

LogCell cellAt(sqlite3_stmt* s, int at) {
    LogCell cell;
    cell.Present = true;
    switch (sqlite3_column_type(s, at)) {
        case SQLITE_INTEGER: {
            const auto v = sqlite3_column_int64(s, at);
            cell.Text = std::to_string(v);
            cell.Number = static_cast<double>(v);
            break;
        }
        case SQLITE_FLOAT: {
            const double v = sqlite3_column_double(s, at);
            cell.Text = DecimalText(v);
            cell.Number = v;
            break;
        }
        case SQLITE_TEXT: {
            cell.Text = text(s, at);
            // A number kept as text, possibly with the decimal comma of the
            // operator's locale ("1,8").
            std::string number = cell.Text;
            std::replace(number.begin(), number.end(), ',', '.');
            if (double v = 0; ParseDecimal(number, v)) cell.Number = v;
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
    return cell;
}

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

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
    const int opened = sqlite3_open_v2(PathText(absolute).c_str(), &reader->db_, SQLITE_OPEN_READONLY, nullptr);
    if (opened != SQLITE_OK) {
        if (reader->db_ == nullptr) return Fail("não foi possível abrir " + PathText(path) + ": sem memória");
        return std::unexpected(Error::Wrap("não foi possível abrir " + PathText(path) + ": ", reader->failure(opened)));
    }
    sqlite3_extended_result_codes(reader->db_, 1);
    sqlite3_busy_timeout(reader->db_, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                          busyTimeout.count(), std::numeric_limits<int>::max())));
    if (auto r = reader->learnShape(); !r) return std::unexpected(r.error());
    return reader;
}

LogReader::~LogReader() { sqlite3_close_v2(db_); }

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

std::string LogReader::selectList() const {
    std::string list = "rowid";
    for (const auto name : names_) {
        if (!name.empty()) list += ", " + quoted(name);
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
    // N1MM moves deleted contacts to a log of their own, number -1.
    Statement s(db_, "SELECT " + nr + ", " + ts + " FROM " + quoted(contactTable) + " WHERE " + nr +
                         " <> -1 ORDER BY " + ts + " DESC LIMIT 1");
    const int rc = s.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(failure(rc));
    return LogNewest{.ContestNR = sqlite3_column_int64(s.get(), 0), .TS = text(s.get(), 1)};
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

LogRow rowAt(sqlite3_stmt* s, const std::array<std::string_view, LogColumnCount>& names) {
    LogRow row;
    row.RowID = sqlite3_column_int64(s, 0);
    int at = 1;
    for (std::size_t i = 0; i < LogColumnCount; ++i) {
        if (!names[i].empty()) row.Cells[i] = cellAt(s, at++);
    }
    return row;
}

}  // namespace

Result<std::vector<LogRow>> LogReader::Rows(std::int64_t contestNR, std::int64_t after, std::size_t limit) {
    Statement s(db_, "SELECT " + selectList() + " FROM " + quoted(contactTable) + " WHERE " +
                         quoted(names_[static_cast<std::size_t>(LogColumn::ContestNR)]) +
                         " = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3");
    s.bind(1, contestNR);
    s.bind(2, after);
    s.bind(3, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    std::vector<LogRow> rows;
    int rc = 0;
    while ((rc = s.step()) == SQLITE_ROW) rows.push_back(rowAt(s.get(), names_));
    if (rc != SQLITE_DONE) return std::unexpected(failure(rc));
    return rows;
}

Result<std::optional<LogRow>> LogReader::Row(std::int64_t rowID) {
    Statement s(db_, "SELECT " + selectList() + " FROM " + quoted(contactTable) + " WHERE rowid = ?1");
    s.bind(1, rowID);
    const int rc = s.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(failure(rc));
    return rowAt(s.get(), names_);
}

}  // namespace tessaly
