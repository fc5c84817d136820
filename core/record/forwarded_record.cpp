#include "record/forwarded_record.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_text.h"

namespace tessaly {
namespace {

// A rewrite that drops old entries waits until the oldest is this much
// past KeepFor: not one per contact.
constexpr std::chrono::hours pruneSlack{24};
// A rewrite copies the file through pieces of this size, never all of it.
constexpr std::size_t rewriteChunk = 256 * 1024;

constexpr std::uint32_t idSeed = 1;
constexpr std::uint32_t keySeed = 2;

std::string viaText(ForwardedVia via) {
    return via == ForwardedVia::Log ? "log" : "udp";
}

std::string entryLine(TimePoint at, const ContactIdentity& identity, ForwardedVia via) {
    nlohmann::ordered_json j;
    j["at"] = FormatTimeSeconds(at);
    j["via"] = viaText(via);
    if (!identity.ID.empty()) j["id"] = SanitizeUTF8(identity.ID);
    j["key"] = SanitizeUTF8(identity.Key);
    j["station"] = SanitizeUTF8(identity.Station);
    return EncodeJSON(j) + "\n";
}

std::string markLine(TimePoint first) {
    nlohmann::ordered_json j;
    j["first_received"] = FormatTimeSeconds(first);
    return EncodeJSON(j) + "\n";
}

std::string stringAt(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Line {
    enum class Kind { Other, Mark, Entry } What = Kind::Other;
    TimePoint At;
    ForwardedVia Via = ForwardedVia::UDP;
    ContactIdentity Identity;
};

Line decodeLine(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return {};
    if (const auto first = ParseTime(stringAt(j, "first_received")))
        return {.What = Line::Kind::Mark, .At = *first, .Via = {}, .Identity = {}};
    const auto at = ParseTime(stringAt(j, "at"));
    const std::string via = stringAt(j, "via");
    std::string key = stringAt(j, "key");
    if (!at || key.empty() || (via != "udp" && via != "log")) return {};
    return {.What = Line::Kind::Entry,
            .At = *at,
            .Via = via == "log" ? ForwardedVia::Log : ForwardedVia::UDP,
            .Identity = {.ID = stringAt(j, "id"), .Key = std::move(key), .Station = stringAt(j, "station")}};
}

// Hands over each line of path without its line feed; whole is false for
// a last line a crash cut short, its text whole or not.
template <class OnLine>
Result<bool> readLines(const std::filesystem::path& path, OnLine onLine) {
    std::string partial;
    auto found = ReadFileChunks(path, [&](std::string_view chunk) {
        for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
            if (partial.empty()) {
                onLine(chunk.substr(0, nl), true);
            } else {
                partial.append(chunk.substr(0, nl));
                onLine(std::string_view(partial), true);
                partial.clear();
            }
        }
        partial.append(chunk);
    });
    if (found && !partial.empty()) onLine(std::string_view(partial), false);
    return found;
}

// The value kept for a digest: when it last came, in whole minutes rounded
// up (pruning may keep it a minute longer, never drop it early), and how
// it first came. Never 0.
std::uint32_t stampOf(TimePoint at, ForwardedVia via) {
    const auto minutes = std::chrono::ceil<std::chrono::minutes>(at.time_since_epoch()).count();
    const auto clamped = static_cast<std::uint32_t>(std::clamp<decltype(minutes)>(minutes, 0, 1 << 30));
    return (clamped + 1) << 1 | (via == ForwardedVia::Log ? 1U : 0U);
}

TimePoint lastOf(std::uint32_t stamp) {
    return TimePoint{std::chrono::minutes((stamp >> 1) - 1)};
}

ForwardedVia viaOf(std::uint32_t stamp) {
    return (stamp & 1) != 0 ? ForwardedVia::Log : ForwardedVia::UDP;
}

void note(DigestMap& seen, const ContactIdentity& identity, ForwardedVia via, TimePoint at) {
    const std::uint32_t stamp = stampOf(at, via);
    const auto one = [&](const Digest& d) {
        auto [value, fresh] = seen.TryEmplace(d, stamp);
        if (!fresh) value = (std::max(value >> 1, stamp >> 1) << 1) | (value & 1);
    };
    if (!identity.ID.empty()) one(DigestOf(identity.ID, idSeed));
    one(DigestOf(identity.Key, keySeed));
}

void noteStation(std::map<std::string, TimePoint>& stations, const std::string& station, TimePoint at) {
    auto [it, fresh] = stations.try_emplace(station, at);
    if (!fresh) it->second = std::max(it->second, at);
}

void noteOldest(std::optional<TimePoint>& oldest, TimePoint at) {
    oldest = oldest ? std::min(*oldest, at) : at;
}

}  // namespace

ForwardedRecord::ForwardedRecord(std::filesystem::path path) : path_(std::move(path)) {}

bool ForwardedRecord::Loaded() const {
    std::lock_guard lock(mu);
    return loaded_;
}

Result<void> ForwardedRecord::Load(TimePoint now) {
    const TimePoint cutoff = now - KeepFor;
    DigestMap seen;
    std::map<std::string, TimePoint> stations;
    std::optional<TimePoint> mark;
    std::optional<TimePoint> oldest;
    bool stale = false;
    bool torn = false;
    auto found = readLines(path_, [&](std::string_view text, bool whole) {
        torn = !whole;
        Line line = decodeLine(text);
        if (line.What == Line::Kind::Mark) noteOldest(mark, line.At);
        if (line.What != Line::Kind::Entry) return;
        if (line.At < cutoff) {
            stale = true;
            return;
        }
        note(seen, line.Identity, line.Via, line.At);
        if (line.Via == ForwardedVia::UDP && !line.Identity.Station.empty()) {
            noteStation(stations, line.Identity.Station, line.At);
        }
        noteOldest(oldest, line.At);
    });
    if (!found) return std::unexpected(found.error());

    std::lock_guard lock(mu);
    // What was added meanwhile comes after the file's, as it will in it.
    for (const Entry& e : uncommitted_) {
        note(seen, e.identity, e.via, e.at);
        noteOldest(oldest, e.at);
    }
    for (const auto& [station, at] : stations_) noteStation(stations, station, at);
    seen_ = std::move(seen);
    stations_ = std::move(stations);
    oldest_ = oldest;
    markWritten_ = mark.has_value();
    if (mark) noteOldest(firstReceived_, *mark);
    needsLineFeed_ = torn;
    loaded_ = true;
    // Old entries go now; if that fails they stay until the next chance.
    if (stale && uncommitted_.empty()) (void)rewrite(cutoff);
    return {};
}

std::optional<ForwardedVia> ForwardedRecord::Find(const ContactIdentity& identity) const {
    std::lock_guard lock(mu);
    if (!identity.ID.empty()) {
        if (const auto stamp = seen_.Find(DigestOf(identity.ID, idSeed)); stamp != 0) return viaOf(stamp);
    }
    if (const auto stamp = seen_.Find(DigestOf(identity.Key, keySeed)); stamp != 0) return viaOf(stamp);
    return std::nullopt;
}

void ForwardedRecord::Add(const ContactIdentity& identity, ForwardedVia via, TimePoint at) {
    std::lock_guard lock(mu);
    uncommitted_.push_back(Entry{at, identity, via});
    note(seen_, identity, via, at);
    noteOldest(oldest_, at);
    if (via == ForwardedVia::UDP && !identity.Station.empty()) noteStation(stations_, identity.Station, at);
}

void ForwardedRecord::NoteReceived(std::string_view station, TimePoint at) {
    std::lock_guard lock(mu);
    if (!firstReceived_) firstReceived_ = at;
    if (station.empty()) return;
    noteStation(stations_, std::string(station), at);
}

bool ForwardedRecord::EverReceived() const {
    std::lock_guard lock(mu);
    return firstReceived_.has_value();
}

std::vector<std::string> ForwardedRecord::StationsSince(TimePoint since) const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [station, at] : stations_) {
        if (at >= since) out.push_back(station);
    }
    return out;
}

std::size_t ForwardedRecord::Uncommitted() const {
    std::lock_guard lock(mu);
    return uncommitted_.size();
}

void ForwardedRecord::forgetBefore(TimePoint cutoff) {
    seen_.EraseIf([&](std::uint32_t stamp) { return lastOf(stamp) < cutoff; });
    // Not in the file yet: kept whatever their time, as the file will.
    for (const Entry& e : uncommitted_) note(seen_, e.identity, e.via, e.at);
    std::erase_if(stations_, [&](const auto& s) { return s.second < cutoff; });
}

Result<void> ForwardedRecord::rewrite(TimePoint cutoff) {
    const auto tmp = std::filesystem::path(path_).concat(".tmp");
    std::string chunk;
    bool started = false;
    Result<void> wrote;
    const auto flush = [&] {
        if (!wrote) return;
        wrote = started ? AppendPrivateFile(tmp, chunk) : WritePrivateFile(tmp, chunk);
        started = true;
        chunk.clear();
    };
    const auto discard = [&] {
        if (started) (void)RemoveFile(tmp);
    };
    if (firstReceived_) chunk += markLine(*firstReceived_);
    std::optional<TimePoint> oldest;
    // What is kept is copied from the file, which has its text.
    auto read = readLines(path_, [&](std::string_view text, bool) {
        if (!wrote) return;
        const Line line = decodeLine(text);
        if (line.What != Line::Kind::Entry || line.At < cutoff) return;
        chunk.append(text).push_back('\n');
        noteOldest(oldest, line.At);
        if (chunk.size() >= rewriteChunk) flush();
    });
    if (!read) {
        discard();
        return std::unexpected(read.error());
    }
    for (const Entry& e : uncommitted_) {
        chunk += entryLine(e.at, e.identity, e.via);
        noteOldest(oldest, e.at);
    }
    flush();
    if (!wrote) {
        discard();
        return wrote;
    }
    if (auto r = RenameOver(tmp, path_); !r) {
        // Unknown whether the new file took its place.
        needsLineFeed_ = true;
        discard();
        return r;
    }
    uncommitted_ = std::vector<Entry>();  // and its room: a catch-up notes thousands
    oldest_ = oldest;
    markWritten_ = firstReceived_.has_value();
    needsLineFeed_ = false;
    return {};
}

Result<void> ForwardedRecord::append() {
    const bool mark = firstReceived_ && !markWritten_;
    if (uncommitted_.empty() && !mark) return {};
    std::string text = needsLineFeed_ ? "\n" : "";
    if (mark) text += markLine(*firstReceived_);
    for (const Entry& e : uncommitted_) text += entryLine(e.at, e.identity, e.via);
    if (auto r = AppendPrivateFile(path_, text); !r) {
        needsLineFeed_ = true;
        return r;
    }
    needsLineFeed_ = false;
    markWritten_ = markWritten_ || mark;
    uncommitted_ = std::vector<Entry>();  // and its room: a catch-up notes thousands
    return {};
}

Result<void> ForwardedRecord::Commit(TimePoint now) {
    std::lock_guard lock(mu);
    const TimePoint cutoff = now - KeepFor;
    // Never over a file that could not be read: appends leave what it
    // holds, a rewrite would not.
    if (loaded_ && oldest_ && *oldest_ < cutoff - pruneSlack) {
        forgetBefore(cutoff);
        if (auto r = rewrite(cutoff); r) return r;
        // The old entries stay in the file until a later rewrite; what was
        // noted still goes in.
    }
    return append();
}

}  // namespace tessaly
