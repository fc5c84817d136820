#include "base/json_text.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

TEST(SanitizeUtf8, EachBadByteBecomesOneReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"PY2AA", "PY2AA"},
        {"Exclusão ✔ 😀", "Exclusão ✔ 😀"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x82", fffd + fffd},                        // cut sequence
        {"\xC0\xAF", fffd + fffd},                        // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(SanitizeUTF8(c.in), c.out) << c.in;
}

TEST(EncodeJson, EscapesMarkupAndLineSeparators) {
    nlohmann::ordered_json j;
    j["xml"] = "<a href=\"x\">&</a>\u2028\u2029\n\\";
    EXPECT_EQ(EncodeJSON(j), R"({"xml":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\u2029\n\\"})");
}

TEST(EncodeJson, NeverThrowsOnInvalidUtf8) {
    nlohmann::ordered_json j;
    j["x"] = std::string("\xFF\xFE");
    EXPECT_NO_THROW((void)EncodeJSON(j));
}

}  // namespace
}  // namespace tessaly
