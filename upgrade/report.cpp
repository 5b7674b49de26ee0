/*
 * Prints the installed firmware of every supported adapter. Report starts the management library,
 * enumerates adapters, builds the inventory, and then PrintInventoryReport walks g_inventory,
 * printing one block per adapter before the library is stopped. Both public entry points share
 * Report and differ only in whether an empty adapter list is announced.
 */
#include "adapters/discovery.h"
#include "adapters/library_session.h"
#include "console/output.h"
#include "upgrade/drivers.h"
#include "run/components.h"
#include "run/state.h"

namespace {

void PrintAdapterBlock(const AdapterInventory& inv) {
    Output("MAC          PCI-ID              NIC\n");
    Output("%-12s %s %s \n\n", inv.mac, PciIdentityText(PciIdentityOf(inv)).c_str(), inv.description);
    Output("     Image      Version\n");
    Output("----------------------------------------------------------------------\n");
    // The image names right-aligned, so that every version starts in the
    // same column; the numbers as signed decimals, as the report always
    // printed them.
    for (const ComponentRow& row : COMPONENTS) {
        // A row is skipped only when it is not always reported and the inventory's flags lack its
        // installed bit; always-reported rows print even when the component was not found, with
        // whatever numbers the inventory holds.
        if (!row.names.always_reported && !(inv.flags & row.installed_bit)) continue;
        const FirmwareVersion& version = inv.installed[row.component];
        if (row.names.triple)
            Output("%10s      %d.%d.%d\n", row.names.label, static_cast<int>(version.major),
                   static_cast<int>(version.minor), static_cast<int>(version.build));
        else
            Output("%10s      %d.%d\n", row.names.label, static_cast<int>(version.major),
                   static_cast<int>(version.minor));
    }
    Output("\n");
}

}  // namespace

namespace {

int Report(bool say_when_none) {
    if (!StartManagementLibrary()) return EXIT_NOTHING_DONE;
    EnumerateAdapters();
    // The library is stopped on this path too; with say_when_none false the caller learns of no
    // adapters only from the exit code.
    if (g_adapterCount == 0) {
        StopManagementLibrary();
        if (say_when_none) Output("%s", NO_ADAPTERS_LINE);
        return EXIT_NOTHING_DONE;
    }
    // PrintInventoryReport only reads g_inventory, so the inventory must be built before it runs.
    BuildInventory();
    PrintInventoryReport();
    StopManagementLibrary();
    return EXIT_OK;
}

}  // namespace

int ShowInstalledFirmware() { return Report(true); }

int PrintInstalledFirmware() { return Report(false); }

void PrintInventoryReport() {
    for (const AdapterInventory& inventory : g_inventory) PrintAdapterBlock(inventory);
}
