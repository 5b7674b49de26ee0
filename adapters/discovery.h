// Adapter discovery and the per-adapter inventory.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "run/state.h"

// A PCI device ID that is never supported.
constexpr uint32_t EXCLUDED_DEVICE_ID = 0x16DD;

// Only adapters of this kind are served.
constexpr uint32_t SUPPORTED_NIC_TYPE = 2;
constexpr uint32_t NIC_STATUS_UNUSABLE = 0x1;

struct PciIdentity {
    uint16_t vendor_id;
    uint16_t device_id;
    uint16_t subsys_vendor_id;
    uint16_t subsys_device_id;
};

// Models that carry a write-protect jumper (J1).
constexpr std::array<PciIdentity, 2> JUMPER_MODELS = {{
    {0x1A2B, 0x1660, 0x1A2B, 0x7051},
    {0x1A2B, 0x1660, 0x1A2B, 0x7052},
}};

void EnumerateAdapters();
void BuildInventory();
int HasWriteProtectJumper(const AdapterInventory& inventory);

// The index of the enumerated adapter whose MAC text (with `by_alt`, its
// second MAC text) is `mac`, regardless of case; -1 when there is none.
int FindAdapterByMac(const std::string& mac, bool by_alt);

// What became of OpenAdapterByMac.
enum class AdapterOpening {
    Open,              // the adapter is current and in diagnostic mode
    NoAdapter,         // no enumerated adapter has the MAC
    NoDiagnosticMode,  // the adapter is current, but did not enter diagnostic mode
};

// Opens one adapter by its MAC for a program that works on that adapter
// alone: enumerates the adapters of the started library, gives the inventory
// an empty record per adapter (the directory format decision records the
// boot code version there), and makes the adapter FindAdapterByMac finds
// the current one, in diagnostic mode. A failure to enter is traced ending
// with `line_end`, and the library's status goes to *status when given.
AdapterOpening OpenAdapterByMac(const std::string& mac, bool by_alt, const char* line_end,
                                uint32_t* status = nullptr);
