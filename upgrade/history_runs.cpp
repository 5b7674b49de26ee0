/*
 * Follows a history's records one run at a time. FollowRun is fed each record in order and holds
 * only the current run; when a record of another run arrives while that run has no end, it goes to
 * the `interrupted` callback. After the read, FinishRuns settles the last run and skips it only
 * when it is this machine's run still holding the lock. The text functions then name an
 * interrupted run and its way back.
 */
#include "upgrade/history_runs.h"

#include "run/paths.h"
#include "run/run_lock.h"

void FollowRun(RunFollower* follower, const HistoryRecord& record) {
    InterruptedRun& run = follower->run;
    // A new run name means the held run is over; it is still open, so it had no end and is
    // reported.
    if (follower->open && run.first.run != record.run) {
        follower->open = false;
        if (follower->interrupted) follower->interrupted(run);
    }
    if (record.event == HISTORY_END) {
        // The end of the run followed; an end whose run began in a file the
        // rotation dropped, or after another run, closes nothing.
        follower->open = false;
        // `open` stays false, so the next record starts a fresh run below.
        run.first = run.last = record;
        return;
    }
    if (!follower->open) {
        // `first` is whichever record came first, which may not be the start when rotation dropped
        // earlier records.
        run = InterruptedRun{record, record, false, {}};
        follower->open = true;
    }
    run.last = record;
    if (record.event == HISTORY_FLASH_START) {
        run.in_flash = true;
        run.flash = record;
    } else if (record.event == HISTORY_FLASH) {
        run.in_flash = false;
    }
}

std::string RunningRun(const RunFollower& follower) {
    if (!follower.open) return std::string();
    // The name is the start time and the process ID: "20261213T200211Z-4711".
    const std::string& run = follower.run.first.run;
    const size_t dash = run.rfind('-');
    // Requires one to nine digits after the last dash: "…Z-4711" leaves 5 characters from the
    // dash, and nine digits always fit an unsigned long.
    if (dash == std::string::npos || dash + 1 >= run.size() || run.size() - dash > 10) return std::string();
    unsigned long pid = 0;
    for (size_t i = dash + 1; i < run.size(); i++) {
        if (run[i] < '0' || run[i] > '9') return std::string();
        pid = pid * 10 + static_cast<unsigned long>(run[i] - '0');
    }
    return RunLockHeldBy(LOCK_FILE, pid) ? run : std::string();
}

void FinishRuns(RunFollower* follower, bool local) {
    if (!follower->open) return;
    if (!local || RunningRun(*follower).empty()) {
        if (follower->interrupted) follower->interrupted(follower->run);
    }
    follower->open = false;
}

std::string InterruptedRunText(const InterruptedRun& run) {
    std::string text =
        "The " + run.first.mode + " run " + run.first.run + ", started " + run.first.time + ", was interrupted: ";
    if (!run.in_flash) return text + "no flasher run was in progress";
    const HistoryRecord& f = run.flash;
    return text + "the flasher run for " + f.component + " on MAC " + f.mac + " with " + f.image +
           " had started and not ended" + (f.backup.empty() ? "" : ", its backup " + f.backup);
}

std::string InterruptedRunWayBack(const InterruptedRun& run) {
    if (run.first.mode == HISTORY_MODE_RESTORE) return "To finish it, run telvarnicfwupg -p again.";
    return "To finish it, run telvarnicfwupg -p and restore for each adapter it changed the backup offered first "
           "(its NVRAM from before that run), then the upgrade again: an upgrade run again alone does not bring "
           "back PXE or IPMI firmware that a boot code image removed.";
}
