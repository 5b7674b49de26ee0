#include "adapters/discovery.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "adapters/firmware_scan.h"
#include "adapters/library_session.h"
#include "adapters/nvram_info.h"
#include "mivo/mivo.h"
#include "console/output.h"

namespace {

bool IsServedAdapter(const MIVO_PHY_NIC& nic) {
    return !(nic.status & NIC_STATUS_UNUSABLE) && nic.nic_type == SUPPORTED_NIC_TYPE &&
           nic.device_id != EXCLUDED_DEVICE_ID;
}

void TraceFailure(const char* function, uint32_t status) {
    Trace("%s() failed %lu\n", function, static_cast<unsigned long>(status));
}

void CopyIdentity(const MIVO_PHY_NIC& nic, AdapterInventory& inventory) {
    static_assert(sizeof inventory.mac == sizeof nic.mac, "MAC texts have one size");
    static_assert(sizeof inventory.mac_alt == sizeof nic.mac_alt, "MAC texts have one size");
    std::memcpy(inventory.mac, nic.mac, sizeof inventory.mac);
    inventory.mac[sizeof inventory.mac - 1] = '\0';
    std::memcpy(inventory.mac_alt, nic.mac_alt, sizeof inventory.mac_alt);
    inventory.mac_alt[sizeof inventory.mac_alt - 1] = '\0';
    inventory.vendor_id = static_cast<uint16_t>(nic.vendor_id);
    inventory.device_id = static_cast<uint16_t>(nic.device_id);
    inventory.subsys_vendor_id = static_cast<uint16_t>(nic.subsys_vendor_id);
    inventory.subsys_device_id = static_cast<uint16_t>(nic.subsys_device_id);
    std::string description = FieldText(nic.description);
    description.copy(inventory.description, sizeof inventory.description - 1);
    inventory.description[std::min(description.size(), sizeof inventory.description - 1)] = '\0';
}

}  // namespace

void EnumerateAdapters() {
    g_adapterCount = 0;
    g_adapters.clear();

    uint32_t count = 0;
    uint32_t status = MivoGetNumPhyNicEx(&count);
    if (status != 0) {
        TraceFailure("MivoGetNumPhyNicEx", status);
        return;
    }
    if (count == 0) return;

    // The count comes from the library; a count beyond what memory holds
    // means no usable adapter rather than an abort.
    try {
        std::vector<uint32_t> handles(count);
        status = MivoGetAllPhyNicHandles(handles.data(), count);
        if (status != 0) {
            TraceFailure("MivoGetAllPhyNicHandles", status);
            return;
        }

        std::vector<MIVO_PHY_NIC> nics(count);  // zero-filled
        std::vector<MIVO_NIC_INFO> infos(count);
        uint32_t counted = 0;
        for (uint32_t i = 0; i < count; i++) {
            // An adapter the library lists but cannot describe is left out
            // like a filtered one, without a word: it may be a device the
            // library cannot serve at all, and it must not turn a healthy
            // host's run into a failure.
            nics[i].version = MIVO_RECORD_VERSION;
            if (MivoGetPhyNic(handles[i], &nics[i]) != 0) {
                nics[i].version = 0;
                continue;
            }
            if (!IsServedAdapter(nics[i])) continue;
            infos[i].version = MIVO_RECORD_VERSION;
            if (MivoGetZOLTNicInfoEx(handles[i], &infos[i]) != 0) {
                nics[i].version = 0;
                continue;
            }
            counted++;
        }
        if (counted == 0) return;

        g_adapters.assign(counted, AdapterRecord{});
        uint32_t kept = 0;
        for (uint32_t i = 0; i < count; i++) {
            if (nics[i].version == 0 || !IsServedAdapter(nics[i]) || nics[i].driver_loaded == 0) continue;
            g_adapters[kept].phy_nic = nics[i];
            g_adapters[kept].nic_info = infos[i];
            kept++;
        }
        g_adapters.resize(kept);
        g_adapterCount = kept;
    } catch (const std::bad_alloc&) {
        g_adapters.clear();
        g_adapterCount = 0;
    }
}

void BuildInventory() {
    g_inventory.assign(g_adapterCount, AdapterInventory{});
    for (uint32_t i = 0; i < g_adapterCount; i++) {
        g_currentAdapter = i;
        // A failure to enter diagnostic mode stops the whole step: this
        // adapter and every later one keep their zero-filled records. Like a
        // failed scan, it leaves served adapters that are offered nothing,
        // which an upgrade run must not report as a success. The library's
        // failure is traced only, so an upgrade or restore run (the runs
        // with a log, whose exit code tells of errors) names the adapter;
        // the report shows its empty identity instead.
        const MIVO_PHY_NIC& nic = g_adapters[i].phy_nic;
        uint32_t status = 0;
        if (!EnterDiagnosticMode("\n", &status)) {
            MarkRun<RUN_ERRORS>();
            if (RunReached<RUN_LOG_ENABLED>())
                Output("ERROR: Could not enter diagnostic mode on %s MAC: %-12s (status %lu); it and every "
                       "adapter after it are left unchanged.\n",
                       FieldText(nic.description).c_str(), FieldText(nic.mac).c_str(),
                       static_cast<unsigned long>(status));
            return;
        }
        if (ScanInstalledFirmware(g_inventory[i]) != 0) {
            g_inventory[i].flags = 0;
            // A restore is the way back for a content that no longer
            // validates: the adapter is then known by the library's record,
            // and its restore selection decides whether the run ends in error.
            std::string damage;
            if (OptionGiven<RUN_RESTORE>() && NvramContentDamaged(&damage)) {
                g_inventory[i].flags = INV_NVRAM_DAMAGED;
                g_inventory[i].nvram_damage = damage;
                CopyIdentity(g_adapters[i].phy_nic, g_inventory[i]);
            } else {
                MarkRun<RUN_ERRORS>();
            }
        } else {
            CopyIdentity(g_adapters[i].phy_nic, g_inventory[i]);
        }
        LeaveDiagnosticMode();
    }
}

std::string PciIdentityText(const PciIdentity& identity) {
    char text[32];
    std::snprintf(text, sizeof text, "%04X-%04X-%04X-%04X", static_cast<unsigned>(identity.vendor_id),
                  static_cast<unsigned>(identity.device_id), static_cast<unsigned>(identity.subsys_vendor_id),
                  static_cast<unsigned>(identity.subsys_device_id));
    return text;
}

int HasWriteProtectJumper(const AdapterInventory& inventory) {
    const PciIdentity identity = PciIdentityOf(inventory);
    for (const PciIdentity& model : JUMPER_MODELS)
        if (identity == model) return 1;
    return 0;
}

int FindAdapterByMac(const std::string& mac, bool by_alt) {
    for (uint32_t i = 0; i < g_adapterCount && i < g_adapters.size(); i++) {
        const MIVO_PHY_NIC& nic = g_adapters[i].phy_nic;
        const std::string text = by_alt ? FieldText(nic.mac_alt) : FieldText(nic.mac);
        if (strcasecmp(text.c_str(), mac.c_str()) == 0) return static_cast<int>(i);
    }
    return -1;
}

namespace {

// A text of the library's record as a message shows it: a byte that is no
// printable ASCII character becomes '?'.
std::string ShownText(std::string text) {
    for (char& c : text) {
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    return text;
}

}  // namespace

std::vector<uint32_t> AdaptersAnsweringTo(const std::string& mac) {
    std::vector<uint32_t> found;
    if (mac.empty()) return found;
    for (uint32_t i = 0; i < g_adapterCount && i < g_adapters.size(); i++) {
        const MIVO_PHY_NIC& nic = g_adapters[i].phy_nic;
        if (strcasecmp(FieldText(nic.mac).c_str(), mac.c_str()) == 0 ||
            strcasecmp(FieldText(nic.mac_alt).c_str(), mac.c_str()) == 0)
            found.push_back(i);
    }
    return found;
}

std::string AdaptersText(const std::vector<uint32_t>& indices) {
    std::string text;
    for (const uint32_t i : indices) {
        const MIVO_PHY_NIC& nic = g_adapters[i].phy_nic;
        const std::string mac = FieldText(nic.mac);
        const std::string second = FieldText(nic.mac_alt);
        if (!text.empty()) text += ", ";
        text += ShownText(FieldText(nic.if_name)) + " (MAC " + ShownText(mac);
        if (strcasecmp(second.c_str(), mac.c_str()) != 0) text += ", second MAC " + ShownText(second);
        text += ")";
    }
    return text;
}

bool FindSharedMac(std::string* mac, std::vector<uint32_t>* adapters) {
    for (uint32_t i = 0; i < g_adapterCount && i < g_adapters.size(); i++) {
        const MIVO_PHY_NIC& nic = g_adapters[i].phy_nic;
        for (const std::string& own : {FieldText(nic.mac), FieldText(nic.mac_alt)}) {
            std::vector<uint32_t> answering = AdaptersAnsweringTo(own);
            if (answering.size() < 2) continue;
            *mac = ShownText(own);
            *adapters = std::move(answering);
            return true;
        }
    }
    return false;
}

AdapterOpening OpenAdapterByMac(const std::string& mac, bool by_alt, const char* line_end, uint32_t* status) {
    EnumerateAdapters();
    g_inventory.assign(g_adapterCount, AdapterInventory{});
    if (AdaptersAnsweringTo(mac).size() > 1) return AdapterOpening::Shared;
    const int index = FindAdapterByMac(mac, by_alt);
    if (index < 0) return AdapterOpening::NoAdapter;
    // The adapters were just enumerated: none is in diagnostic mode yet.
    g_currentAdapter = static_cast<uint32_t>(index);
    if (!EnterDiagnosticMode(line_end, status)) return AdapterOpening::NoDiagnosticMode;
    return AdapterOpening::Open;
}
