#include "api/http_date.h"

#include <array>
#include <chrono>
#include <span>

namespace tessaly {
namespace http {
namespace {

using namespace std::chrono;

// In weekday order (Sunday first) and month order.
constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

class Reader {
public:
    explicit Reader(std::string_view text) : rest_(text) {}

    bool literal(std::string_view s) {
        if (!rest_.starts_with(s)) return false;
        rest_.remove_prefix(s.size());
        return true;
    }

    // Exactly n digits.
    std::optional<int> number(std::size_t n) {
        if (rest_.size() < n) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = rest_[i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        rest_.remove_prefix(n);
        return value;
    }

    // The position in names of the one that comes next.
    std::optional<unsigned> oneOf(std::span<const std::string_view> names) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (literal(names[i])) return static_cast<unsigned>(i);
        }
        return std::nullopt;
    }

    [[nodiscard]] bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

struct Fields {
    std::optional<unsigned> weekday;
    std::optional<int> day;
    std::optional<unsigned> month;  // 0 for January
    std::optional<int> year;
    std::optional<int> hour;
    std::optional<int> minute;
    std::optional<int> second;
};

bool readClock(Reader& r, Fields& f) {
    f.hour = r.number(2);
    if (!r.literal(":")) return false;
    f.minute = r.number(2);
    if (!r.literal(":")) return false;
    f.second = r.number(2);
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", and the same in the obsolete form
// "Sunday, 06-Nov-94 08:49:37 GMT", whose two digits name 1970 to 2069.
bool readWithComma(Reader& r, Fields& f, bool obsolete) {
    const std::string_view gap = obsolete ? "-" : " ";
    f.weekday = r.oneOf(obsolete ? std::span(longDays) : std::span(days));
    if (!r.literal(", ")) return false;
    f.day = r.number(2);
    if (!r.literal(gap)) return false;
    f.month = r.oneOf(months);
    if (!r.literal(gap)) return false;
    f.year = r.number(obsolete ? 2 : 4);
    if (obsolete && f.year) *f.year += *f.year >= 70 ? 1900 : 2000;
    return r.literal(" ") && readClock(r, f) && r.literal(" GMT");
}

bool readFixdate(Reader& r, Fields& f) {
    return readWithComma(r, f, false);
}
bool readRFC850(Reader& r, Fields& f) {
    return readWithComma(r, f, true);
}

// "Sun Nov  6 08:49:37 1994"
bool readAsctime(Reader& r, Fields& f) {
    f.weekday = r.oneOf(days);
    if (!r.literal(" ")) return false;
    f.month = r.oneOf(months);
    if (!r.literal(" ")) return false;
    f.day = r.literal(" ") ? r.number(1) : r.number(2);
    if (!r.literal(" ") || !readClock(r, f) || !r.literal(" ")) return false;
    f.year = r.number(4);
    return true;
}

std::optional<TimePoint> timeOf(const Fields& f) {
    if (!f.weekday || !f.day || !f.month || !f.year || !f.hour || !f.minute || !f.second) return std::nullopt;
    // A leap second is a second like any other here.
    if (*f.hour > 23 || *f.minute > 59 || *f.second > 60) return std::nullopt;
    const year_month_day date{year{*f.year}, month{*f.month + 1}, day{static_cast<unsigned>(*f.day)}};
    if (!date.ok()) return std::nullopt;
    const sys_days midnight{date};
    if (weekday{midnight}.c_encoding() != *f.weekday) return std::nullopt;
    return TimePoint{midnight + hours{*f.hour} + minutes{*f.minute} + seconds{*f.second}};
}

}  // namespace

std::optional<TimePoint> parseDate(std::string_view text) {
    for (const auto read : {readFixdate, readRFC850, readAsctime}) {
        Reader reader(text);
        Fields fields;
        if (read(reader, fields) && reader.done()) {
            if (auto t = timeOf(fields)) return t;
        }
    }
    return std::nullopt;
}

}  // namespace http
}  // namespace tessaly
