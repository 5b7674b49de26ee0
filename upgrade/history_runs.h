// Interrupted runs of the firmware history: the runs that started and never
// ended, followed as the records go by, and the texts that name them and
// the way back from them.
#pragma once

#include <functional>
#include <string>

#include "upgrade/history_format.h"

// A run of the history that started and never ended.
struct InterruptedRun {
    HistoryRecord first;   // the run's first record: its start, when that was written
    HistoryRecord last;    // its last record
    bool in_flash = false; // a flasher run had started and not ended
    HistoryRecord flash;   // then its flash_start record
};

// The runs of a history, followed as its records go by (FollowRun as the
// HistoryVisitor). One run writes at a time (the run lock), so a run's
// records stand together: a record of another run closes the run followed,
// which was interrupted when it had no end. Only that one run is held, so
// that following costs the same per record whatever the history holds.
struct RunFollower {
    // Called with each interrupted run as it is known, oldest first.
    std::function<void(const InterruptedRun& run)> interrupted;
    bool open = false;  // the run followed has no end so far
    InterruptedRun run; // the run followed: the run of the last record
};
void FollowRun(RunFollower* follower, const HistoryRecord& record);

// Once the history is read: the last run, when it has no end, is handed to
// `interrupted` too, unless it is the run going on now (RunningRun), which
// is told only for this machine's own history (`local`); in another
// machine's history every unfinished run counts.
void FinishRuns(RunFollower* follower, bool local);

// The unfinished run that is going on now: the last run of the history,
// when the process its name carries holds the run lock. Empty when none.
std::string RunningRun(const RunFollower& follower);

// The text that names an interrupted run, without a line end.
std::string InterruptedRunText(const InterruptedRun& run);
// The way back from it, one sentence without a line end: a restore run
// again; after an upgrade, the restore of each changed adapter's backup from
// before the run, then the upgrade again.
std::string InterruptedRunWayBack(const InterruptedRun& run);
