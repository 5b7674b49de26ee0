// What restoring a backup would do to the current adapter, told from the
// backup's content (read with the installed-firmware scan's reader over the
// file's bytes) against the adapter's inventory: the versions it installs,
// what it removes or brings back, and the UMP firmware it cannot touch. The
// restore's question, its "Restoring" line and its history record say it.
#pragma once

#include <string>
#include <vector>

#include "images/nvram_contents.h"
#include "run/state.h"

struct RestorePlan {
    bool readable = false;       // the backup's content was read
    std::string saved;           // its modification time, "2026-12-14 00:10:02 UTC"; empty if unknown
    std::string saved_rfc3339;   // the same, "2026-12-14T00:10:02Z"
    FirmwareContents installed;  // from the inventory, UMP included
    FirmwareContents backup;     // from the file
    // The option ROM whose change the question's description names beside
    // the boot code: one held both now and in the backup, else
    // FIRMWARE_COMPONENTS.
    FirmwareComponent described = FIRMWARE_COMPONENTS;
    // The adapter's NVRAM is damaged (INV_NVRAM_DAMAGED): nothing is known
    // installed, and the restore replaces the content whole.
    bool damaged = false;
    std::string damage;
    // What the "Backup" line adds when the backup is offered first (empty
    // for the others).
    std::string first_because;
};

// Reads the candidate's restore file (RestorePath(candidate)). With an unreadable
// file `readable` stays false and the rest is the inventory's.
RestorePlan MakeRestorePlan(const AdapterInventory& inventory, const ImageCandidate& candidate);

// How a component fares in the restore.
enum class ComponentFate {
    Absent,     // in neither
    Kept,       // the same version in both
    Changed,    // both hold it, in other versions
    Removed,    // installed, not in the backup
    Restored,   // in the backup, not installed
    Untouched,  // UMP firmware: installed, and no restore reaches it
};
ComponentFate FateOf(const RestorePlan& plan, FirmwareComponent component);

// The lines the question adds to its description and warnings, each ending
// in "\n": which file and when it was saved, then every component the
// description leaves out that changes, goes or comes back, and the UMP
// firmware that stays.
std::vector<std::string> RestoreLines(const RestorePlan& plan, const char* path);

// The same facts for the history: what the backup holds ("boot_code 3.7,
// ipmi 6.5") and what the restore changes ("boot_code 3.7 to 3.6; removes
// pxe 8.4.1; brings back ipmi 6.5; ump 1.5 stays"), by the history's
// component names.
std::string BackupHoldsText(const RestorePlan& plan);
std::string RestoreChangesText(const RestorePlan& plan);
