#include "record/digest.h"

#include <bit>
#include <cstddef>

namespace tessaly {
namespace {

constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;

std::uint64_t fmix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// Little-endian whatever the machine, so a digest is the same everywhere.
std::uint64_t wordAt(const unsigned char* p, std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
    return w;
}

std::uint64_t mixLow(std::uint64_t k) {
    return std::rotl(k * c1, 31) * c2;
}
std::uint64_t mixHigh(std::uint64_t k) {
    return std::rotl(k * c2, 33) * c1;
}

}  // namespace

Digest DigestOf(std::string_view text, std::uint32_t seed) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::uint64_t h1 = seed;
    std::uint64_t h2 = seed;
    std::size_t at = 0;
    for (; at + 16 <= n; at += 16) {
        h1 ^= mixLow(wordAt(p + at, 8));
        h1 = std::rotl(h1, 27) + h2;
        h1 = h1 * 5 + 0x52dce729;
        h2 ^= mixHigh(wordAt(p + at + 8, 8));
        h2 = std::rotl(h2, 31) + h1;
        h2 = h2 * 5 + 0x38495ab5;
    }
    const std::size_t rest = n - at;
    if (rest > 8) h2 ^= mixHigh(wordAt(p + at + 8, rest - 8));
    if (rest > 0) h1 ^= mixLow(wordAt(p + at, rest < 8 ? rest : 8));
    h1 ^= n;
    h2 ^= n;
    h1 += h2;
    h2 += h1;
    h1 = fmix(h1);
    h2 = fmix(h2);
    h1 += h2;
    h2 += h1;
    return Digest{.Low = h1, .High = h2};
}

}  // namespace tessaly
