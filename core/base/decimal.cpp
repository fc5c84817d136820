/*
 * Converts between text and double through from_chars and to_chars, which ignore the locale, so
 * the separator is a point everywhere.
 */
#include "base/decimal.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tessaly {

bool ParseDecimal(std::string_view text, double& out) {
    std::string_view s = text;
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        // from_chars accepts a minus itself: without this check "+-5" would read as -5.
        if (s.starts_with('-') || s.starts_with('+')) return false;
    }
    if (s.empty()) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // "1.5x" stops before the end and fails; out then keeps its old value.
    if (ec != std::errc{} || end != s.data() + s.size() || std::isnan(v)) return false;
    out = v;
    return true;
}

std::string DecimalText(double v) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc{} ? std::string(buf, end) : std::string();
}

}  // namespace tessaly
