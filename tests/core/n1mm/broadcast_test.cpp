#include "n1mm/broadcast.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tessaly {
namespace {

using namespace std::string_literals;

struct PacketCase {
    std::string name;
    std::string datagram;
    bool accepted;
    std::string description;
};

// The intake's one pass over a datagram says what each reading alone says.
void expectOneReadAgrees(std::string_view datagram) {
    const Broadcast read = ReadBroadcast(datagram);
    ASSERT_EQ(read.Contact, IsContactMessage(datagram));
    if (!read.Contact) return;
    const ContactFields alone = ReadContactFields(datagram);
    const auto fields = [](const ContactFields& f) {
        return std::vector<std::string_view>{f.Root, f.ID,   f.Timestamp,   f.Call,
                                             f.Band, f.Mode, f.NetBiosName, f.StationName};
    };
    EXPECT_EQ(fields(read.Fields), fields(alone));
    EXPECT_EQ(read.Kind, KindOf(alone.Root));
    EXPECT_EQ(read.Description, Describe(datagram));
    EXPECT_EQ(read.Digest, read.Kind == ContactKind::Info ? CopyDigest(datagram) : 0);
}

void checkAll(const std::vector<PacketCase>& cases) {
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsContactMessage(c.datagram), c.accepted);
        EXPECT_EQ(Describe(c.datagram), c.description);
        expectOneReadAgrees(c.datagram);
    }
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

TEST(Packet, RecognisesAndDescribesContactMessages) {
    checkAll({
        {"declaration first",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<contactinfo>\r\n\t<call>PY2AA</call>\r\n\t<band>14</band>"
         "\r\n\t<mode>CW</mode>\r\n</contactinfo>",
         true, "QSO PY2AA 14 CW"},
        {"capitals, closing tags in other cases",
         "<CONTACTINFO><CALL>PY2AA</call><Band>14</bAnD><MODE>CW</Mode></CONTACTINFO>", true, "QSO PY2AA 14 CW"},
        {"replace", "<contactreplace><call>PY2AA</call><band>14</band><mode>CW</mode></contactreplace>", true,
         "Edição PY2AA 14 CW"},
        {"delete without band or mode", "<contactdelete><call>PY2AA</call></contactdelete>", true, "Exclusão PY2AA"},
        {"missing mode", "<contactinfo><call>PY2AA</call><band>14</band></contactinfo>", true, "QSO PY2AA 14"},
        {"empty call", "<contactinfo><call></call><band>14</band><mode>CW</mode></contactinfo>", true, "QSO 14 CW"},
        {"self-closed call", "<contactinfo><call/><band>14</band></contactinfo>", true, "QSO 14"},
        {"words in call, band, mode order whatever the element order",
         "<contactinfo><mode>CW</mode><band>14</band><call>PY2AA</call></contactinfo>", true, "QSO PY2AA 14 CW"},
        {"text kept untrimmed", "<contactinfo><call> PY2AA </call><band>1,8</band></contactinfo>", true,
         "QSO  PY2AA  1,8"},
        {"other root", "<RadioInfo><call>PY2AA</call></RadioInfo>", false, "radioinfo PY2AA"},
        {"other root, no elements", "<AppInfo><app>N1MM</app></AppInfo>", false, "appinfo"},
        {"another element first", "<log><contactinfo><call>PY2AA</call></contactinfo></log>", true, "log PY2AA"},
        {"name only begins with contactinfo", "<contactinfoextra><call>PY2AA</call></contactinfoextra>", true,
         "contactinfoextra PY2AA"},
        {"no element matches the root pattern", "<x/><contactinfo/>", true, "?"},
        {"root followed by attributes", "<contactinfo xmlns=\"urn:x\"><call>PY2AA</call></contactinfo>", true,
         "QSO PY2AA"},
        {"root followed by a line break", "<contactdelete\r\n><call>PY2AA</call>", true, "Exclusão PY2AA"},
        {"vertical tab is not white space", "<contactinfo\v/><mode>CW</mode>", true, "mode CW"},
        {"digit ends the letters without matching", "<n1mm><contactinfo>", true, "QSO"},
        {"mixed-case root", "<ContactInfo>", true, "QSO"},
        {"call text stops at the first <", "<contactinfo><call>AB<b>x</b></call><call>CD</call></contactinfo>", true,
         "QSO CD"},
        {"longer element names are not the element", "<contactinfo><callsign>X</callsign><call>Y</call>", true,
         "QSO Y"},
        {"closing tag of another element", "<contactinfo><call>PY2AA</mode><band>14</band>", true, "QSO 14"},
        {"empty datagram", "", false, "?"},
        {"lone <", "<", false, "?"},
        {"name at the very end", "<contactinfo", true, "?"},
    });
}

TEST(Packet, DescribesRealLoggerDatagrams) {
    const std::vector<std::pair<std::string, std::string>> fixtures{
        {"contactinfo-1.xml", "QSO VO1BQ 14 USB"},     {"contactinfo-2.xml", "QSO AC2RL 3.5 LSB"},
        {"contactreplace-1.xml", "Edição XL3A 7 LSB"}, {"contactreplace-2.xml", "Edição K3LR 7 LSB"},
        {"contactdelete-1.xml", "Exclusão XL3A"},      {"contactdelete-2.xml", "Exclusão K3LR"},
    };
    for (const auto& [file, description] : fixtures) {
        SCOPED_TRACE(file);
        const std::string datagram = test::testData(file);
        EXPECT_TRUE(IsContactMessage(datagram));
        EXPECT_EQ(Describe(datagram), description);
        expectOneReadAgrees(datagram);
        EXPECT_FALSE(ReadBroadcast(datagram).PassedOn);  // each says IsOriginal True
    }
    // Passed on by another computer, in any case; anything else is its own.
    for (const auto& [original, passedOn] : std::vector<std::pair<std::string, bool>>{
             {"False", true}, {"FALSE", true}, {"false", true}, {"True", false}, {"", false}, {"Falsely", false}}) {
        SCOPED_TRACE(original);
        EXPECT_EQ(
            ReadBroadcast("<contactinfo><call>PY2AA</call><IsOriginal>" + original + "</IsOriginal></contactinfo>")
                .PassedOn,
            passedOn);
    }
}

// The 300-byte window is counted in the lower-cased text, which is longer
// than the input for bytes that are not UTF-8 (each becomes U+FFFD, 3 bytes)
// and shorter for İ and the Kelvin sign (each becomes one ASCII letter).
TEST(Packet, AcceptanceWindowIsCountedInLowerCasedBytes) {
    const std::string tag = "<contactinfo>";  // "<contactinfo" is 12 bytes
    const std::vector<std::pair<std::string, bool>> cases{
        {repeat(" ", 288) + tag, true},
        {repeat(" ", 289) + tag, false},
        {repeat(" ", 288) + "<CONTACTINFO>", true},
        {repeat(" ", 287) + "\xC3\xA9" + tag, false},  // é keeps 2 bytes
        {repeat("\xC3\xA9", 144) + tag, true},         // 288 bytes
        {repeat("\xC3\xA9", 150) + tag, false},        // 300 bytes
        {repeat("\xF0\x9D\x84\x9E", 72) + tag, true},  // valid 4-byte character
        {repeat("\xF0\x9D\x84\x9E", 73) + tag, false},
        {repeat("\xEF\xBF\xBD", 96) + tag, true},  // U+FFFD itself keeps 3 bytes
        {repeat("\xFF", 96) + tag, true},          // 96 bytes become 288
        {repeat("\xFF", 97) + tag, false},         // 97 bytes become 291
        {repeat("\xE2\x84", 48) + tag, true},      // truncated sequence: 2 × 3 bytes each
        {repeat("\xE2\x84", 49) + tag, false},
        {repeat("\xC0\xAF", 48) + tag, true},  // overlong form
        {repeat("\xC0\xAF", 49) + tag, false},
        {repeat("\xED\xA0\x80", 32) + tag, true},  // surrogate: 3 × 3 bytes each
        {repeat("\xED\xA0\x80", 33) + tag, false},
        {repeat("\xF4\x90\x80\x80", 24) + tag, true},  // above U+10FFFF
        {repeat("\xF4\x90\x80\x80", 25) + tag, false},
        {repeat("\xC4\xB0", 150) + tag, true},                         // İ: 300 bytes become 150
        {repeat("\xE2\x84\xAA", 100) + repeat(" ", 188) + tag, true},  // Kelvin sign: 300 become 100
        {repeat("\xE2\x84\xAA", 100) + repeat(" ", 189) + tag, false},
        {"<CONTACT\xC4\xB0NFO>", true},   // İ lowers to the i of the tag
        {"<contact\xC4\xB1nfo>", false},  // dotless ı does not
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(IsContactMessage(cases[i].first), cases[i].second);
    }
}

TEST(Packet, SurvivesHostileDatagrams) {
    constexpr std::size_t maxPayload = 65507;
    const std::string head = "<contactinfo><call>PY2AA</call>";
    const std::string tail = "<call>PY2AA</call>";
    checkAll({
        {"NUL bytes pass through", "\0\0<contactinfo>\0<call>A\0B</call><band>\0</band>"s, true, "QSO A\0B \0"s},
        {"invalid UTF-8 passes through", "<contactinfo><call>\xFF\xFE</call><mode>\xC3</mode>", true,
         "QSO \xFF\xFE \xC3"},
        {"largest payload", head + std::string(maxPayload - head.size(), 'x'), true, "QSO PY2AA"},
        {"element at the end of the largest payload",
         "<contactinfo>" + std::string(maxPayload - 13 - tail.size(), 'x') + tail, true, "QSO PY2AA"},
        {"thousands of unclosed <call> tags", "<contactinfo>" + repeat("<call>", 10000), true, "QSO"},
        {"thousands of <call> tags, the last one closed",
         "<contactinfo>" + repeat("<Call>x", 5000) + "<call>PY2AA</CALL>", true, "QSO PY2AA"},
        {"unclosed <call> and 60,000 letters", "<contactinfo><call>" + std::string(60000, 'A'), true, "QSO"},
        {"<call> text ending in a bare <", "<contactinfo><call>" + std::string(60000, 'A') + "<", true, "QSO"},
        {"nothing but <", std::string(maxPayload, '<'), false, "?"},
        {"endless root name", "<" + std::string(maxPayload - 1, 'a'), false, "?"},
        {"repeated <a<a<a", repeat("<a", 30000), false, "?"},
        {"accepted tag repeated", repeat("<contactinfo", 5000), true, "?"},
    });
}

// Leftmost-match semantics checked against a plain reading of the patterns
// on datagrams made of the pieces that matter.
std::optional<std::string> naiveElement(const std::string& text, const std::string& name) {
    const auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string lowered = lower(text);
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (lowered.compare(start, name.size() + 2, "<" + name + ">") != 0) continue;
        const std::size_t begin = start + name.size() + 2;
        for (std::size_t end = begin; end <= text.size(); ++end) {
            if (lowered.compare(end, name.size() + 3, "</" + name + ">") == 0) return text.substr(begin, end - begin);
            if (end < text.size() && text[end] == '<') break;
        }
    }
    return std::nullopt;
}

std::string naiveKind(const std::string& text) {
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (text[start] != '<') continue;
        for (std::size_t length = 1; start + 1 + length < text.size(); ++length) {
            const auto c = static_cast<unsigned char>(text[start + length]);
            if (!std::isalpha(c) || c >= 0x80) break;
            const char next = text[start + 1 + length];
            if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\f') {
                std::string name = text.substr(start + 1, length);
                for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                return name;
            }
        }
    }
    return "?";
}

TEST(Packet, DescriptionFollowsLeftmostMatches) {
    const std::vector<std::string> pieces{"<", ">", "<call>", "</call>", "<CALL>", "</Call>", "<band>", "</band>",
                                          "<mode>", "</MODE>", "a", "Z", " ", "\v", "\t", "/", "<contactinfo", "\xFF",
                                          "1", "<cal", "l>",
                                          // the elements the copies of a contact differ in
                                          "<id>", "</ID>", "<IsOriginal>", "</isoriginal>", "<NetBiosName>",
                                          "</netbiosname>", "<stationname>", "</StationName>", "<NetworkedCompNr>"};
    std::mt19937 random(12060);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 40);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
        std::string expected = naiveKind(text);
        if (expected == "contactinfo") expected = "QSO";
        for (const char* name : {"call", "band", "mode"}) {
            if (const auto value = naiveElement(text, name); value && !value->empty()) expected += " " + *value;
        }
        ASSERT_EQ(Describe(text), expected) << "datagram: " << text;
        // Behind the tag the window needs, the pieces' other elements.
        const std::string contact = "<contactinfo>" + text;
        ASSERT_NO_FATAL_FAILURE(expectOneReadAgrees(contact)) << "datagram: " << contact;
    }
}

}  // namespace
}  // namespace tessaly
