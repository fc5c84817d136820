// N1MM's log read while N1MM writes it: never changed, never waited on for
// long, and every file that is not such a log refused with a clear reason.
#include "n1mm/log_reader.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "support/n1mm_log_file.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::N1MMLogFile;

N1MMLogFile::Row contact(const std::string& call, std::int64_t contest, const std::string& ts) {
    return {{"Call", call}, {"ContestNR", contest}, {"TS", ts}, {"Band", 14.0}, {"Mode", std::string("CW")}};
}

std::vector<std::string> callsOf(const std::vector<LogRow>& rows) {
    std::vector<std::string> calls;
    for (const auto& r : rows) calls.push_back(r[LogColumn::Call].Text);
    return calls;
}

TEST(LogReader, RefusesWhatIsNoN1MMLogWithItsReason) {
    test::TempDir dir;
    test::writeFile(dir / "text.s3db", "N1MM Logger+ settings\r\n");
    std::filesystem::create_directory(dir / "folder.s3db");
    {
        sqlite3* db = nullptr;
        sqlite3_open((dir / "other.s3db").string().c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE Contacts (Call TEXT)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    N1MMLogFile noCall(dir / "nocall.s3db", false, {{"TS", "DATETIME"}, {"ContestNR", "INTEGER"}});
    noCall.close();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"missing.s3db", "arquivo não encontrado: "},
        {"folder.s3db", "não é um arquivo"},
        {"text.s3db", "não é um banco de dados SQLite"},
        {"other.s3db", "não é um log do N1MM: não tem a tabela DXLOG"},
        {"nocall.s3db", "a tabela DXLOG não tem a coluna Call"},
    };
    for (const auto& [name, reason] : cases) {
        auto reader = LogReader::Open(dir / name, 100ms);
        ASSERT_FALSE(reader) << name;
        EXPECT_NE(reader.error().Text().find(reason), std::string::npos) << reader.error().Text();
    }
    // Refused, and left as it was.
    EXPECT_EQ(test::readFile(dir / "text.s3db"), "N1MM Logger+ settings\r\n");
}

// The contest is the newest row's, never N1MM's deleted contacts (-1); its
// name comes from ContestInstance; rows come by rowid, in chunks.
TEST(LogReader, FindsTheNewestContestAndReadsItsRowsInChunks) {
    test::TempDir dir;
    N1MMLogFile log(dir.path() / std::filesystem::path(u8"Jo\u00E3o log.s3db"));
    log.addContest(1, "DX");
    log.addContest(2, "CQWWCW");
    log.addRow(contact("OLD1", 1, "2026-10-01 10:00:00"));
    for (int i = 0; i < 5; ++i)
        log.addRow(contact("NEW" + std::to_string(i), 2, "2026-11-28 10:00:0" + std::to_string(i)));
    log.addRow(contact("GONE", -1, "2026-11-28 11:00:00"));
    auto reader = LogReader::Open(log.path(), 1s);
    ASSERT_TRUE(reader) << reader.error().Text();
    LogReader& r = **reader;
    auto newest = r.Newest();
    ASSERT_TRUE(newest && *newest);
    EXPECT_EQ((*newest)->ContestNR, 2);
    EXPECT_EQ((*newest)->TS, "2026-11-28 10:00:04");
    EXPECT_EQ(r.ContestName(2).value_or("?"), "CQWWCW");
    EXPECT_EQ(r.ContestName(9).value_or("?"), "");
    EXPECT_EQ(r.CountRows(2).value_or(-1), 5);
    EXPECT_EQ(r.Extent().value_or(LogExtent{}), (LogExtent{.Rows = 7, .MaxRowID = 7}));
    auto first = r.Rows(2, 0, 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(callsOf(*first), (std::vector<std::string>{"NEW0", "NEW1", "NEW2"}));
    auto rest = r.Rows(2, first->back().RowID, 3);
    ASSERT_TRUE(rest);
    EXPECT_EQ(callsOf(*rest), (std::vector<std::string>{"NEW3", "NEW4"}));
    EXPECT_FALSE(r.Row(99).value_or(std::nullopt).has_value());
}

// N1MM keeps writing while the log is read: a transaction under way is not
// seen until it commits, and a writer holding the file makes a read wait
// at most its busy timeout, then fail with a reason, never with a partial
// or empty answer. In write-ahead-log mode readers never wait.
TEST(LogReader, ReadsBesideAWriterAndWaitsForItOnlySoLong) {
    for (const bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "WAL" : "rollback journal");
        test::TempDir dir;
        N1MMLogFile log(dir / "log.s3db", wal);
        log.addRow(contact("PY2AA", 1, "2026-11-28 10:00:00"));
        auto reader = LogReader::Open(log.path(), 50ms);
        ASSERT_TRUE(reader) << reader.error().Text();

        log.exec("BEGIN IMMEDIATE");
        log.addRow(contact("PY2BB", 1, "2026-11-28 10:01:00"));
        auto during = (*reader)->Rows(1, 0, 10);
        ASSERT_TRUE(during) << during.error().Text();
        EXPECT_EQ(callsOf(*during), (std::vector<std::string>{"PY2AA"}));
        log.exec("COMMIT");
        EXPECT_EQ(callsOf((*reader)->Rows(1, 0, 10).value_or(std::vector<LogRow>{})),
                  (std::vector<std::string>{"PY2AA", "PY2BB"}));

        log.exec("BEGIN EXCLUSIVE");
        auto locked = (*reader)->Rows(1, 0, 10);
        if (wal) {
            ASSERT_TRUE(locked);
            EXPECT_EQ(locked->size(), 2u);
        } else {
            ASSERT_FALSE(locked);
            EXPECT_NE(locked.error().Text().find("ocupado"), std::string::npos) << locked.error().Text();
        }
        log.exec("ROLLBACK");
    }
}

// Read-only: the file's bytes, and the folder's names, stay as they were.
TEST(LogReader, NeverWritesTheLog) {
    test::TempDir dir;
    N1MMLogFile log(dir / "log.s3db");
    log.addRow(contact("PY2AA", 1, "2026-11-28 10:00:00"));
    log.close();
    const std::string before = test::readFile(dir / "log.s3db");
    {
        auto reader = LogReader::Open(dir / "log.s3db", 1s);
        ASSERT_TRUE(reader);
        ASSERT_TRUE((*reader)->Rows(1, 0, 10));
        ASSERT_TRUE((*reader)->Newest());
    }
    EXPECT_EQ(test::readFile(dir / "log.s3db"), before);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"log.s3db"}));
}

}  // namespace
}  // namespace tessaly
