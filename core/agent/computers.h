#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/computer_seen.h"

namespace tessaly {

// The computers that sent contacts since the start, in the order first
// heard, by their address. At most `most` of them: a flood of forged
// senders must not grow it without end. Not thread-safe.
class Computers {
public:
    explicit Computers(std::size_t most = 64) : most_(most) {}

    // A contact message from `from` naming `name`. counted: a new contact
    // of its own. copy: one passed on from another computer, whose name
    // it may carry, so it names the sender only while nothing else has.
    // Returns whether it is the first from that address.
    bool Note(std::uint32_t from, std::string_view name, bool counted, bool copy, TimePoint at);

    [[nodiscard]] const std::vector<ComputerSeen>& Seen() const { return seen_; }
    [[nodiscard]] const ComputerSeen* Find(std::uint32_t from) const;

private:
    std::size_t most_;
    std::vector<ComputerSeen> seen_;
    std::vector<std::string> names_;  // each one's name as its messages wrote it
};

// "OP2 (192.168.1.12)", "CONTEST-PC (este PC)", "192.168.1.12" without a
// name, "este PC".
[[nodiscard]] std::string ComputerText(const ComputerSeen& computer);

}  // namespace tessaly
