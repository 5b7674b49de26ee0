// Which updates are pending: what a silent upgrade (telvarnicfwupg -s,
// without -F) would flash on an adapter now, found by the upgrade's own
// selection and version comparison, without asking, printing or flashing.
#pragma once

#include <string>
#include <vector>

// One image the execution pass would flash.
struct PendingUpdate {
    const char* component;    // as the history names it: boot_code, pxe, ipmi, ump, clp
    // "" where the utility does not know it; the other kind of image the
    // image replaces, named, where that is installed instead ("iSCSI 2.3.4")
    std::string installed;
    std::string available;    // the image's version; "" where not known
    std::string image;        // the image file
    std::string description;  // the change as the run would print it: "Boot Code 3.6 to 3.7"
};

// Runs SelectUpgradeImages for the current adapter as a silent run without
// -F would, and lists what the execution pass would then flash, in the order
// it flashes. Nothing reaches the console, the log file or the trace channel
// meanwhile (the selection's warnings and announcements are held back), and
// nothing is written: only the image directories and index files are read.
// The run flags, the log state and the adapter's inventory flags and
// candidate record (g_candidates must hold one) are as they were afterwards.
std::vector<PendingUpdate> PendingUpdatesOfCurrentAdapter();
