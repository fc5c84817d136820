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

}  // namespace
}  // namespace tessaly
