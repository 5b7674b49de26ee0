#include "upgrade/post_upgrade.h"

#include "adapters/firmware_scan.h"
#include "adapters/library_session.h"
#include "console/output.h"
#include "run/state.h"
#include "upgrade/flash_stages.h"
#include "upgrade/restore_plan.h"

namespace {

void ReportVerifyFailure(const char* hint) {
    MarkRun<RUN_ERRORS>();
    Output("*** ERROR *** Firmware upgrade failed!\n");
    Output("%s", hint);
}

bool SamePxe(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    return inventory.installed[FIRMWARE_PXE] == candidate.offered[FIRMWARE_PXE];
}

bool SameBootCode(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    return inventory.installed[FIRMWARE_BOOT_CODE].major == candidate.offered[FIRMWARE_BOOT_CODE].major &&
           inventory.installed[FIRMWARE_BOOT_CODE].minor == candidate.offered[FIRMWARE_BOOT_CODE].minor;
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
    return !pxe.present || inventory.installed[FIRMWARE_PXE] == pxe.version;
}

const char HINT_LOWER[] = "Verify adapter jumper (J1) is in the write enable position\n";
const char HINT_UPPER[] = "Verify adapter jumper (J1) is in the Write Enable position\n";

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
    if ((candidate.flags & NVRAM_RESTORE.selected_bit) && !RestoreReadsBack(inventory, candidate)) {
        ReportVerifyFailure(HINT_UPPER);
        return;
    }
    ConsoleOnly("*** WARNING *** Replace the adapter jumper (J1) to the Write Protect position\n");
}

}  // namespace

void VerifyAdapter(const AdapterRecords& adapter) {
    VerifyFlashedAdapter(adapter.record, adapter.inventory, adapter.candidate);
}
