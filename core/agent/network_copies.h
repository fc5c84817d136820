#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/time_text.h"

namespace tessaly {

// The contacts heard lately, to tell the copy of one that another of
// N1MM's networked computers passes on ("All QSOs") from the contact
// itself. A copy is the same contact with the same content, from another
// address, within the window of the first; the same again from the same
// computer is the operator's re-send, and after the window anything goes.
// What is kept is two digests and a sender per contact, in memory, at most
// `most` of them (the oldest go first). Not thread-safe.
class NetworkCopies {
public:
    explicit NetworkCopies(std::chrono::minutes window = std::chrono::minutes(10), std::size_t most = 200'000);

    // contact: what identifies it without the station; content: its
    // CopyDigest. Notes it unless it is a copy, and says which.
    [[nodiscard]] bool IsCopy(std::string_view contact, std::uint64_t content, std::uint32_t from, TimePoint at);

private:
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return static_cast<std::size_t>(k.first ^ (k.second * 0x9E3779B97F4A7C15));
        }
    };
    struct Heard {
        std::uint32_t from = 0;
        TimePoint at{};
    };
    void forgetBefore(TimePoint at);

    std::chrono::minutes window_;
    std::size_t most_;
    std::unordered_map<Key, Heard, KeyHash> seen_;
    std::deque<std::pair<TimePoint, Key>> order_;  // as noted, oldest first
};

}  // namespace tessaly
