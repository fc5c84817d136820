#pragma once

#include <cstdint>
#include <string_view>

namespace tessaly {

// 128 bits of a text (MurmurHash3, x64 128-bit): what the record keeps of
// an identity. Never fewer bits: a false match would leave a contact
// unrecovered.
struct Digest {
    std::uint64_t Low = 0;
    std::uint64_t High = 0;

    bool operator==(const Digest&) const = default;
};

// Seeds tell kinds of text apart: the same text under two seeds gives
// unrelated digests.
[[nodiscard]] Digest DigestOf(std::string_view text, std::uint32_t seed);

}  // namespace tessaly
