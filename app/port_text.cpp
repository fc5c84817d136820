/*
 * Reads a whole number with an optional sign, giving 0 for empty text, a lone sign or any other
 * character, and the nearest 64-bit limit when the number is too large. Whether the result is a
 * usable port is not decided here.
 */
#include "port_text.h"

#include <limits>

namespace tessaly::app {

std::int64_t readPortText(QStringView text) {
    qsizetype i = 0;
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        negative = text[0] == u'-';
        i = 1;
    }
    if (i == text.size()) return 0;

    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Accumulate towards the sign's side so the negative limit, one larger
    // in magnitude than the positive, is reached exactly.
    std::int64_t value = 0;
    bool saturated = false;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return 0;
        // Goes on scanning after the limit is reached, because a later non-digit must still turn
        // the result into 0.
        if (saturated) continue;
        const auto digit = static_cast<std::int64_t>(c - u'0');
        if (negative) {
            // Division truncates towards zero, so the test is exact: at -922337203685477580 a
            // further 8 gives the minimum, while a 9 saturates.
            if (value < (min + digit) / 10) {
                value = min;
                saturated = true;
            } else {
                value = value * 10 - digit;
            }
        } else {
            if (value > (max - digit) / 10) {
                value = max;
                saturated = true;
            } else {
                value = value * 10 + digit;
            }
        }
    }
    return value;
}

}  // namespace tessaly::app
