#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_text.h"

namespace tessaly {

// One queued message.
struct Item {
    std::string XML;  // the datagram's text exactly as received
    TimePoint ReceivedAt;
    // The queue's number for it, rising with every item it takes and never
    // given twice; 0 until queued. What Drop goes by.
    std::uint64_t Seq = 0;

    // The same message, wherever it sits.
    bool operator==(const Item& other) const { return XML == other.XML && ReceivedAt == other.ReceivedAt; }
};

// One line of queue.jsonl, without its line feed.
[[nodiscard]] std::string EncodeItem(const Item& item);
// An item from such a line (any valid JSON of that shape); none when it
// does not decode or its message is empty.
[[nodiscard]] std::optional<Item> DecodeItem(std::string_view line);

}  // namespace tessaly
