#include "record/digest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace tessaly {
namespace {

// MurmurHash3's published value, so digests written by one build, or on
// one platform, are what another computes.
TEST(Digest, IsMurmurHash3) {
    const Digest d = DigestOf("The quick brown fox jumps over the lazy dog", 0);
    EXPECT_EQ(d.Low, 0xe34bbc7bbc071b6cULL);
    EXPECT_EQ(d.High, 0x7a433ca9c49a9347ULL);
}

// Every byte counts, in full blocks and in the tail, and the seed too:
// texts one character apart, and lengths 0 to 40, all differ.
TEST(Digest, TextsOneByteApartDiffer) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::size_t made = 0;
    for (std::size_t length = 0; length <= 40; ++length) {
        const std::string base(length, 'a');
        for (std::uint32_t seed : {1U, 2U}) {
            const Digest d = DigestOf(base, seed);
            seen.emplace(d.Low, d.High);
            ++made;
            for (std::size_t at = 0; at < length; ++at) {
                std::string near = base;
                near[at] = 'b';
                const Digest n = DigestOf(near, seed);
                seen.emplace(n.Low, n.High);
                ++made;
            }
        }
    }
    EXPECT_EQ(seen.size(), made);
}

}  // namespace
}  // namespace tessaly
