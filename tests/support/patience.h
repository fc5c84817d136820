#pragma once

#include <chrono>

#ifndef TESSALY_TEST_SLOWDOWN
#define TESSALY_TEST_SLOWDOWN 1
#endif

namespace tessaly::test {

// How long a test waits for what must happen. Only a hang reaches it: a
// loaded two-core machine, a sanitizer or Wine take seconds where a quiet
// machine takes milliseconds, and must never fail a test. A test's time
// limit in ctest leaves room for one such wait to run out.
inline constexpr std::chrono::seconds Patience{60 * TESSALY_TEST_SLOWDOWN};

}  // namespace tessaly::test
