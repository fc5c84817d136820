// TS is read only in the forms N1MM's logs hold; any other text is no time.
#include "n1mm/log_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time_text.h"

namespace tessaly {
namespace {

TEST(LogRow, ParseLogTimeTakesOnlyN1MMsForms) {
    // Compared as RFC 3339 text, which a failure shows; "none" for no time.
    const std::string at = "2026-11-28T14:02:11Z";
    const std::string none = "none";
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"2026-11-28 14:02:11", at},
        {"2026-11-28T14:02:11", at},
        {"2026-11-28 14:02:11.5", at},
        {"2026-11-28T14:02:11.1234567", at},
        {"2024-02-29 00:00:00", "2024-02-29T00:00:00Z"},
        {"", none},
        {"garbage", none},
        {"1799086636", none},
        {"20261128140211", none},
        {"2026/11/28 14:02:11", none},
        {"2026-11-28", none},
        {"2026-11-28 14:02", none},
        {"2026-1-28 14:02:11", none},
        {"2026-11-28  14:02:11", none},
        {"2026-11-28t14:02:11", none},
        {" 2026-11-28 14:02:11", none},
        {"2026-11-28 14:02:11 ", none},
        {"2026-11-28 14:02:11Z", none},
        {"2026-11-28T14:02:11+00:00", none},
        {"2026-11-28 14:02:11.", none},
        {"2026-11-28 14:02:11.1234567890", none},
        {"2026-11-28 14:02:11,5", none},
        {"2026-11-28 14:02:11 PY2AA", none},
        {"2026-13-01 00:00:00", none},
        {"2026-02-30 00:00:00", none},
        {"2026-11-28 24:00:00", none},
        {"2026-11-28 14:60:00", none},
        {"2026-11-28 14:02:60", none},
        // Beyond what a time of ours holds (1677 to 2262): a clock gone wild.
        {"4036-03-03 10:19:10", none},
        {"1600-01-01 00:00:00", none},
        {"2262-01-01 00:00:00", "2262-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseLogTime(c.text);
        EXPECT_EQ(parsed ? FormatTimeSeconds(*parsed) : none, c.expected) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace tessaly
