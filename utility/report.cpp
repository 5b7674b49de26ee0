/*
 * Prints the -c report. It starts the management library, finds and reads the adapters, prints one
 * block per adapter and stops the library. It returns EXIT_NOTHING_DONE when the library fails to
 * start or no adapter is found, and prints nothing in either case.
 */
#include "adapters/discovery.h"
#include "adapters/library_session.h"
#include "console/output.h"
#include "utility/drivers.h"
#include "run/state.h"

namespace {

// The BC row is always printed; each other row appears only when its bit is set in inv.flags. The
// MAC is left-justified in 12 columns to line up under the header.
void PrintAdapterBlock(const AdapterInventory& inv) {
    Output("MAC          PCI-ID              NIC\n");
    Output("%-12s %s %s \n\n", inv.mac, PciIdentityText(PciIdentityOf(inv)).c_str(), inv.description);
    Output("     Image      Version\n");
    Output("----------------------------------------------------------------------\n");
    Output("        BC      %d.%d\n", static_cast<int>(inv.bc_major), static_cast<int>(inv.bc_minor));
    if (inv.flags & INV_PXE)
        Output("       PXE      %d.%d.%d\n", inv.pxe_major, inv.pxe_minor, inv.pxe_build);
    if (inv.flags & INV_CLP)
        Output("       CLP      %d.%d.%d\n", static_cast<int>(inv.clp_major),
               static_cast<int>(inv.clp_minor), static_cast<int>(inv.clp_build));
    if (inv.flags & INV_ISCSI)
        Output("     iSCSI      %d.%d.%d\n", static_cast<int>(inv.clp_major),
               static_cast<int>(inv.clp_minor), static_cast<int>(inv.clp_build));
    if (inv.flags & INV_IPMI)
        Output("      IPMI      %d.%d\n", static_cast<int>(inv.ipmi_major), static_cast<int>(inv.ipmi_minor));
    if (inv.flags & INV_UMP)
        Output("       UMP      %d.%d\n", static_cast<int>(inv.ump_major), static_cast<int>(inv.ump_minor));
    Output("\n");
}

}  // namespace

int ShowInstalledFirmware() {
    // Nothing was started, so there is nothing to stop.
    if (!StartManagementLibrary()) return EXIT_NOTHING_DONE;
    EnumerateAdapters();
    if (g_adapterCount == 0) {
        // After a successful start, every return stops the library first.
        StopManagementLibrary();
        return EXIT_NOTHING_DONE;
    }
    BuildInventory();
    for (const AdapterInventory& inventory : g_inventory) PrintAdapterBlock(inventory);
    StopManagementLibrary();
    return EXIT_OK;
}
