/*
 * Chooses the backup a restore offers first for one adapter. HistoryFirstBackup feeds that
 * adapter's history records, oldest first, through FollowChangingRuns, asks LastChangeOf for the
 * most recent run that changed it, and lets FirstBackupOf take the first of that run's backups
 * still on the disk; PutFirstBackupFirst then moves that file to the front of a listing.
 * ChangingRuns carries the per-MAC state between records, keyed by the upper-cased MAC text.
 */
#include "upgrade/restore_offer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "console/output.h"
#include "run/paths.h"

namespace {

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// lstat does not follow links, so a symbolic link is not taken as a backup.
bool IsRegularFile(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void FollowChangingRuns(ChangingRuns* runs, const HistoryRecord& record) {
    if (record.event != HISTORY_FLASH_START && record.event != HISTORY_FLASH) return;
    const std::string mac = Upper(record.mac);
    ChangingRuns::Followed& f = runs->followed[mac];
    // A record of another run starts following anew; the previous run is kept as the last change
    // only if its flasher never ended, since a settled change was already stored below.
    if (f.run.run != record.run) {
        // A flasher run without an end may have written: the run it belongs to counts.
        if (f.flasher_open) runs->last[mac] = f.run;
        f = ChangingRuns::Followed{};
        f.run.run = record.run;
        f.run.time = record.time;
        f.run.mode = record.mode;
    }
    // Each backup is kept once, in the order first named, so FirstBackupOf prefers the earliest
    // named one that exists.
    if (!record.backup.empty() &&
        std::find(f.run.backups.begin(), f.run.backups.end(), record.backup) == f.run.backups.end())
        f.run.backups.push_back(record.backup);
    if (record.event == HISTORY_FLASH_START) {
        f.flasher_open = true;
    } else {
        f.flasher_open = false;
        // Only an end with status 0 marks the run as changing; a failed end just closes the open
        // flasher.
        if (record.status == 0) f.changed = true;
    }
    // Once changed, every later record of the same run refreshes last, so backups named after the
    // success still reach it.
    if (f.changed) runs->last[mac] = f.run;
}

const LastChangingRun* LastChangeOf(const ChangingRuns& runs, const std::string& mac) {
    const std::string key = Upper(mac);
    const auto followed = runs.followed.find(key);
    // A flasher still open at the end of the history wins over any settled run, since it may have
    // written.
    if (followed != runs.followed.end() && followed->second.flasher_open) return &followed->second.run;
    const auto last = runs.last.find(key);
    return last == runs.last.end() ? nullptr : &last->second;
}

FirstBackup FirstBackupOf(const LastChangingRun& run) {
    FirstBackup first;
    for (const std::string& backup : run.backups) {
        if (!IsRegularFile(backup)) continue;
        first.path = backup;
        first.mark = "the NVRAM from before run " + run.run + " (" + run.time +
                     "), the last run that changed this adapter";
        break;
    }
    return first;
}

FirstBackup HistoryFirstBackup(const std::string& mac) {
    const std::string key = Upper(mac);
    ChangingRuns runs;
    int error = 0;
    std::string failed;
    // Every file the rotation kept: the run that last changed an adapter may
    // be in a rotated one.
    if (!ReadRotatedHistory(
            HISTORY_FILE,
            // Only this adapter's records: each MAC is followed on its own,
            // so the others change nothing here and need not be held.
            [&runs, &key](const HistoryRecord& r) {
                if (Upper(r.mac) == key) FollowChangingRuns(&runs, r);
            },
            [](const std::string&, const HistoryTally&) {}, &error, &failed))
        Trace("Cannot read the history %s: error %d\n", failed.c_str(), error);
    const LastChangingRun* last = LastChangeOf(runs, mac);
    return last == nullptr ? FirstBackup{} : FirstBackupOf(*last);
}

void PutFirstBackupFirst(std::vector<std::string>& names, const char* directory, const std::string& first) {
    if (first.empty()) return;
    const std::string prefix = directory;
    auto at = std::find_if(names.begin(), names.end(),
                           [&](const std::string& name) { return prefix + name == first; });
    // Rotating over begin to at+1 puts the match first and shifts the names before it back by one:
    // a, b, c with c first become c, a, b.
    if (at != names.end()) std::rotate(names.begin(), at, at + 1);
}
