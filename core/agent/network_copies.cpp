#include "agent/network_copies.h"

#include <functional>

namespace tessaly {

NetworkCopies::NetworkCopies(std::chrono::minutes window, std::size_t most) : window_(window), most_(most) {}

void NetworkCopies::forgetBefore(TimePoint at) {
    while (!order_.empty() && (order_.front().first <= at - window_ || order_.size() > most_)) {
        const auto [noted, key] = order_.front();
        order_.pop_front();
        // Noted again since: a later line of order_ stands for it.
        if (const auto it = seen_.find(key); it != seen_.end() && it->second.at == noted) seen_.erase(it);
    }
}

bool NetworkCopies::IsCopy(std::string_view contact, std::uint64_t content, std::uint32_t from, TimePoint at) {
    forgetBefore(at);
    const Key key{std::hash<std::string_view>{}(contact), content};
    const auto [it, added] = seen_.try_emplace(key, Heard{from, at});
    if (!added) {
        if (it->second.from != from && at - it->second.at < window_) return true;
        it->second = Heard{from, at};
    }
    order_.emplace_back(at, key);
    return false;
}

}  // namespace tessaly
