#include "base/visible_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tessaly {
namespace {

TEST(VisibleText, ReplacesOnlyControlsAndBrokenBytes) {
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"QSO PY2AA 14 CW", "QSO PY2AA 14 CW"},
             {"Exclusão Edição \u00A0\u2027\u2030\U0001F4E1", "Exclusão Edição \u00A0\u2027\u2030\U0001F4E1"},
             {std::string("a\0b", 3), "a\uFFFDb"},
             {"\t\x1f\x7f\u0080\u009f\u2028\u2029", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
             {"\xc2", "\uFFFD"},
             {"\xe2\x80", "\uFFFD\uFFFD"},
             {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
         }) {
        EXPECT_EQ(VisibleText(in), out) << ::testing::PrintToString(in);
    }
}

TEST(CutOutside, KeepsAtMostMaxCharactersNeverHalfOfOne) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    for (const auto& [in, max, out] : std::vector<Case>{
             {"", 3, ""},
             {"abc", 3, "abc"},
             {"abcd", 3, "abc…"},
             {"ação", 3, "açã…"},
             {"ação", 4, "ação"},
             {"📡📡", 1, "📡…"},
             {"abc", 0, "…"},
             // Bytes that are no UTF-8 count one each and stay as they are.
             {"ÿþý", 2, "ÿþ…"},
             {"âx", 2, "â…"},
             {"í ", 2, "í …"},          // a surrogate
             {"à", 2, "à…"},      // overlong
             {"ô", 3, "ô…"},  // above U+10FFFF
         }) {
        EXPECT_EQ(CutOutside(in, max), out) << ::testing::PrintToString(in) << " to " << max;
    }
    const std::string mebibyte(std::size_t{1} << 20, 'a');
    EXPECT_EQ(CutOutside(mebibyte), std::string(300, 'a') + "…");
    const std::string accents = std::string(299, 'a') + "çç";
    EXPECT_EQ(CutOutside(accents), std::string(299, 'a') + "ç…");
}

}  // namespace
}  // namespace tessaly
