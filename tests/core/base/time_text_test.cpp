#include "base/time_text.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

using namespace std::chrono;

TimePoint at(int y, unsigned m, unsigned d, int h, int mi, int s, long long ns) {
    return TimePoint{sys_days{year{y} / month{m} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(TimeText, FormatsDropTrailingZeros) {
    EXPECT_EQ(FormatTimeNano(at(2024, 5, 1, 12, 34, 56, 123456789)), "2024-05-01T12:34:56.123456789Z");
    EXPECT_EQ(FormatTimeNano(at(2024, 5, 1, 12, 34, 56, 120000000)), "2024-05-01T12:34:56.12Z");
    EXPECT_EQ(FormatTimeNano(at(2024, 5, 1, 12, 34, 56, 0)), "2024-05-01T12:34:56Z");
    EXPECT_EQ(FormatTimeNano(at(1999, 12, 31, 23, 59, 59, 1)), "1999-12-31T23:59:59.000000001Z");
    EXPECT_EQ(FormatTimeSeconds(at(2024, 5, 1, 12, 34, 56, 999999999)), "2024-05-01T12:34:56Z");
}

TEST(TimeText, ParsesWhatItWritesAndOffsets) {
    for (auto t : {at(2024, 5, 1, 12, 34, 56, 123456789), at(2024, 2, 29, 0, 0, 0, 0), at(1970, 1, 1, 0, 0, 0, 5)}) {
        EXPECT_EQ(ParseTime(FormatTimeNano(t)), t);
    }
    EXPECT_EQ(ParseTime("2024-05-01T09:34:56.5-03:00"), at(2024, 5, 1, 12, 34, 56, 500000000));
    for (const char* bad : {"", "2024-05-01", "2024-05-01T12:34:56", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z",
                            "2024-05-01T12:34:56.Z", "2024-05-01T12:34:56Zx", "2024-05-01 12:34:56Z",
                            "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        EXPECT_FALSE(ParseTime(bad)) << bad;
    }
}

TEST(TimeText, LocalClockIsHoursMinutesSeconds) {
    const auto text = LocalClock(system_clock::now());
    ASSERT_EQ(text.size(), 8u);
    EXPECT_EQ(text[2], ':');
    EXPECT_EQ(text[5], ':');
}

TEST(TimeText, DurationInHoursAndMinutes) {
    const std::pair<seconds, std::string> cases[] = {
        {seconds(0), "0 min"},
        {seconds(179), "2 min"},
        {minutes(59) + seconds(59), "59 min"},
        {hours(1), "1 h 0 min"},
        {hours(2) + minutes(3), "2 h 3 min"},
        {-(hours(2) + minutes(3)), "2 h 3 min"},  // behind reads the same: the words say which side
    };
    for (const auto& [span, text] : cases) EXPECT_EQ(DurationText(span), text) << span.count();
}

}  // namespace
}  // namespace tessaly
