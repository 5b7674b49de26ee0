// telvar-nvram report and the commands on one adapter: the library is
// started, the adapters enumerated as the utility does, and the programming
// library's routines run on the adapter named by its MAC address.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "adapters/discovery.h"
#include "adapters/firmware_scan.h"
#include "adapters/library_session.h"
#include "mivo/mivo.h"
#include "adapters/nvram_info.h"
#include "images/nvram_layout.h"
#include "images/nvram_source.h"
#include "nvramlib/directory.h"
#include "nvramlib/image_program.h"
#include "nvramlib/nvram_device.h"
#include "nvramlib/nvram_files.h"
#include "console/json_writer.h"
#include "console/progress.h"
#include "tools/nvram/tool.h"
#include "upgrade/drivers.h"
#include "upgrade/history_recorder.h"
#include "run/components.h"
#include "run/run_lock.h"
#include "upgrade/plan.h"
#include "run/state.h"

namespace {

// Segmented images are programmed without a target selector or marks.
constexpr uint32_t PROGRAM_TARGET = 0;
constexpr int PROGRAM_MARK = 0;

const char NO_LIBRARY[] = "the management library is not usable";
const char UPDATES_ROW[] = "%-12s  %-10s  %-9s  %-10s  %-10s  %s\n";

// The library started for one command: on every way out the current
// adapter leaves diagnostic mode and the library is shut down.
class CommandLibrary {
public:
    CommandLibrary() : started_(StartManagementLibrary()) {}
    ~CommandLibrary() {
        if (!started_) return;
        if (g_currentAdapter < g_adapters.size()) LeaveDiagnosticMode("\r\n");
        StopManagementLibrary();
    }
    CommandLibrary(const CommandLibrary&) = delete;
    CommandLibrary& operator=(const CommandLibrary&) = delete;
    bool started() const { return started_; }

private:
    bool started_;
};

// The installed versions of one inventory record, in the report's order and
// with its numbers (the IPMI minor version 05 is written 5, as -c does).
void JsonVersions(JsonWriter& json, const AdapterInventory& inv) {
    json.Key("versions").BeginObject();
    for (const ComponentRow& row : COMPONENTS) {
        if (row.names.always_reported || (inv.flags & row.installed_bit))
            json.Key(row.names.key).String(FirmwareVersionText(inv.installed[row.component], row.names.triple));
    }
    json.EndObject();
}

// Starts nothing: the library must be up. Enumerates the adapters and reads
// each one's NVRAM once into g_inventory; false (with the line said) when
// there is no supported adapter.
bool ReadInventory() {
    EnumerateAdapters();
    if (g_adapterCount == 0) {
        ToolFail(TOOL_FAILED, "no supported adapter found");
        return false;
    }
    BuildInventory();
    return true;
}

// The scan sets the boot code bit whenever it ran to its end; an adapter
// that failed to enter diagnostic mode or whose scan failed has an empty
// record, as -c shows it.
bool FirmwareRead(uint32_t index) { return (g_inventory[index].flags & INV_BOOTCODE) != 0; }

// The members of one adapter of `report --json`.
void JsonAdapterReport(JsonWriter& json, uint32_t i) {
    const MIVO_PHY_NIC& nic = g_adapters[i].phy_nic;
    const AdapterInventory& inv = g_inventory[i];
    const bool read = FirmwareRead(i);
    json.Key("index").Number(i);
    json.Key("mac").String(FieldText(nic.mac));
    json.Key("mac_alt").String(FieldText(nic.mac_alt));
    json.Key("interface").String(FieldText(nic.if_name));
    json.Key("description").String(FieldText(nic.description));
    json.Key("pci_id").String(PciIdentityText(PciIdentityOf(nic)));
    json.Key("write_protect_jumper").Bool(read && HasWriteProtectJumper(inv) != 0);
    json.Key("firmware_read").Bool(read);
    if (read) {
        JsonVersions(json, inv);
    } else {
        json.Key("versions").BeginObject().EndObject();
    }
}

void ReportJson(FILE* out) {
    JsonWriter json;
    json.BeginObject();
    json.Key("adapters").BeginArray();
    for (uint32_t i = 0; i < g_adapterCount && i < g_inventory.size(); i++) {
        json.BeginObject();
        JsonAdapterReport(json, i);
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    std::fputs(json.Text().c_str(), out);
}

// The NVRAM size of the current adapter, for the routines that copy or
// dump the whole NVRAM. A bootstrap area that is not valid (an interrupted
// programming) still lets the NVRAM be saved and dumped, with the size the
// part reports.
bool LearnSize(bool damaged_ok) {
    uint32_t size = 0;
    switch (LearnAdapterNvramSize(damaged_ok, &size)) {
        case NvramSizeFinding::Valid:
            return true;
        case NvramSizeFinding::PartReported:
            ToolFail(TOOL_OK, "warning: the bootstrap area is not valid; using the size the part reports, %lu bytes",
                     static_cast<unsigned long>(size));
            return true;
        case NvramSizeFinding::NotValid:
            ToolFail(TOOL_FAILED, "the adapter's NVRAM cannot be read or its bootstrap area is not valid");
            return false;
        case NvramSizeFinding::Unknown:
            break;
    }
    ToolFail(TOOL_FAILED, "the adapter's NVRAM size cannot be determined");
    return false;
}

// The pending updates of every adapter (with `mac`, of the adapters with
// that MAC address), as the upgrade would select them now.
struct AdapterUpdates {
    uint32_t index;
    bool read;  // the NVRAM was read: installed versions, and so the updates, are known
    std::vector<PendingUpdate> updates;
};

bool HasMac(uint32_t index, const std::string& mac) {
    return strcasecmp(FieldText(g_adapters[index].phy_nic.mac).c_str(), mac.c_str()) == 0;
}

// From the inventory read before: selecting images reads image files, never
// the NVRAM again.
std::vector<AdapterUpdates> CollectUpdates(const std::string& mac) {
    std::vector<AdapterUpdates> all;
    for (uint32_t i = 0; i < g_adapterCount && i < g_inventory.size(); i++) {
        if (!mac.empty() && !HasMac(i, mac)) continue;
        AdapterUpdates entry{i, FirmwareRead(i), {}};
        if (entry.read) entry.updates = PendingUpdates(PlanUpgrade(g_adapters[i], g_inventory[i]), g_inventory[i]);
        all.push_back(entry);
    }
    return all;
}

// One line on standard error per adapter whose updates are unknown; the
// exit status the listing ends with.
int UnreadAdaptersStatus(const std::vector<AdapterUpdates>& all) {
    int status = TOOL_OK;
    for (const AdapterUpdates& entry : all) {
        if (entry.read) continue;
        status = ToolFail(TOOL_FAILED, "adapter %s: its NVRAM could not be read; its updates are unknown",
                          FieldText(g_adapters[entry.index].phy_nic.mac).c_str());
    }
    return status;
}

void JsonUpdateList(JsonWriter& json, const AdapterUpdates& entry) {
    json.Key("updates").BeginArray();
    for (const PendingUpdate& update : entry.updates) {
        json.BeginObject();
        json.Key("component").String(update.component);
        json.Key("installed").String(update.installed);
        json.Key("available").String(update.available);
        json.Key("image").String(update.image);
        json.Key("description").String(update.description);
        json.EndObject();
    }
    json.EndArray();
}

void UpdatesJson(const std::vector<AdapterUpdates>& all, FILE* out) {
    JsonWriter json;
    json.BeginObject();
    json.Key("adapters").BeginArray();
    for (const AdapterUpdates& entry : all) {
        const MIVO_PHY_NIC& nic = g_adapters[entry.index].phy_nic;
        json.BeginObject();
        json.Key("index").Number(entry.index);
        json.Key("mac").String(FieldText(nic.mac));
        json.Key("interface").String(FieldText(nic.if_name));
        json.Key("pci_id").String(PciIdentityText(PciIdentityOf(nic)));
        json.Key("firmware_read").Bool(entry.read);
        JsonUpdateList(json, entry);
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    std::fputs(json.Text().c_str(), out);
}

void UpdatesTable(const std::vector<AdapterUpdates>& all) {
    bool any = false;
    for (const AdapterUpdates& entry : all) {
        const MIVO_PHY_NIC& nic = g_adapters[entry.index].phy_nic;
        for (const PendingUpdate& update : entry.updates) {
            if (!any) std::printf(UPDATES_ROW, "MAC", "INTERFACE", "COMPONENT", "INSTALLED", "AVAILABLE", "IMAGE");
            any = true;
            std::printf(UPDATES_ROW, PrintableText(FieldText(nic.mac)).c_str(),
                        PrintableText(FieldText(nic.if_name)).c_str(), update.component,
                        PrintableText(update.installed.empty() ? "?" : update.installed).c_str(),
                        PrintableText(update.available.empty() ? "?" : update.available).c_str(),
                        PrintableText(update.image).c_str());
        }
    }
    if (!any) std::printf("No update pending.\n");
}

// Every adapter as `report --json` gives it, each with the `updates` list
// of `updates --json`.
void StatusJson(const std::vector<AdapterUpdates>& all, FILE* out) {
    JsonWriter json;
    json.BeginObject();
    json.Key("adapters").BeginArray();
    for (const AdapterUpdates& entry : all) {
        json.BeginObject();
        JsonAdapterReport(json, entry.index);
        JsonUpdateList(json, entry);
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    std::fputs(json.Text().c_str(), out);
}

}  // namespace

int RunUpdates(const ToolRequest& request, FILE* out) {
    CommandLibrary library;
    if (!library.started()) return ToolFail(TOOL_FAILED, "%s", NO_LIBRARY);
    if (!ReadInventory()) return TOOL_FAILED;
    const std::vector<AdapterUpdates> all = CollectUpdates(request.mac);
    if (!request.mac.empty() && all.empty())
        return ToolFail(TOOL_FAILED, "no supported adapter with MAC %s", request.mac.c_str());
    const int status = UnreadAdaptersStatus(all);
    if (out != nullptr) {
        UpdatesJson(all, out);
    } else {
        UpdatesTable(all);
    }
    return status;
}

int RunStatus(const ToolRequest&, FILE* out) {
    CommandLibrary library;
    if (!library.started()) return ToolFail(TOOL_FAILED, "%s", NO_LIBRARY);
    if (!ReadInventory()) return TOOL_FAILED;
    const std::vector<AdapterUpdates> all = CollectUpdates("");
    const int status = UnreadAdaptersStatus(all);
    if (out != nullptr) {
        StatusJson(all, out);
    } else {
        PrintInventoryReport();
        UpdatesTable(all);
    }
    return status;
}

int RunReport(const ToolRequest&, FILE* out) {
    if (out != nullptr) {
        CommandLibrary library;
        if (!library.started()) return ToolFail(TOOL_FAILED, "%s", NO_LIBRARY);
        if (!ReadInventory()) return TOOL_FAILED;
        ReportJson(out);
        return TOOL_OK;
    }
    // The text form is the utility's own -c report.
    if (PrintInstalledFirmware() == EXIT_OK) return TOOL_OK;
    return ToolFail(TOOL_FAILED, "no supported adapter found, or %s", NO_LIBRARY);
}

int RunMetrics(const ToolRequest& request, FILE* out) {
    std::string text;
    HeldOutput tail;
    {
        CommandLibrary library;
        if (library.started()) {
            EnumerateAdapters();
            if (g_adapterCount > 0) BuildInventory();
        }
        text = MetricsText(library.started(), &tail);
    }
    return WriteMetrics(request, out, text, &tail);
}

int RunAdapterCommand(const ToolRequest& request) {
    // The writing commands take the lock of upgrade and restore runs (their
    // rows say so), before the library starts, so that they never write an
    // adapter the flasher is writing; reading commands do not.
    if (request.command->takes_run_lock && !AcquireRunLock("telvar-nvram")) return TOOL_FAILED;
    CommandLibrary library;
    if (!library.started()) return ToolFail(TOOL_FAILED, "%s", NO_LIBRARY);
    switch (OpenAdapterByMac(request.mac, false, "\r\n")) {
        case AdapterOpening::Open:
            return request.command->run(request, nullptr);
        case AdapterOpening::NoAdapter:
            return ToolFail(TOOL_FAILED, "no supported adapter with MAC %s", request.mac.c_str());
        case AdapterOpening::Shared:
            return ToolFail(TOOL_FAILED, "more than one adapter answers to MAC %s: %s", request.mac.c_str(),
                            AdaptersText(AdaptersAnsweringTo(request.mac)).c_str());
        case AdapterOpening::NoDiagnosticMode:
            break;
    }
    return ToolFail(TOOL_FAILED, "adapter %s did not enter diagnostic mode", request.mac.c_str());
}

int RunInfo(const ToolRequest&, FILE*) {
    if (!LearnSize(false)) return TOOL_FAILED;
    std::printf("NVRAM size: %lu bytes\n", static_cast<unsigned long>(CurrentAdapter().nvram_size));
    if (ShowNvramMode() != NVLIB_OK) return ToolFail(TOOL_FAILED, "the flash configuration register cannot be read");
    return TOOL_OK;
}

int RunSave(const ToolRequest& request, FILE*) {
    if (!LearnSize(true)) return TOOL_FAILED;
    int system_error = 0;
    const uint32_t status = CreateFile(request.path.c_str(), &system_error);
    if (status != NVLIB_OK && system_error != 0)
        return ToolFail(TOOL_FAILED, "save failed (status %lu): %s: %s", static_cast<unsigned long>(status),
                        request.path.c_str(), std::strerror(system_error));
    if (status != NVLIB_OK) return ToolFail(TOOL_FAILED, "save failed (status %lu)", static_cast<unsigned long>(status));
    return TOOL_OK;
}

int RunDump(const ToolRequest& request, FILE*) {
    if (!LearnSize(true)) return TOOL_FAILED;
    const uint32_t size = CurrentAdapter().nvram_size;
    if (request.last >= size)
        return ToolFail(TOOL_FAILED, "LAST 0x%X lies beyond the NVRAM's %lu bytes", request.last,
                        static_cast<unsigned long>(size));
    const uint32_t words = (request.last - request.first) / NVRAM_WORD_SIZE + 1;
    std::vector<uint8_t> data(static_cast<size_t>(words) * NVRAM_WORD_SIZE);
    {
        ProgressPhase progress("reading the NVRAM", words);
        for (uint32_t done = 0; done < words; done += std::min(NVRAM_TRANSFER_WORDS, words - done)) {
            const uint32_t chunk = std::min(NVRAM_TRANSFER_WORDS, words - done);
            if (!ReadNvramOrReport(uint64_t{request.first} + uint64_t{done} * NVRAM_WORD_SIZE,
                                   data.data() + static_cast<size_t>(done) * NVRAM_WORD_SIZE, chunk))
                return ToolFail(TOOL_FAILED, "reading the NVRAM failed");
            progress.Advance(chunk);
        }
    }
    DumpWords(request.first, request.last, data.data(), data.size());
    return TOOL_OK;
}

int RunProgram(const ToolRequest& request, FILE*) {
    if (!LearnSize(false)) return TOOL_FAILED;
    const uint32_t status = ProgramImageFile(request.type, request.path.c_str(), PROGRAM_TARGET, PROGRAM_MARK);
    if (status == NVLIB_WOULD_NOT_READ_BACK)
        return ToolFail(TOOL_REFUSED, "program refused: the NVRAM would not read back; nothing was written");
    if (status != NVLIB_OK)
        return ToolFail(TOOL_FAILED, "program failed (status %lu)", static_cast<unsigned long>(status));
    return TOOL_OK;
}

int RunSetConfig(const ToolRequest& request, FILE*) {
    const uint32_t status = SetNvramConfigBits(request.value, request.mask);
    if (status == NVLIB_WOULD_NOT_READ_BACK)
        return ToolFail(TOOL_REFUSED, "set-config refused: the NVRAM would not read back; nothing was written");
    if (status != NVLIB_OK) return ToolFail(TOOL_FAILED, "set-config failed (status %lu)", static_cast<unsigned long>(status));
    const bool second = UsesSecondConfigWord() != 0;
    const uint8_t* area = CurrentAdapter().nvram_header;
    std::printf("%s configuration word: 0x%08X\n", second ? "Second" : "First",
                LoadBE32(area + (second ? MFG_CONFIG2 : MFG_CONFIG1)));
    return TOOL_OK;
}

int RunRestore(const ToolRequest& request, FILE* out) {
    // A restore run of its own: with the utility's records and exit codes.
    // telvar-nvram's command line sets the option, as the utility's -p does.
    g_runFlags |= RUN_RESTORE;
    FileRestore result;
    const int exit_code =
        RecordRunEnd(FinishConsole(RestoreFromFile("telvar-nvram", request.mac, request.path, &result)));
    result.exit_code = exit_code;
    if (out == nullptr) return exit_code;
    JsonWriter json;
    json.BeginObject();
    json.Key("mac").String(result.mac);
    json.Key("backup").String(result.backup);
    json.Key("adapter_found").Bool(result.adapter_found);
    json.Key("readable").Bool(result.readable);
    json.Key("image_saved").String(result.image_saved);
    json.Key("image_holds").String(result.image_holds);
    json.Key("changes").String(result.changes);
    json.Key("flashed").Bool(result.flashed);
    json.Key("back").Bool(result.back);
    json.Key("exit_code").Number(static_cast<uint32_t>(exit_code));
    json.EndObject();
    std::fputs(json.Text().c_str(), out);
    return exit_code;
}
