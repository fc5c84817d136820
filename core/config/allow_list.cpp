#include "config/allow_list.h"

#include <charconv>

#include "base/visible_text.h"

namespace tessaly {
namespace {

bool isSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';';
}

bool sameWord(std::string_view text, std::string_view lowerWord) {
    if (text.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != lowerWord[i]) return false;
    }
    return true;
}

// A decimal number of 1 to maxDigits digits, no sign.
bool readNumber(std::string_view text, int maxDigits, int& value) {
    if (text.empty() || text.size() > static_cast<std::size_t>(maxDigits)) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc();
}

bool readAddress(std::string_view text, std::uint32_t& address) {
    address = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        int octet = 0;
        if (!readNumber(text.substr(0, dot), 3, octet) || octet > 255) return false;
        address = address << 8 | static_cast<std::uint32_t>(octet);
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return true;
}

// From a hand-written config.json: cut whole characters, made visible.
std::string shownToken(std::string_view token) {
    return VisibleText(CutOutside(token, 40));
}

std::string malformed(std::string_view token) {
    const std::string text = shownToken(token);
    return "Aceitar contatos de: \"" + text +
           "\" não é um endereço IPv4 nem uma faixa (ex.: 192.168.1.12, 192.168.1.0/24; ou any, this_pc)";
}

}  // namespace

std::string AddressText(std::uint32_t a) {
    return std::to_string(a >> 24) + '.' + std::to_string(a >> 16 & 0xFF) + '.' + std::to_string(a >> 8 & 0xFF) + '.' +
           std::to_string(a & 0xFF);
}

Result<AllowList> AllowList::Parse(std::string_view setting) {
    std::vector<std::string_view> tokens;
    for (std::size_t at = 0; at < setting.size();) {
        if (isSeparator(setting[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < setting.size() && !isSeparator(setting[end])) ++end;
        tokens.push_back(setting.substr(at, end - at));
        at = end;
    }
    AllowList list;
    if (tokens.empty()) return list;
    if (tokens.size() == 1 && sameWord(tokens[0], "any")) return list;
    if (tokens.size() == 1 && sameWord(tokens[0], "this_pc")) return ThisPCOnly();
    list.kind_ = Kind::Listed;
    for (const std::string_view token : tokens) {
        if (sameWord(token, "any") || sameWord(token, "this_pc")) {
            return Fail("Aceitar contatos de: " + shownToken(token) + " vale sozinho, sem endereços");
        }
        const auto slash = token.find('/');
        Range range;
        if (!readAddress(token.substr(0, slash), range.first)) return Fail(malformed(token));
        if (slash != std::string_view::npos &&
            (!readNumber(token.substr(slash + 1), 2, range.prefix) || range.prefix > 32)) {
            return Fail(malformed(token));
        }
        range.mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
        range.first &= range.mask;
        list.ranges_.push_back(range);
    }
    return list;
}

AllowList AllowList::ThisPCOnly() {
    AllowList list;
    list.kind_ = Kind::ThisPC;
    return list;
}

bool AllowList::Allows(std::uint32_t address) const noexcept {
    if (kind_ == Kind::Any || address == ThisPCAddress) return true;
    for (const Range& r : ranges_) {
        if ((address & r.mask) == r.first) return true;
    }
    return false;
}

std::string AllowList::Describe() const {
    if (kind_ == Kind::Any) return "qualquer computador";
    if (kind_ == Kind::ThisPC) return "só este PC";
    std::string text = "este PC e ";
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
        if (i > 0) text += ", ";
        text += AddressText(ranges_[i].first);
        if (ranges_[i].prefix != 32) text += '/' + std::to_string(ranges_[i].prefix);
    }
    return text;
}

}  // namespace tessaly
