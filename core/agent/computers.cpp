#include "agent/computers.h"

#include <algorithm>

#include "base/visible_text.h"
#include "config/allow_list.h"

namespace tessaly {
namespace {

// Enough for any NetBIOS or station name, not for a page of text.
constexpr std::size_t longestName = 40;

std::string shownName(std::string_view name) {
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    std::string text = VisibleText(name.substr(0, longestName));
    if (name.size() > longestName) text += "…";
    return text;
}

}  // namespace

bool Computers::Note(std::uint32_t from, std::string_view name, bool counted, bool copy, TimePoint at) {
    auto it = std::find_if(seen_.begin(), seen_.end(), [from](const ComputerSeen& c) { return c.Address == from; });
    const bool first = it == seen_.end();
    if (first) {
        if (seen_.size() >= most_) return false;
        ComputerSeen added;
        added.Address = from;
        seen_.push_back(std::move(added));
        names_.emplace_back();
        it = seen_.end() - 1;
    }
    // Most contacts name the computer as the last one did: made visible
    // again only when it changes.
    std::string& raw = names_[static_cast<std::size_t>(it - seen_.begin())];
    if (!name.empty() && (!copy || it->Name.empty()) && name != raw) {
        raw = name;
        it->Name = shownName(name);
    }
    if (counted) {
        ++it->Contacts;
        it->LastContactAt = at;
    }
    return first;
}

const ComputerSeen* Computers::Find(std::uint32_t from) const {
    const auto it =
        std::find_if(seen_.begin(), seen_.end(), [from](const ComputerSeen& c) { return c.Address == from; });
    return it == seen_.end() ? nullptr : &*it;
}

std::string ComputerText(const ComputerSeen& c) {
    const std::string where = c.Address == ThisPCAddress ? "este PC" : AddressText(c.Address);
    return c.Name.empty() ? where : c.Name + " (" + where + ")";
}

}  // namespace tessaly
