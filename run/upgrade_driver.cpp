/*
 * Checks for root, starts the management library, finds the adapters and builds their inventory,
 * gives each an empty candidate, then stops the library. The exit code follows the progress bits,
 * with errors ranked before flashed.
 */
#include <unistd.h>

#include "adapters/discovery.h"
#include "adapters/library_session.h"
#include "adapters/mivo.h"
#include "console/output.h"
#include "run/drivers.h"
#include "run/state.h"

int RunUpgrade() {
    if (getuid() != 0 && geteuid() != 0) {
        Output("Permission denied - must have root priveleges\n");
        return EXIT_NOTHING_DONE;
    }
    log_enable();
    Output("Telvar Gigabit Server Adapter Firmware Upgrade Utility\n");
    if (!StartManagementLibrary()) return EXIT_NOTHING_DONE;

    EnumerateAdapters();
    if (g_adapterCount == 0) {
        MivoUninitialize();
        Output("No supported network adapters for firmware upgrade.\n");
        return EXIT_NOTHING_DONE;
    }
    BuildInventory();
    // One zeroed candidate per adapter, so g_candidates is indexed like g_adapters and
    // g_inventory.
    g_candidates.assign(g_adapterCount, ImageCandidate{});

    // The selection and execution passes come with candidate discovery and
    // the flasher stages; until then nothing is selected.
    MivoUninitialize();
    // Errors are checked first, so a run that both flashed and erred reports errors.
    if (g_runFlags & RUN_ERRORS) {
        Output("\nNIC firmware update completed with errors. \n");
        return EXIT_WITH_ERRORS;
    }
    if (g_runFlags & RUN_FLASHED) {
        Output("\nNIC firmware update complete.\n");
        return EXIT_FLASHED_OK;
    }
    return EXIT_NOTHING_DONE;
}
