#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/queue.h"
#include "support/temp_dir.h"

namespace tessaly::test {

// Drops the n oldest items, as the sender does after an accepted batch.
[[nodiscard]] inline Result<void> dropFirst(Queue& q, std::size_t n) {
    const auto batch = q.Peek(n).value();
    if (batch.empty()) return {};
    return q.Drop(batch.back());
}

// The messages queued, oldest first.
inline std::vector<std::string> texts(const Queue& q) {
    std::vector<std::string> out;
    for (const auto& item : std::vector<Item>(q.Peek(q.Len()).value())) out.push_back(item.XML);
    return out;
}

// The messages a queue opened afresh on dir finds.
inline std::vector<std::string> onDisk(const TempDir& dir) {
    auto q = OpenQueue(dir.path());
    EXPECT_TRUE(q) << q.error().Text();
    return q ? texts(**q) : std::vector<std::string>{};
}

}  // namespace tessaly::test
