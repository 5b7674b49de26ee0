#include <unistd.h>

#include <string>
#include <vector>

#include "adapters/discovery.h"
#include "adapters/library_session.h"
#include "adapters/nvram_info.h"
#include "console/output.h"
#include "upgrade/drivers.h"
#include "upgrade/history_recorder.h"
#include "run/run_lock.h"
#include "run/state.h"
#include "upgrade/candidates.h"
#include "upgrade/flash_stages.h"
#include "upgrade/network_restart.h"
#include "upgrade/plan.h"
#include "upgrade/post_upgrade.h"

namespace {

enum class SelectionEnd { Selected, Cancelled, NoBackups };

// Finds and confirms the images of the current adapter. Cancelled when the
// operator answered quit; NoBackups when a restore found no saved image at
// all (printed).
SelectionEnd SelectImages(const AdapterRecords& adapter) {
    if (OptionGiven<RUN_RESTORE>()) {
        if (!SelectRestore(adapter)) return SelectionEnd::NoBackups;
        return RunReached<RUN_CANCELLED>() ? SelectionEnd::Cancelled : SelectionEnd::Selected;
    }
    // The plan decides what each image is; the questions ask about it. A
    // quit at a later component still lets the adapter's remaining
    // components ask their questions; the run ends after them.
    SelectUpgradeImages(PlanUpgrade(adapter.record, adapter.inventory), adapter);
    return RunReached<RUN_CANCELLED>() ? SelectionEnd::Cancelled : SelectionEnd::Selected;
}

void FlashImages(const AdapterRecords& adapter) {
    if (OptionGiven<RUN_RESTORE>()) {
        RestoreNvram(adapter);
    } else {
        FlashUpgradeImages(adapter);
    }
    // A jumper-equipped adapter is read back right after its own stages.
    if (RunReached<RUN_VERIFY_PENDING>()) {
        ClearRun<RUN_VERIFY_PENDING>();
        VerifyAdapter(adapter);
    }
}

}  // namespace

int StartFlashingRun(const char* program, NetworkCommands* network) {
    if (getuid() != 0 && geteuid() != 0) {
        Output("Permission denied - must have root priveleges\n");
        return EXIT_NOTHING_DONE;
    }
    // Before the log and the library: a second run leaves no trace but its line.
    if (!AcquireRunLock(program)) return EXIT_NOTHING_DONE;
    RecordRunStart();
    log_enable();
    Output("Telvar Gigabit Server Adapter Firmware Upgrade Utility\n");
    ReportInterruptedRun();
    // A refused file is found before anything is flashed, not after.
    if (network != nullptr && !LoadNetworkCommands(*network)) return EXIT_NOTHING_DONE;
    if (!StartManagementLibrary()) return EXIT_NOTHING_DONE;
    return EXIT_OK;
}

int FinishFlashingRun(const NetworkCommands* network) {
    StopManagementLibrary();
    if (network != nullptr && RunReached<RUN_FLASHED>()) RestartNetwork(*network);
    if (RunReached<RUN_ERRORS>()) {
        Output("\nNIC firmware update completed with errors. \n");
        return EXIT_WITH_ERRORS;
    }
    if (RunReached<RUN_FLASHED>()) {
        Output("\nNIC firmware update complete.\n");
        return EXIT_OK;
    }
    return EXIT_NOTHING_DONE;
}

int RunUpgrade() {
    NetworkCommands network;
    const int started = StartFlashingRun("telvarnicfwupg", &network);
    if (started != EXIT_OK) return started;

    EnumerateAdapters();
    if (g_adapterCount == 0) {
        StopManagementLibrary();
        Output("%s", NO_ADAPTERS_LINE);
        return EXIT_NOTHING_DONE;
    }
    // The flasher finds its adapter by a MAC: where two adapters answer to
    // one, an image meant for one could be written onto the other.
    std::string shared;
    std::vector<uint32_t> sharing;
    if (FindSharedMac(&shared, &sharing)) {
        StopManagementLibrary();
        Output("ERROR: More than one adapter answers to MAC %s: %s; nothing was flashed.\n", shared.c_str(),
               AdaptersText(sharing).c_str());
        return EXIT_NOTHING_DONE;
    }
    BuildInventory();
    g_candidates.assign(g_adapterCount, ImageCandidate{});

    // Every question is asked before anything is programmed.
    // The library's diagnostic mode and NVRAM reads work on its current
    // adapter (g_currentAdapter): each adapter is made current while the run
    // works on it.
    for (g_currentAdapter = 0; g_currentAdapter < g_adapterCount; g_currentAdapter++) {
        const SelectionEnd end = SelectImages(RecordsOf(g_currentAdapter));
        // A restore with no saved image at all ends at once, after its
        // line: nothing more is printed and the library is left as it is.
        if (end == SelectionEnd::NoBackups) return EXIT_NOTHING_DONE;
        if (end == SelectionEnd::Cancelled) {
            StopManagementLibrary();
            Output("\nFirmware upgrade cancelled by User \n");
            return EXIT_NOTHING_DONE;
        }
    }
    for (g_currentAdapter = 0; g_currentAdapter < g_adapterCount; g_currentAdapter++)
        FlashImages(RecordsOf(g_currentAdapter));

    return FinishFlashingRun(&network);
}
