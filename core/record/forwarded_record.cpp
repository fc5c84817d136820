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

std::string viaText(ForwardedVia via) { return via == ForwardedVia::Log ? "log" : "udp"; }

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

}  // namespace

ForwardedRecord::ForwardedRecord(std::filesystem::path path) : path_(std::move(path)) {}

bool ForwardedRecord::Loaded() const {
    std::lock_guard lock(mu);
    return loaded_;
}

void ForwardedRecord::remember(const Entry& e) {
    const auto note = [&](std::unordered_map<std::string, Seen>& map, const std::string& key) {
        auto [it, fresh] = map.try_emplace(key, Seen{e.via, e.at});
        if (!fresh) it->second.last = std::max(it->second.last, e.at);
    };
    if (!e.identity.ID.empty()) note(byID_, e.identity.ID);
    note(byKey_, e.identity.Key);
    if (e.via == ForwardedVia::UDP && !e.identity.Station.empty()) {
        auto& last = stations_[e.identity.Station];
        last = std::max(last, e.at);
    }
}

Result<void> ForwardedRecord::Load(TimePoint now) {
    std::string partial;
    std::vector<Entry> read;
    std::optional<TimePoint> mark;
    auto decodeLine = [&](std::string_view line) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) return;
        if (const auto first = ParseTime(stringAt(j, "first_received"))) {
            mark = mark ? std::min(*mark, *first) : *first;
            return;
        }
        const auto at = ParseTime(stringAt(j, "at"));
        const std::string via = stringAt(j, "via");
        std::string key = stringAt(j, "key");
        if (!at || key.empty() || (via != "udp" && via != "log")) return;
        read.push_back(Entry{*at,
                             ContactIdentity{.ID = stringAt(j, "id"), .Key = std::move(key),
                                             .Station = stringAt(j, "station")},
                             via == "log" ? ForwardedVia::Log : ForwardedVia::UDP});
    };
    auto found = ReadFileChunks(path_, [&](std::string_view chunk) {
        for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
            if (partial.empty()) {
                decodeLine(chunk.substr(0, nl));
            } else {
                partial.append(chunk.substr(0, nl));
                decodeLine(partial);
                partial.clear();
            }
        }
        partial.append(chunk);
    });
    if (!found) return std::unexpected(found.error());
    // A last line without its line feed was cut short by a crash, its
    // text whole or not.
    if (!partial.empty()) decodeLine(partial);

    std::lock_guard lock(mu);
    std::vector<Entry> fresh(entries_.end() - static_cast<std::ptrdiff_t>(uncommitted_), entries_.end());
    entries_.clear();
    byID_.clear();
    byKey_.clear();
    const auto memoryStations = stations_;
    stations_.clear();
    for (auto& e : read) entries_.push_back(std::move(e));
    std::ranges::sort(entries_, {}, &Entry::at);
    const TimePoint cutoff = now - KeepFor;
    const bool stale = !entries_.empty() && entries_.front().at < cutoff;
    while (!entries_.empty() && entries_.front().at < cutoff) entries_.pop_front();
    for (auto& e : fresh) entries_.push_back(std::move(e));
    for (const Entry& e : entries_) remember(e);
    for (const auto& [station, at] : memoryStations) {
        auto& last = stations_[station];
        last = std::max(last, at);
    }
    markWritten_ = mark.has_value();
    if (mark) firstReceived_ = firstReceived_ ? std::min(*firstReceived_, *mark) : *mark;
    needsLineFeed_ = !partial.empty();
    loaded_ = true;
    // Old entries go now; if that fails they stay until the next chance.
    if (stale && uncommitted_ == 0) (void)rewrite();
    return {};
}

std::optional<ForwardedVia> ForwardedRecord::Find(const ContactIdentity& identity) const {
    std::lock_guard lock(mu);
    if (!identity.ID.empty()) {
        if (const auto it = byID_.find(identity.ID); it != byID_.end()) return it->second.via;
    }
    if (const auto it = byKey_.find(identity.Key); it != byKey_.end()) return it->second.via;
    return std::nullopt;
}

void ForwardedRecord::Add(const ContactIdentity& identity, ForwardedVia via, TimePoint at) {
    std::lock_guard lock(mu);
    entries_.push_back(Entry{at, identity, via});
    ++uncommitted_;
    remember(entries_.back());
}

void ForwardedRecord::NoteReceived(std::string_view station, TimePoint at) {
    std::lock_guard lock(mu);
    if (!firstReceived_) firstReceived_ = at;
    if (station.empty()) return;
    auto& last = stations_[std::string(station)];
    last = std::max(last, at);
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
    return uncommitted_;
}

void ForwardedRecord::forgetBefore(TimePoint cutoff) {
    while (!entries_.empty() && entries_.front().at < cutoff && entries_.size() > uncommitted_) {
        const Entry& e = entries_.front();
        const auto drop = [&](std::unordered_map<std::string, Seen>& map, const std::string& key) {
            if (const auto it = map.find(key); it != map.end() && it->second.last < cutoff) map.erase(it);
        };
        if (!e.identity.ID.empty()) drop(byID_, e.identity.ID);
        drop(byKey_, e.identity.Key);
        entries_.pop_front();
    }
    std::erase_if(stations_, [&](const auto& s) { return s.second < cutoff; });
}

std::string ForwardedRecord::fileText() const {
    std::string text;
    if (firstReceived_) text += markLine(*firstReceived_);
    for (const Entry& e : entries_) text += entryLine(e.at, e.identity, e.via);
    return text;
}

Result<void> ForwardedRecord::rewrite() {
    if (auto r = ReplacePrivateFile(path_, std::filesystem::path(path_).concat(".tmp"), fileText()); !r) {
        // Unknown whether the new file took its place.
        needsLineFeed_ = true;
        return r;
    }
    uncommitted_ = 0;
    markWritten_ = firstReceived_.has_value();
    needsLineFeed_ = false;
    return {};
}

Result<void> ForwardedRecord::Commit(TimePoint now) {
    std::lock_guard lock(mu);
    // Never over a file that could not be read: appends leave what it
    // holds, a rewrite would not.
    if (loaded_ && !entries_.empty() && entries_.front().at < now - KeepFor - pruneSlack) {
        forgetBefore(now - KeepFor);
        return rewrite();
    }
    const bool mark = firstReceived_ && !markWritten_;
    if (uncommitted_ == 0 && !mark) return {};
    std::string text = needsLineFeed_ ? "\n" : "";
    if (mark) text += markLine(*firstReceived_);
    for (auto it = entries_.end() - static_cast<std::ptrdiff_t>(uncommitted_); it != entries_.end(); ++it) {
        text += entryLine(it->at, it->identity, it->via);
    }
    if (auto r = AppendPrivateFile(path_, text); !r) {
        needsLineFeed_ = true;
        return r;
    }
    needsLineFeed_ = false;
    markWritten_ = markWritten_ || mark;
    uncommitted_ = 0;
    return {};
}

}  // namespace tessaly
