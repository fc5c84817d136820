#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "record/digest.h"

namespace tessaly {

// Digests with a 32-bit value each, in one flat array probed linearly:
// 20 bytes a digest, at 57 to 85 % full. Values are never 0 (an empty
// place).
class DigestMap {
public:
    // d's value, 0 when d is not here.
    [[nodiscard]] std::uint32_t Find(const Digest& d) const;
    // d's value, set to value when d is new; and whether it was.
    std::pair<std::uint32_t&, bool> TryEmplace(const Digest& d, std::uint32_t value);
    // Drops the digests whose value drop holds for.
    template <class Drop>
    void EraseIf(Drop drop) {
        std::vector<Slot> old = std::move(slots_);
        std::size_t kept = 0;
        for (Slot& s : old) {
            if (s.value == 0 || drop(std::as_const(s.value)))
                s.value = 0;
            else
                ++kept;
        }
        slots_.clear();
        size_ = 0;
        if (kept > 0) rehash(old, kept);
    }
    [[nodiscard]] std::size_t Size() const noexcept { return size_; }
    // Heap bytes held.
    [[nodiscard]] std::size_t Bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

private:
    struct Slot {
        std::array<std::uint32_t, 4> digest;
        std::uint32_t value;
    };
    [[nodiscard]] std::size_t home(const std::array<std::uint32_t, 4>& digest) const;
    // Room for count, holding the digests of from.
    void rehash(const std::vector<Slot>& from, std::size_t count);
    Slot& place(const std::array<std::uint32_t, 4>& digest);

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace tessaly
