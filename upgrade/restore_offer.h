// What a restore offers an adapter, and in which order: first the backup
// the firmware history names as taken before the most recent run that
// changed the adapter, then the others in listing order; only backups the
// flasher would write onto the adapter's part, each other one left out with
// its reason.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "upgrade/history_files.h"

// The most recent run that changed one adapter, as the history tells it: a
// run that started a flasher run on its MAC which ended with status 0 or
// never ended. The backups that run named for the adapter, in order; the
// first of them that is on the disk holds the NVRAM from before the run (a
// flasher saves before it writes). A restore saves none.
struct LastChangingRun {
    std::string run;
    std::string time;  // of the run's first record for the adapter
    std::string mode;  // "upgrade" or "restore"
    std::vector<std::string> backups;
};

// The history's records followed, oldest first (FollowChangingRuns as the
// HistoryVisitor), per MAC text in upper case; LastChangeOf tells the result.
struct ChangingRuns {
    // The last run settled as one that changed the adapter.
    std::map<std::string, LastChangingRun> last;
    // The run being followed for each adapter: it changed the adapter once
    // a flasher run of it there ended with status 0, or while one has no
    // end (at the end of the history, or when the adapter's next run starts).
    struct Followed {
        LastChangingRun run;
        bool changed = false;
        bool flasher_open = false;
    };
    std::map<std::string, Followed> followed;
};
void FollowChangingRuns(ChangingRuns* runs, const HistoryRecord& record);
// The most recent run that changed the adapter with the MAC text `mac`
// (any case); null for none.
const LastChangingRun* LastChangeOf(const ChangingRuns& runs, const std::string& mac);

// The backup to offer first and the words its "Backup" line adds.
struct FirstBackup {
    std::string path;  // empty: the history names none that is on the disk
    std::string mark;
};
FirstBackup FirstBackupOf(const LastChangingRun& run);

// The first backup for the adapter with the MAC text `mac`, from HISTORY_FILE.
FirstBackup HistoryFirstBackup(const std::string& mac);

// Moves the listed name whose path (`directory` followed by the name) is
// `first` to the front; the others keep their order.
void PutFirstBackupFirst(std::vector<std::string>& names, const char* directory, const std::string& first);
