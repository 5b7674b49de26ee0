// telvar-nvram metrics: the installed firmware of every adapter and the
// firmware history in the Prometheus text exposition format, for node
// exporter's textfile collector.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "adapters/discovery.h"
#include "console/format.h"
#include "images/version_text.h"
#include "tools/nvram/tool.h"
#include "run/descriptor.h"
#include "run/components.h"
#include "upgrade/history_files.h"
#include "upgrade/history_runs.h"
#include "upgrade/plan.h"
#include "run/paths.h"
#include "run/state.h"
#include "run/whole_file.h"

namespace {

// The file node exporter's textfile collector reads from its directory.
constexpr char TEXTFILE_NAME[] = "telvar_nic_firmware.prom";
// The temporary file beside it does not end in .prom, so that the collector
// never reads it half written.
constexpr char TEXTFILE_TEMPORARY[] = ".telvar_nic_firmware.prom.XXXXXX";
constexpr mode_t TEXTFILE_MODE = 0644;  // the exporter runs as its own user
constexpr char RESULT_SUCCESS[] = "success";
constexpr char RESULT_FAILURE[] = "failure";

// A label value as the exposition format writes it: backslash, double
// quote and line feed escaped, well-formed UTF-8 as it is. The format knows
// no other escape, and its values must be UTF-8: another control byte, DEL
// or a byte of no UTF-8 sequence becomes the text \xNN (its backslash
// escaped in turn), as PrintableText shows such bytes on the console.
std::string LabelValue(const std::string& bytes) {
    std::string out;
    for (size_t at = 0; at < bytes.size();) {
        const char c = bytes[at];
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
            at++;
            continue;
        }
        if (c == '\n') {
            out += "\\n";
            at++;
            continue;
        }
        const size_t length = Utf8SequenceLength(bytes, at);
        if (length > 0 && byte >= 0x20 && byte != 0x7F) {
            out.append(bytes, at, length);
            at += length;
            continue;
        }
        out += "\\" + PrintableText(std::string(1, c));
        at++;
    }
    return out;
}

void Family(std::string& text, const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + name + " " + help + "\n";
    text += std::string("# TYPE ") + name + " " + type + "\n";
}

void Sample(std::string& text, const char* name, const std::string& labels, long long value) {
    text += name;
    if (!labels.empty()) text += "{" + labels + "}";
    text += " " + std::to_string(value) + "\n";
}

// The MAC address alone does not tell adapters apart (two can report the
// same one); the interface name does.
std::string AdapterLabels(uint32_t index) {
    const MIVO_PHY_NIC& nic = g_adapters[index].phy_nic;
    return "mac=\"" + LabelValue(FieldText(nic.mac)) + "\",interface=\"" + LabelValue(FieldText(nic.if_name)) +
           "\",pci_id=\"" + PciIdentityText(PciIdentityOf(nic)) +
           "\"";
}

// The adapters whose series are written: all but one that repeats the
// labels of an earlier one (MAC address, interface and PCI identity alike),
// which would make series Prometheus refuses; it is left out with a warning.
std::vector<uint32_t> AdaptersWithSeries(uint32_t count) {
    std::vector<uint32_t> shown;
    std::map<std::string, uint32_t> first_of;
    for (uint32_t i = 0; i < count && i < g_inventory.size(); i++) {
        const auto seen = first_of.emplace(AdapterLabels(i), i);
        if (seen.second) {
            shown.push_back(i);
        } else {
            ToolFail(TOOL_OK,
                     "warning: adapter %lu has the MAC address, interface and PCI identity of adapter %lu; "
                     "its series are left out",
                     static_cast<unsigned long>(i + 1), static_cast<unsigned long>(seen.first->second + 1));
        }
    }
    return shown;
}

// Installed images of one adapter, in the order the report lists them.
std::vector<std::pair<const char*, std::string>> InstalledImages(const AdapterInventory& inv) {
    std::vector<std::pair<const char*, std::string>> images;
    for (const ComponentRow& row : COMPONENTS) {
        if (row.names.always_reported || (inv.flags & row.installed_bit))
            images.emplace_back(row.names.key, FirmwareVersionText(inv.installed[row.component], row.names.triple));
    }
    return images;
}

// Seconds since the epoch of "YYYY-MM-DDThh:mm:ssZ"; false for any other text.
bool EpochSeconds(const std::string& text, long long* seconds) {
    static const char SHAPE[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != sizeof SHAPE - 1) return false;
    for (size_t i = 0; i < text.size(); i++) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (SHAPE[i] == 'd' ? !digit : text[i] != SHAPE[i]) return false;
    }
    auto number = [&text](size_t at, size_t length) { return std::atoll(text.substr(at, length).c_str()); };
    long long year = number(0, 4);
    const long long month = number(5, 2), day = number(8, 2);
    const long long hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    // Days since 1970-01-01 of the proleptic Gregorian calendar, counted in
    // years that begin on the 1st of March so that the leap day comes last.
    year -= month <= 2;
    const long long era = year / 400;
    const long long year_of_era = year - era * 400;
    const long long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const long long days = era * 146097 + day_of_era - 719468;
    *seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

// The history's families; the series of the interrupted flasher runs, as
// many as the history holds, go to `tail`, after everything else.
void HistoryMetrics(std::string& text, HeldOutput* tail) {
    // Read as a stream: the counts, the last run's end and the run followed
    // are all that is kept, whatever the history's size. Every flash
    // record's component is one of FLASH_COMPONENTS (the reader refuses
    // others), so the counters are a fixed set; the counts carried by the
    // first record of each file keep them from falling when the rotation
    // drops the oldest file.
    FlashCounts flashes;
    bool ended = false;
    HistoryRecord last_end;
    long long interrupted = 0;
    bool described = false;
    bool tail_whole = true;
    RunFollower follower;
    follower.interrupted = [&](const InterruptedRun& run) {
        interrupted++;
        if (!run.in_flash || !tail_whole) return;
        std::string series;
        if (!described) {
            Family(series, "telvar_nic_interrupted_flash", "gauge",
                   "1 for each flasher run that had started in an interrupted run and never ended.");
            described = true;
        }
        Sample(series, "telvar_nic_interrupted_flash",
               "run=\"" + LabelValue(run.first.run) + "\",mac=\"" + LabelValue(run.flash.mac) + "\",component=\"" +
                   LabelValue(run.flash.component) + "\"",
               1);
        tail_whole = tail->Add(series);
    };
    int error = 0;
    std::string failed;
    const bool readable = ReadHistoryOf(
        std::string(),
        [&](const HistoryRecord& record) {
            FollowRun(&follower, record);
            CountFlashes(&flashes, record);
            if (record.event == HISTORY_END) {
                last_end = record;
                ended = true;
            }
        },
        &error, &failed);
    if (!readable) ToolFail(TOOL_OK, "warning: %s cannot be read (%s)", failed.c_str(), std::strerror(error));
    FinishRuns(&follower, true);
    if (!tail_whole)
        ToolFail(TOOL_OK, "warning: the interrupted flasher runs cannot be held back in a temporary file (%s); "
                 "the series from there on are left out", std::strerror(tail->Error()));

    Family(text, "telvar_nic_history_readable", "gauge",
           "Whether the firmware history file could be read (1) or not (0); a missing file counts as read.");
    Sample(text, "telvar_nic_history_readable", "", readable ? 1 : 0);
    long long end_seconds = 0;
    if (ended && EpochSeconds(last_end.time, &end_seconds)) {
        Family(text, "telvar_nic_last_run_end_timestamp_seconds", "gauge",
               "When the last upgrade or restore run ended, in seconds since the epoch.");
        Sample(text, "telvar_nic_last_run_end_timestamp_seconds", "", end_seconds);
        Family(text, "telvar_nic_last_run_exit_code", "gauge",
               "Exit code of the last upgrade or restore run: 0 flashed, 2 nothing done, 3 errors.");
        Sample(text, "telvar_nic_last_run_exit_code", "", last_end.exit_code);
    }
    Family(text, "telvar_nic_flashes_total", "counter",
           "Flasher runs in the firmware history, by component and result.");
    // In the order of the component's name, then of the result's.
    std::map<std::pair<std::string, std::string>, unsigned long long> samples;
    for (size_t i = 0; i < FLASH_COMPONENTS.size(); i++) {
        samples[{FLASH_COMPONENTS[i], RESULT_SUCCESS}] = flashes.succeeded[i];
        samples[{FLASH_COMPONENTS[i], RESULT_FAILURE}] = flashes.failed[i];
    }
    for (const auto& entry : samples)
        Sample(text, "telvar_nic_flashes_total",
               "component=\"" + LabelValue(entry.first.first) + "\",result=\"" + entry.first.second + "\"",
               static_cast<long long>(entry.second));

    Family(text, "telvar_nic_interrupted_runs", "gauge",
           "Upgrade or restore runs in the firmware history that started and never ended (a power cut, a kill); "
           "the run going on now is not counted.");
    Sample(text, "telvar_nic_interrupted_runs", "", interrupted);
}

// The whole file in a temporary file of the same directory, then renamed
// over the old one: a reader sees the old file or the new one, never a part.
int WriteTextfile(const std::string& directory, const std::string& text, HeldOutput* tail) {
    const std::string target = directory + "/" + TEXTFILE_NAME;
    const ReplaceOutcome outcome = ReplaceFileWhole(
        target, TEXTFILE_MODE,
        [&text, tail](int fd) {
            errno = 0;
            const bool whole = WriteAll(fd, text.data(), text.size()) &&
                               tail->Drain([fd](const char* data, size_t size) { return WriteAll(fd, data, size); });
            return whole ? 0 : (errno != 0 ? errno : EIO);
        },
        directory + "/" + TEXTFILE_TEMPORARY);
    if (outcome.failed == ReplaceStep::Create)
        return ToolFail(TOOL_FAILED, "cannot create a file in %s: %s", PrintableText(directory).c_str(),
                        std::strerror(outcome.error));
    if (outcome.failed != ReplaceStep::None)
        return ToolFail(TOOL_FAILED, "cannot write %s: %s", PrintableText(target).c_str(),
                        std::strerror(outcome.error));
    return TOOL_OK;
}

}  // namespace

std::string MetricsText(bool library_up, HeldOutput* tail) {
    std::string text;
    Family(text, "telvar_nic_management_library_up", "gauge",
           "Whether the adapters' management library could be started (1) or not (0).");
    Sample(text, "telvar_nic_management_library_up", "", library_up ? 1 : 0);
    const uint32_t count = library_up ? g_adapterCount : 0;
    Family(text, "telvar_nic_adapters", "gauge", "Supported network adapters found.");
    Sample(text, "telvar_nic_adapters", "", count);

    const std::vector<uint32_t> adapters = AdaptersWithSeries(count);
    Family(text, "telvar_nic_firmware_read", "gauge",
           "Whether the adapter's NVRAM could be read and its firmware versions are known (1) or not (0).");
    for (uint32_t i : adapters)
        Sample(text, "telvar_nic_firmware_read", AdapterLabels(i), (g_inventory[i].flags & INV_BOOTCODE) ? 1 : 0);
    Family(text, "telvar_nic_firmware_info", "gauge",
           "Firmware image installed in the adapter's NVRAM, with its version; always 1.");
    for (uint32_t i : adapters) {
        // An adapter whose NVRAM could not be read has no versions to give.
        if (!(g_inventory[i].flags & INV_BOOTCODE)) continue;
        for (const auto& image : InstalledImages(g_inventory[i]))
            Sample(text, "telvar_nic_firmware_info",
                   AdapterLabels(i) + ",component=\"" + image.first + "\",version=\"" + image.second + "\"", 1);
    }
    // What a silent upgrade would flash now, found as the upgrade finds it:
    // a series per pending component, so that drift from the images on the
    // server shows (and, with an alert's hold time, how long it has lasted).
    Family(text, "telvar_nic_update_pending", "gauge",
           "Image that a silent upgrade (telvarnicfwupg -s) would flash now, by component, with the installed "
           "and available versions; always 1.");
    for (uint32_t i : adapters) {
        if (!(g_inventory[i].flags & INV_BOOTCODE)) continue;
        for (const PendingUpdate& update : PendingUpdates(PlanUpgrade(g_adapters[i], g_inventory[i]), g_inventory[i]))
            Sample(text, "telvar_nic_update_pending",
                   AdapterLabels(i) + ",component=\"" + update.component + "\",installed=\"" +
                       LabelValue(update.installed) + "\",available=\"" + LabelValue(update.available) + "\"",
                   1);
    }
    HistoryMetrics(text, tail);
    return text;
}

int WriteMetrics(const ToolRequest& request, FILE* out, const std::string& text, HeldOutput* tail) {
    if (!request.textfile.empty()) return WriteTextfile(request.textfile, text, tail);
    std::fputs(text.c_str(), out);
    tail->Drain([out](const char* data, size_t size) { return std::fwrite(data, 1, size, out) == size; });
    return TOOL_OK;
}
