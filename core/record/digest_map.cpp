#include "record/digest_map.h"

#include <algorithm>

namespace tessaly {
namespace {

// Full beyond this, probes grow long; a third more room brings it to 57 %.
constexpr std::size_t fullPercent = 85;
constexpr std::size_t smallest = 16;

std::array<std::uint32_t, 4> wordsOf(const Digest& d) {
    return {static_cast<std::uint32_t>(d.Low), static_cast<std::uint32_t>(d.Low >> 32),
            static_cast<std::uint32_t>(d.High), static_cast<std::uint32_t>(d.High >> 32)};
}

std::size_t capacityFor(std::size_t count) {
    return std::max(smallest, count * 100 / fullPercent * 3 / 2 + 1);
}

}  // namespace

std::size_t DigestMap::home(const std::array<std::uint32_t, 4>& digest) const {
    // The digest is uniform already: its top bits scaled to the size,
    // which need not be a power of two.
    return static_cast<std::size_t>((std::uint64_t{digest[1]} * slots_.size()) >> 32);
}

DigestMap::Slot& DigestMap::place(const std::array<std::uint32_t, 4>& digest) {
    std::size_t i = home(digest);
    while (slots_[i].value != 0 && slots_[i].digest != digest) {
        if (++i == slots_.size()) i = 0;
    }
    return slots_[i];
}

void DigestMap::rehash(const std::vector<Slot>& from, std::size_t count) {
    slots_.assign(capacityFor(count), Slot{});
    size_ = 0;
    for (const Slot& s : from) {
        if (s.value == 0) continue;
        place(s.digest) = s;
        ++size_;
    }
}

std::uint32_t DigestMap::Find(const Digest& d) const {
    if (slots_.empty()) return 0;
    const auto words = wordsOf(d);
    std::size_t i = home(words);
    while (slots_[i].value != 0) {
        if (slots_[i].digest == words) return slots_[i].value;
        if (++i == slots_.size()) i = 0;
    }
    return 0;
}

std::pair<std::uint32_t&, bool> DigestMap::TryEmplace(const Digest& d, std::uint32_t value) {
    if ((size_ + 1) * 100 > slots_.size() * fullPercent) {
        const std::vector<Slot> old = std::move(slots_);
        rehash(old, size_ + 1);
    }
    const auto words = wordsOf(d);
    Slot& s = place(words);
    if (s.value != 0) return {s.value, false};
    s = Slot{words, value};
    ++size_;
    return {s.value, true};
}

}  // namespace tessaly
