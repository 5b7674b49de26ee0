#include "upgrade/post_upgrade.h"

#include <string>
#include <vector>

#include "adapters/firmware_scan.h"
#include "adapters/library_session.h"
#include "console/output.h"
#include "run/state.h"
#include "upgrade/flash_stages.h"
#include "upgrade/restore_plan.h"
#include "upgrade/run_command.h"

namespace {

void ReportVerifyFailure(const char* hint) {
    MarkRun<RUN_ERRORS>();
    Output("*** ERROR *** Firmware upgrade failed!\n");
    Output("%s", hint);
}

bool SamePxe(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    return inventory.pxe == candidate.pxe;
}

bool SameBootCode(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    return inventory.bc.major == candidate.bc.major && inventory.bc.minor == candidate.bc.minor;
}

// The boot code, and the PXE agent when the backup holds one: a backup
// without PXE leaves none, and the scan keeps the numbers of an image it no
// longer finds, so the agent's absence cannot be told from the inventory.
// A backup whose content cannot be read is judged by identification's
// numbers.
bool RestoreReadsBack(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    if (!SameBootCode(inventory, candidate)) return false;
    const RestorePlan plan = MakeRestorePlan(inventory, candidate);
    if (!plan.readable) return SamePxe(inventory, candidate);
    const ComponentVersion& pxe = plan.backup.components[FIRMWARE_PXE];
    return !pxe.present || inventory.pxe == pxe.version;
}

const char HINT_LOWER[] = "Verify adapter jumper (J1) is in the write enable position\n";
const char HINT_UPPER[] = "Verify adapter jumper (J1) is in the Write Enable position\n";

struct NetworkStep {
    std::vector<std::string> words;
    const char* failure;
};

// Reads back what the flasher left on the adapter whose records these are,
// which must be the current adapter: the installed-version scan reads its
// NVRAM.
void VerifyFlashedAdapter(AdapterRecord& adapter, AdapterInventory& inventory, const ImageCandidate& candidate) {
    if (!EnterDiagnosticMode(adapter, "\n")) return;
    // The flasher has rewritten the NVRAM behind the cached bootstrap copy.
    adapter.nvram_dirty = 1;
    if (ScanInstalledFirmware(inventory) != 0) Trace("Failed to get Current Firmware Version\n");
    LeaveDiagnosticMode(adapter, "\n");

    if ((candidate.flags & CAND_BC) && !SameBootCode(inventory, candidate)) {
        ReportVerifyFailure(HINT_LOWER);
        return;
    }
    if ((candidate.flags & CAND_PXE) && !SamePxe(inventory, candidate)) {
        ReportVerifyFailure(HINT_UPPER);
        return;
    }
    if ((candidate.flags & CAND_RESTORE) && !RestoreReadsBack(inventory, candidate)) {
        ReportVerifyFailure(HINT_UPPER);
        return;
    }
    ConsoleOnly("*** WARNING *** Replace the adapter jumper (J1) to the Write Protect position\n");
}

}  // namespace

void VerifyAdapter() {
    VerifyFlashedAdapter(CurrentAdapter(), g_inventory[g_currentAdapter], g_candidates[g_currentAdapter]);
}

void RestartNetwork() {
    // Each step depends on the one before it in this restart only: an error
    // recorded earlier in the run (a failed flash) must not leave the server
    // off the network once the commands themselves succeed.
    const NetworkStep steps[] = {
        {{"/etc/init.d/network", "stop"}, "ERROR: Could not stop the network after upgrade\n"},
        {{"rmmod", "tvgbe"}, "ERROR: Could not rmmod tvgbe after upgrade\n"},
        {{"modprobe", "tvgbe"}, "ERROR: Could not modprobe tvgbe after upgrade\n"},
        {{"/etc/init.d/network", "start"}, "ERROR: Could not start the network after upgrade\n"},
    };
    for (const NetworkStep& step : steps) {
        if (RunCommand(PlainCommand(step.words)) == 0) continue;
        MarkRun<RUN_ERRORS>();
        log_write("%s", step.failure);
        ConsoleOnly("%s", step.failure);
        return;
    }
}
