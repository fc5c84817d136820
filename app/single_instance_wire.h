#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

// What the two ends of the single-instance channel say.
namespace tessaly::app::wire {

inline constexpr std::string_view showRequest = "show\n";
inline constexpr std::string_view showAnswer = "ok\n";
// Longer than this without a line end is not ours.
inline constexpr std::size_t maxLine = 64;
// A client that connects and says nothing is dropped after this long.
inline constexpr std::chrono::milliseconds clientTimeout{5000};
// How often a second start tries again while nobody listens yet.
inline constexpr std::chrono::milliseconds retryEvery{50};

}  // namespace tessaly::app::wire
