#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_text.h"
#include "n1mm/contact_identity.h"
#include "record/digest_map.h"

namespace tessaly {

enum class ForwardedVia { UDP, Log };

// forwarded.jsonl in the data folder: the identity of every contact this
// data folder has queued, from the UDP port or from N1MM's log, so a
// contact is recovered from the log only if it was never forwarded. Also
// which computers' contacts came by UDP lately, and whether any contact
// ever came (a mark no pruning removes).
//
// A contact's line here is written only once its queue line is on disk
// (the caller's part: Commit only then), so a crash between the two can
// recover it once more but never loses it. Entries older than KeepFor go.
// Thread-safe.
class ForwardedRecord {
public:
    static constexpr std::chrono::hours KeepFor{24 * 30};

    explicit ForwardedRecord(std::filesystem::path path);
    ForwardedRecord(const ForwardedRecord&) = delete;
    ForwardedRecord& operator=(const ForwardedRecord&) = delete;

    // Reads the file: a missing one is an empty record; one that cannot be
    // read is an error, never an empty record, and leaves Loaded false.
    // What was added meanwhile stays. Entries older than KeepFor are left
    // out, and the file is rewritten without them.
    [[nodiscard]] Result<void> Load(TimePoint now);
    [[nodiscard]] bool Loaded() const;

    // How the contact was first forwarded, if it was: by its ID where both
    // have one, else by its key.
    [[nodiscard]] std::optional<ForwardedVia> Find(const ContactIdentity& identity) const;
    // Notes a contact as forwarded; Find sees it at once, the file at the
    // next Commit. A contact that came by UDP also notes its station.
    void Add(const ContactIdentity& identity, ForwardedVia via, TimePoint at);
    // Notes that a contact message came by UDP (whatever its kind), from
    // station (a StationKey; empty when it names none).
    void NoteReceived(std::string_view station, TimePoint at);
    // Whether this data folder ever received a contact by UDP.
    [[nodiscard]] bool EverReceived() const;
    // The stations (StationKeys) of contacts received by UDP since then.
    [[nodiscard]] std::vector<std::string> StationsSince(TimePoint since) const;

    // Writes what was noted since the last Commit in one append, forced to
    // disk, or rewrites the file without old entries when that is due (and
    // appends after all if the rewrite fails: it is tried again at the
    // next). What could not be written stays for the next Commit.
    [[nodiscard]] Result<void> Commit(TimePoint now);
    // How many noted contacts are not in the file yet.
    [[nodiscard]] std::size_t Uncommitted() const;

    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return path_; }

private:
    struct Entry {
        TimePoint at;
        ContactIdentity identity;
        ForwardedVia via;
    };
    void forgetBefore(TimePoint cutoff);
    [[nodiscard]] Result<void> rewrite(TimePoint cutoff);
    [[nodiscard]] Result<void> append();

    mutable std::mutex mu;
    std::filesystem::path path_;
    bool loaded_ = false;
    // Of every entry kept, only digests of its ID and key: how each first
    // came and when it last did. The text is in the file.
    DigestMap seen_;
    std::vector<Entry> uncommitted_;   // text only until it is in the file
    std::optional<TimePoint> oldest_;  // of the entries kept
    std::map<std::string, TimePoint> stations_;
    std::optional<TimePoint> firstReceived_;
    bool markWritten_ = false;
    // The file may end mid-line (a power cut, a write of unknown outcome):
    // the next append starts with a line feed.
    bool needsLineFeed_ = false;
};

}  // namespace tessaly
