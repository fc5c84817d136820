#include "support/n1mm_log_file.h"

#include <gtest/gtest.h>

#include <chrono>

#include <sqlite3.h>

#include "base/files.h"
#include "base/time_text.h"
#include "support/patience.h"

namespace tessaly::test {

// As Not1MM declares N1MM's layout (mbridak/not1mm not1mm/lib/database.py).
const std::vector<std::pair<std::string, std::string>>& N1MMLogFile::DefaultColumns() {
    static const std::vector<std::pair<std::string, std::string>> columns{
        {"TS", "DATETIME NOT NULL"},
        {"Call", "VARCHAR(15) NOT NULL"},
        {"Freq", "DOUBLE NULL"},
        {"QSXFreq", "DOUBLE NULL DEFAULT 0"},
        {"Mode", "VARCHAR(6) DEFAULT ''"},
        {"ContestName", "VARCHAR(10) DEFAULT 'NORMAL'"},
        {"SNT", "VARCHAR(10) DEFAULT ''"},
        {"RCV", "VARCHAR(15) DEFAULT ''"},
        {"CountryPrefix", "VARCHAR(8) DEFAULT ''"},
        {"StationPrefix", "VARCHAR(15) DEFAULT ''"},
        {"QTH", "VARCHAR(25) DEFAULT ''"},
        {"Name", "VARCHAR(20) DEFAULT ''"},
        {"Comment", "VARCHAR(60) DEFAULT ''"},
        {"NR", "INTEGER DEFAULT 0"},
        {"Sect", "VARCHAR(8) DEFAULT ''"},
        {"Prec", "VARCHAR(1) DEFAULT ''"},
        {"CK", "TINYINT DEFAULT 0"},
        {"ZN", "TINYINT DEFAULT 0"},
        {"SentNr", "INTEGER DEFAULT 0"},
        {"Points", "INTEGER DEFAULT 0"},
        {"IsMultiplier1", "TINYINT DEFAULT 0"},
        {"IsMultiplier2", "INTEGER DEFAULT 0"},
        {"Power", "VARCHAR(8) DEFAULT ''"},
        {"Band", "FLOAT NULL DEFAULT 0"},
        {"WPXPrefix", "VARCHAR(8) DEFAULT ''"},
        {"Exchange1", "VARCHAR(20) DEFAULT ''"},
        {"RadioNR", "TINYINT DEFAULT 1"},
        {"RoverLocation", "VARCHAR(10) DEFAULT ''"},
        {"RadioInterfaced", "INTEGER DEFAULT 0"},
        {"NetworkedCompNr", "INTEGER DEFAULT 0"},
        {"NetBiosName", "VARCHAR(255) DEFAULT ''"},
        {"IsOriginal", "Boolean DEFAULT 1"},
        {"ID", "TEXT(32) DEFAULT '00000000000000000000000000000000'"},
        {"CLAIMEDQSO", "INTEGER DEFAULT 1"},
        {"IsRunQSO", "TINYINT(1) DEFAULT 0"},
        {"Run1Run2", "TINYINT NOT NULL DEFAULT 0"},
        {"ContactType", "VARCHAR(1) DEFAULT ''"},
        {"ContestNR", "INTEGER DEFAULT 0"},
        {"isMultiplier3", "INTEGER DEFAULT 0"},
        {"MiscText", "VARCHAR(20) DEFAULT ''"},
        {"Continent", "VARCHAR(2) DEFAULT ''"},
        {"GridSquare", "VARCHAR(6) DEFAULT ''"},
        {"Operator", "VARCHAR(20) DEFAULT ''"},
    };
    return columns;
}

N1MMLogFile::N1MMLogFile(std::filesystem::path path, bool wal, std::vector<std::pair<std::string, std::string>> columns)
    : path_(std::move(path)) {
    if (sqlite3_open_v2(PathText(path_).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        ADD_FAILURE() << "cannot create " << PathText(path_);
        return;
    }
    sqlite3_busy_timeout(db_, static_cast<int>(std::chrono::milliseconds(Patience).count()));
    if (wal) exec("PRAGMA journal_mode=WAL");
    std::string create = "CREATE TABLE DXLOG (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        create += (i ? ", \"" : "\"") + columns[i].first + "\" " + columns[i].second;
    }
    exec(create + ")");
    exec(
        "CREATE TABLE ContestInstance (ContestID INTEGER PRIMARY KEY, ContestNR INT, ContestName NVARCHAR(10), "
        "StartDate DATETIME, OperatorCategory NVARCHAR(20))");
}

N1MMLogFile::~N1MMLogFile() {
    close();
}

void N1MMLogFile::close() {
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void N1MMLogFile::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
}

namespace {

void bindValue(sqlite3_stmt* s, int at, const N1MMLogFile::Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        sqlite3_bind_int64(s, at, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
        sqlite3_bind_double(s, at, *d);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
        sqlite3_bind_text(s, at, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(s, at);
    }
}

std::int64_t insert(sqlite3* db, const std::string& table, const N1MMLogFile::Row& row) {
    std::string names;
    std::string marks;
    for (const auto& [name, value] : row) {
        names += (names.empty() ? "\"" : ", \"") + name + "\"";
        marks += marks.empty() ? "?" : ", ?";
    }
    const std::string sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return 0;
    }
    int at = 1;
    for (const auto& [name, value] : row) bindValue(s, at++, value);
    if (sqlite3_step(s) != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return sqlite3_last_insert_rowid(db);
}

}  // namespace

void N1MMLogFile::addContest(std::int64_t nr, const std::string& name, const std::string& startDate) {
    insert(db_, "ContestInstance", {{"ContestNR", nr}, {"ContestName", name}, {"StartDate", startDate}});
}

std::int64_t N1MMLogFile::addRow(const Row& row) {
    return insert(db_, "DXLOG", row);
}

std::string logTimeAgo(std::int64_t seconds) {
    // "2026-12-16T10:00:00Z" as N1MM writes it: "2026-12-16 10:00:00".
    std::string text = FormatTimeSeconds(NowUTC() - std::chrono::seconds(seconds));
    text[10] = ' ';
    text.pop_back();
    return text;
}

}  // namespace tessaly::test
