#include "journal_stream.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#ifndef _WIN32
#include <stdio.h>
#include <sys/stat.h>
#endif

namespace tessaly::daemon {
#ifndef _WIN32
namespace {

bool parseNumber(std::string_view text, std::uint64_t& value) {
    const auto* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && at == end;
}

}  // namespace
#endif

bool isJournalStream(std::FILE* stream) {
#ifdef _WIN32
    (void)stream;
    return false;
#else
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) return false;
    const std::string_view text(named);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (!parseNumber(text.substr(0, colon), device) || !parseNumber(text.substr(colon + 1), inode)) return false;
    struct stat st {};
    if (::fstat(::fileno(stream), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
#endif
}

std::string_view journalPrefix(std::string_view line) {
    const auto gap = line.find("  ");
    const std::string_view message = gap == std::string_view::npos ? line : line.substr(gap + 2);
    if (message.starts_with("ERRO")) return "<3>";
    if (message.starts_with("AVISO")) return "<4>";
    return "<6>";
}

}  // namespace tessaly::daemon
