// The message made from a log row is the broadcast N1MM sends for it: each
// real contactinfo, written as a row, comes back byte for byte, except the
// two elements no column holds.
#include "n1mm/contact_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "n1mm/log_reader.h"
#include "support/n1mm_log_file.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using test::N1MMLogFile;

std::vector<std::pair<std::string, std::string>> elementsOf(const std::string& xml) {
    std::vector<std::pair<std::string, std::string>> out;
    static const std::regex element(R"(<([A-Za-z0-9]+)>([^<]*)</\1>)");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), element); it != std::sregex_iterator(); ++it) {
        out.emplace_back((*it)[1].str(), (*it)[2].str());
    }
    return out;
}

// A broadcast's fields as N1MM keeps them in DXLOG.
N1MMLogFile::Row rowOf(const std::string& xml) {
    struct Column {
        const char* element;
        const char* column;
        enum { Text, Integer, Real, Hundredths, Boolean } type;
    };
    static const Column columns[] = {
        {"contestname", "ContestName", Column::Text},
        {"contestnr", "ContestNR", Column::Integer},
        {"timestamp", "TS", Column::Text},
        {"band", "Band", Column::Real},
        {"rxfreq", "Freq", Column::Hundredths},
        {"operator", "Operator", Column::Text},
        {"mode", "Mode", Column::Text},
        {"call", "Call", Column::Text},
        {"countryprefix", "CountryPrefix", Column::Text},
        {"wpxprefix", "WPXPrefix", Column::Text},
        {"stationprefix", "StationPrefix", Column::Text},
        {"continent", "Continent", Column::Text},
        {"snt", "SNT", Column::Text},
        {"sntnr", "SentNr", Column::Integer},
        {"rcv", "RCV", Column::Text},
        {"rcvnr", "NR", Column::Integer},
        {"gridsquare", "GridSquare", Column::Text},
        {"exchange1", "Exchange1", Column::Text},
        {"section", "Sect", Column::Text},
        {"comment", "Comment", Column::Text},
        {"qth", "QTH", Column::Text},
        {"name", "Name", Column::Text},
        {"power", "Power", Column::Text},
        {"misctext", "MiscText", Column::Text},
        {"zone", "ZN", Column::Integer},
        {"prec", "Prec", Column::Text},
        {"ck", "CK", Column::Integer},
        {"ismultiplier1", "IsMultiplier1", Column::Integer},
        {"ismultiplier2", "IsMultiplier2", Column::Integer},
        {"ismultiplier3", "isMultiplier3", Column::Integer},
        {"points", "Points", Column::Integer},
        {"radionr", "RadioNR", Column::Integer},
        {"RoverLocation", "RoverLocation", Column::Text},
        {"RadioInterfaced", "RadioInterfaced", Column::Integer},
        {"NetworkedCompNr", "NetworkedCompNr", Column::Integer},
        {"IsOriginal", "IsOriginal", Column::Boolean},
        {"NetBiosName", "NetBiosName", Column::Text},
        {"IsRunQSO", "IsRunQSO", Column::Integer},
        {"ID", "ID", Column::Text},
    };
    N1MMLogFile::Row row{{"QSXFreq", 0.0}, {"ID", std::string()}};  // not split
    for (const auto& [name, value] : elementsOf(xml)) {
        for (const Column& c : columns) {
            if (name != c.element) continue;
            switch (c.type) {
                case Column::Text:
                    row[c.column] = value;
                    break;
                case Column::Integer:
                    row[c.column] = std::int64_t{std::stoll(value)};
                    break;
                case Column::Real:
                    row[c.column] = std::stod(value);
                    break;
                case Column::Hundredths:
                    row[c.column] = std::stod(value) / 100;
                    break;
                case Column::Boolean:
                    row[c.column] = std::int64_t{value == "True"};
                    break;
            }
        }
    }
    return row;
}

// What N1MM would have sent, less the station's call and the sending
// computer's name, which no column holds.
std::string withoutSenderFields(std::string xml) {
    xml = std::regex_replace(xml, std::regex("<mycall>[^<]*</mycall>"), "<mycall></mycall>");
    return std::regex_replace(xml, std::regex("<StationName>[^<]*</StationName>"), "<StationName></StationName>");
}

LogRow readBack(const std::filesystem::path& path, std::int64_t rowID) {
    auto reader = LogReader::Open(path, std::chrono::seconds(1));
    EXPECT_TRUE(reader) << (reader ? "" : reader.error().Text());
    if (!reader) return {};
    auto row = (*reader)->Row(rowID);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : LogRow{};
}

TEST(ContactMessage, EachRealBroadcastComesBackFromItsRow) {
    for (const char* fixture : {"contactinfo-1.xml", "contactinfo-2.xml"}) {
        SCOPED_TRACE(fixture);
        test::TempDir dir;
        const std::string broadcast = test::testData(fixture);
        N1MMLogFile log(dir / "log.s3db");
        const auto rowID = log.addRow(rowOf(broadcast));
        EXPECT_EQ(ContactInfoFromRow(readBack(log.path(), rowID), "unused"), withoutSenderFields(broadcast));
    }
}

// Newer versions carry the contact's GUID last; a split contact its own
// transmit frequency; a log without the contest's name in DXLOG takes it
// from ContestInstance; locales write the band with a comma; the time goes
// in the broadcast's form whatever form the log keeps it in.
TEST(ContactMessage, ColumnsBecomeElementsInN1MMsFormats) {
    struct Case {
        const char* name;
        N1MMLogFile::Row row;
        std::vector<std::pair<std::string, std::string>> expected;  // elements checked
    };
    const std::vector<Case> cases{
        {"guid last",
         {{"ID", std::string("0f1e2d3c4b5a69788796a5b4c3d2e1f0")}},
         {{"StationName", ""}, {"ID", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"}}},
        {"split", {{"Freq", 7005.25}, {"QSXFreq", 7195.0}}, {{"rxfreq", "700525"}, {"txfreq", "719500"}}},
        {"not split", {{"Freq", 14025.5}, {"QSXFreq", 0.0}}, {{"rxfreq", "1402550"}, {"txfreq", "1402550"}}},
        {"band as text with a comma", {{"Band", std::string("1,8")}}, {{"band", "1.8"}}},
        {"band as a number", {{"Band", 14.0}}, {{"band", "14"}}},
        {"time with a T and a fraction",
         {{"TS", std::string("2026-11-28T10:00:00.250")}},
         {{"timestamp", "2026-11-28 10:00:00"}}},
        {"contest from ContestInstance", {{"ContestName", std::string()}}, {{"contestname", "CQWWSSB"}}},
        {"IsOriginal as text", {{"IsOriginal", std::string("False")}}, {{"IsOriginal", "False"}}},
        {"IsOriginal as 0", {{"IsOriginal", std::int64_t{0}}}, {{"IsOriginal", "False"}}},
        {"NULL", {{"Comment", nullptr}}, {{"comment", ""}}},
        {"markup and controls",
         {{"Comment", std::string("<b>A&B</b>\x01\t\xff")}},
         {{"comment", "&lt;b&gt;A&amp;B&lt;/b&gt;\uFFFD\uFFFD\uFFFD"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        N1MMLogFile log(dir / "log.s3db");
        log.addContest(3, "CQWWSSB");
        N1MMLogFile::Row row{{"TS", std::string("2026-11-28 10:00:00")},
                             {"Call", std::string("PY2XX")},
                             {"ContestNR", std::int64_t{3}},
                             {"ID", std::string()}};
        for (const auto& [k, v] : c.row) row[k] = v;
        const auto xml = ContactInfoFromRow(readBack(log.path(), log.addRow(row)), "CQWWSSB");
        const auto elements = elementsOf(xml);
        for (const auto& [name, value] : c.expected) {
            const auto at = std::ranges::find(elements, name, &std::pair<std::string, std::string>::first);
            ASSERT_NE(at, elements.end()) << name << " missing in " << xml;
            EXPECT_EQ(at->second, value) << name;
        }
        // The GUID, when there is one, is the last element; otherwise
        // StationName is.
        EXPECT_EQ(elements.back().first, std::get<std::string>(row["ID"]).empty() ? "StationName" : "ID");
        EXPECT_EQ(std::ranges::count(xml, '\n'), std::ranges::count(xml, '\r'));  // CRLF only
    }
}

// A log of another shape: a column missing leaves its element empty, and
// the names public readers disagree on are each taken.
TEST(ContactMessage, OtherLayoutsFillWhatTheyHave) {
    test::TempDir dir;
    N1MMLogFile log(dir / "log.s3db", false,
                    {{"TimeStamp", "DATETIME"},
                     {"Call", "TEXT"},
                     {"ContestNR", "INTEGER"},
                     {"SntNr", "INTEGER"},
                     {"RcvNr", "INTEGER"},
                     {"Freq", "DOUBLE"}});
    log.addContest(1, "ARRLDXCW");
    const auto id = log.addRow({{"TimeStamp", std::string("2026-11-28 10:00:00")},
                                {"Call", std::string("K1AR")},
                                {"ContestNR", std::int64_t{1}},
                                {"SntNr", std::int64_t{12}},
                                {"RcvNr", std::int64_t{100}},
                                {"Freq", 3525.19}});
    const auto elements = elementsOf(ContactInfoFromRow(readBack(log.path(), id), "ARRLDXCW"));
    const std::vector<std::pair<std::string, std::string>> some{{"contestname", "ARRLDXCW"},
                                                                {"timestamp", "2026-11-28 10:00:00"},
                                                                {"band", ""},
                                                                {"rxfreq", "352519"},
                                                                {"txfreq", ""},
                                                                {"mode", ""},
                                                                {"call", "K1AR"},
                                                                {"sntnr", "12"},
                                                                {"rcvnr", "100"},
                                                                {"IsOriginal", ""}};
    for (const auto& [name, value] : some) {
        const auto at = std::ranges::find(elements, name, &std::pair<std::string, std::string>::first);
        ASSERT_NE(at, elements.end()) << name;
        EXPECT_EQ(at->second, value) << name;
    }
    EXPECT_EQ(elements.size(), 41u);  // every element of the broadcast, no ID
}

}  // namespace
}  // namespace tessaly
