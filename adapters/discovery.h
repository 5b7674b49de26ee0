// Adapter discovery and the per-adapter inventory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "run/state.h"

// A PCI device ID that is never supported.
constexpr uint32_t EXCLUDED_DEVICE_ID = 0x16DD;

// Only adapters of this kind are served.
constexpr uint32_t SUPPORTED_NIC_TYPE = 2;
constexpr uint32_t NIC_STATUS_UNUSABLE = 0x1;

// An adapter model's PCI key: vendor, device, subsystem vendor, subsystem
// device. The index files, the report and telvar-nvram name a model by it.
struct PciIdentity {
    uint16_t vendor_id;
    uint16_t device_id;
    uint16_t subsys_vendor_id;
    uint16_t subsys_device_id;

    bool operator==(const PciIdentity&) const = default;
};

// The PCI key of any record with the four fields (the library's adapter
// record, the inventory, an image candidate, a bootstrap area); the
// library's 32-bit fields keep their low 16 bits.
template <typename Record>
constexpr PciIdentity PciIdentityOf(const Record& record) {
    return {static_cast<uint16_t>(record.vendor_id), static_cast<uint16_t>(record.device_id),
            static_cast<uint16_t>(record.subsys_vendor_id), static_cast<uint16_t>(record.subsys_device_id)};
}

// The key's text, "VVVV-DDDD-SSSS-TTTT" in upper-case hexadecimal: the
// index files' key, the report's PCI-ID column and telvar-nvram's pci_id.
std::string PciIdentityText(const PciIdentity& identity);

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

// The enumerated adapters that answer to `mac`, regardless of case: those
// whose MAC text or second MAC text it is, each once, in order. More than
// one, and a program that names its adapter by that MAC could work on the
// wrong one.
std::vector<uint32_t> AdaptersAnsweringTo(const std::string& mac);
// Those adapters for a message: "eth0 (MAC 020000000001), eth1 (MAC
// 020000000002, second MAC 020000000001)".
std::string AdaptersText(const std::vector<uint32_t>& indices);
// The first MAC text that more than one enumerated adapter answers to, with
// those adapters; false when every adapter answers to its own MACs alone.
bool FindSharedMac(std::string* mac, std::vector<uint32_t>* adapters);

// What became of OpenAdapterByMac.
enum class AdapterOpening {
    Open,              // the adapter is current and in diagnostic mode
    NoAdapter,         // no enumerated adapter has the MAC
    Shared,            // more than one adapter answers to the MAC (AdaptersAnsweringTo): none is opened
    NoDiagnosticMode,  // the adapter is current, but did not enter diagnostic mode
};

// Opens one adapter by its MAC for a program that works on that adapter
// alone: enumerates the adapters of the started library, gives the inventory
// an empty record per adapter (the directory format decision records the
// boot code version there), and makes the adapter FindAdapterByMac finds
// the current one, in diagnostic mode, unless another adapter answers to the
// same MAC too. A failure to enter is traced ending
// with `line_end`, and the library's status goes to *status when given.
AdapterOpening OpenAdapterByMac(const std::string& mac, bool by_alt, const char* line_end,
                                uint32_t* status = nullptr);
