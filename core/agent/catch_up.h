#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/owned_thread.h"
#include "base/time_text.h"
#include "n1mm/log_reader.h"

namespace tessaly {

class Forwarding;
class Report;
struct Status;

// Waits and limits of the catch-up; tests shrink them.
struct CatchUpTimes {
    // A pass at least this often while the log is set.
    std::chrono::milliseconds Every{std::chrono::minutes(2)};
    // A row this young is left to its broadcast, which wins the ordinary
    // race; a later pass looks at it again, as soon as it comes of age.
    // Young by its time and since a pass first saw it: a clock running
    // ahead delays a row by this much, no more.
    std::chrono::milliseconds MinAge{std::chrono::seconds(60)};
    // The contest is the newest row's only while that row is this recent;
    // a computer's contacts count as received by UDP for as long.
    std::chrono::milliseconds Recent{std::chrono::hours(48)};
    // How long a query waits while N1MM holds the file for a write.
    std::chrono::milliseconds BusyTimeout{2000};
    // The clock; empty: NowUTC.
    std::function<TimePoint()> Now;
};

// Which opening of the UDP port is in force, 0 while it is closed, and its
// number.
struct PortOpening {
    std::uint64_t Number = 0;
    std::int64_t Port = 0;
};

// Fills the holes the UDP port left: contacts of the current contest in
// N1MM's own log that this data folder never forwarded, logged by this
// computer or by one whose contacts come here by UDP, are queued as the
// contactinfo N1MM would have broadcast. One pass at start, when the port
// opens, when the setting is saved, on the operator's demand, every Every
// and when a row left for being young comes of age; a thread of its own,
// so a slow share never holds up a contact.
// After the first pass only what changed is read. A contact recovered that
// was logged while the port was open (a row first seen by a pass after the
// first since it opened) means N1MM's broadcast does not reach the port:
// that is told, as a problem.
class CatchUp {
public:
    // logPath: the setting, read at each pass (empty: off). computerName:
    // this computer's, whose rows are always its own.
    // port: the opening in force, read at each pass; empty: never open.
    CatchUp(Forwarding& forwarding, Report& report, std::function<std::string()> logPath,
            std::function<void()> onQueued, std::string computerName, CatchUpTimes times,
            std::function<PortOpening()> port = {});
    ~CatchUp();  // stops
    CatchUp(const CatchUp&) = delete;
    CatchUp& operator=(const CatchUp&) = delete;

    void start();
    // Ends the thread; a pass under way finishes first. Nothing starts after.
    void stop();
    // A pass soon; a full one (everything read again) when full.
    void wake(bool full);
    // One pass on the caller's thread, for tests and benchmarks, while the
    // thread is not running; returns how many contacts it queued.
    std::int64_t pass(bool full);

private:
    struct State;
    class Pass;
    void loop();
    std::int64_t run(bool full);
    // Follows the setting; false while it is off.
    bool follow(const std::string& path);
    // How long the thread waits for the next pass.
    [[nodiscard]] std::chrono::milliseconds untilNextPass() const;
    void fail(const std::string& why);

    Forwarding& forwarding_;
    Report& report_;
    std::function<std::string()> logPath_;
    std::function<void()> onQueued_;
    std::string computer_;
    CatchUpTimes times_;
    std::function<PortOpening()> port_;
    std::unique_ptr<State> state_;  // the passes' own: one at a time
    // Guarded by thread_'s lock.
    bool due_ = false;
    bool dueFull_ = false;
    OwnedThread thread_;
};

// The contest catch-up takes from the log: that of its newest row whose
// time reads, while that row is no older than recent (the row that chose
// it, its time as written and as read, is why). None: no such row, and
// catch-up recovers nothing.
[[nodiscard]] Result<std::optional<LogNewest>> ContestCatchUpTakes(
    LogReader& log, TimePoint now, std::chrono::milliseconds recent = CatchUpTimes{}.Recent);

// A contest as the operator reads it: its name, or its number in the log
// when N1MM names none.
[[nodiscard]] std::string ContestShown(const std::string& name, std::int64_t contestNR);

// What catch-up would find in the log now, for whoever shows it without a
// pass (the settings' check of the log, tessaly-agentd --check).
struct LogSurvey {
    // As ContestCatchUpTakes: none, and the rest is empty.
    std::optional<LogNewest> Taken;
    std::string Contest;  // as ContestShown
    std::int64_t Rows = 0;
    // Rows that cannot be a contact, which catch-up never recovers.
    std::int64_t Unreadable = 0;
};
[[nodiscard]] Result<LogSurvey> SurveyLog(LogReader& log, TimePoint now);

}  // namespace tessaly
