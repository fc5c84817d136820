#include "api/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {
namespace {

using namespace std::chrono;

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    const TimePoint sunday = sys_days{year{1994} / 11 / 6} + 8h + 49min + 37s;
    struct Case {
        std::string text;
        std::optional<TimePoint> time;
    };
    for (const auto& [text, time] : std::vector<Case>{
             {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
             {"Sunday, 06-Nov-94 08:49:37 GMT", sunday},
             {"Sun Nov  6 08:49:37 1994", sunday},
             {"Thu, 29 Feb 2024 23:59:60 GMT", sys_days{year{2024} / 3 / 1} + 0s},  // a leap second
             {"Sat, 01 Jan 2000 00:00:00 GMT", sys_days{year{2000} / 1 / 1} + 0s},
             {"Tuesday, 01-Jan-69 00:00:00 GMT", sys_days{year{2069} / 1 / 1} + 0s},
             {"Thursday, 01-Jan-70 00:00:00 GMT", sys_days{year{1970} / 1 / 1} + 0s},
             {"Tue Dec 31 23:59:59 2030", sys_days{year{2030} / 12 / 31} + 23h + 59min + 59s},
             // Not HTTP dates, or not real ones.
             {"", std::nullopt},
             {"yesterday", std::nullopt},
             {"1994-11-06T08:49:37Z", std::nullopt},
             {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
             {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
             {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
             {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
             {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
             {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
             {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
             {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
             {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
             {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // 6 November 1994 was a Sunday
             {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
             {"Sun, 29 Feb 2023 08:49:37 GMT", std::nullopt},
             {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
             {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
             {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
             {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
             {"Sun, 06 Nov 1994 08:49:37 GMT\r\n", std::nullopt},
             {std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 30), std::nullopt},
             {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
             {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
             {"Sun Nov 06 08:49:37 1994 GMT", std::nullopt},
             {"Sun Nov 6 08:49:37 1994", std::nullopt},
         }) {
        EXPECT_EQ(http::parseDate(text), time) << ::testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace tessaly
