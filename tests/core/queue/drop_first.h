#pragma once

#include "queue/queue.h"

namespace tessaly::test {

// Drops the n oldest items, as the sender does after an accepted batch.
[[nodiscard]] inline Result<void> dropFirst(Queue& q, std::size_t n) {
    const auto batch = q.Peek(n);
    if (batch.empty()) return {};
    return q.Drop(batch.back());
}

}  // namespace tessaly::test
