// telvar-nvram history: the firmware history file as a table or as one JSON
// document, all of it or one adapter's flasher runs.
#include <cstring>

#include "console/json_writer.h"
#include "nvramlib/tool/tool.h"
#include "upgrade/history.h"
#include "run/paths.h"

namespace {

const char TABLE_ROW[] = "%-20s  %-7s  %-12s  %-9s  %-10s  %-10s  %6s  %s\n";

// The members of a record in the order the history file has them.
void JsonRecord(JsonWriter& json, const HistoryRecord& r) {
    json.BeginObject();
    json.Key("time").String(r.time);
    json.Key("run").String(r.run);
    json.Key("event").String(r.event);
    json.Key("mode").String(r.mode);
    if (r.event == HISTORY_START) {
        json.Key("command_line").String(r.command_line);
    } else if (r.event == HISTORY_FLASH) {
        json.Key("mac").String(r.mac);
        json.Key("component").String(r.component);
        json.Key("installed").String(r.installed);
        json.Key("image_version").String(r.image_version);
        json.Key("image").String(r.image);
        json.Key("sha256").String(r.sha256);
        json.Key("backup").String(r.backup);
        json.Key("forced").Bool(r.forced);
        json.Key("status").Number(static_cast<uint64_t>(r.status < 0 ? 0 : r.status));
        // A restore's: what the backup was and what the restore changed.
        if (!r.image_saved.empty()) json.Key("image_saved").String(r.image_saved);
        if (!r.image_holds.empty()) json.Key("image_holds").String(r.image_holds);
        if (!r.changes.empty()) json.Key("changes").String(r.changes);
    } else if (r.event == HISTORY_END) {
        json.Key("exit_code").Number(static_cast<uint64_t>(r.exit_code < 0 ? 0 : r.exit_code));
    }
    json.EndObject();
}

std::string Text(const std::string& bytes) { return PrintableText(bytes); }

void TableRow(const HistoryRecord& r) {
    const std::string time = Text(r.time), mode = Text(r.mode);
    if (r.event == HISTORY_FLASH) {
        std::printf(TABLE_ROW, time.c_str(), mode.c_str(), Text(r.mac).c_str(), Text(r.component).c_str(),
                    Text(r.installed.empty() ? "?" : r.installed).c_str(),
                    Text(r.image_version.empty() ? "?" : r.image_version).c_str(), std::to_string(r.status).c_str(),
                    (Text(r.image) + (r.forced ? " (forced)" : "")).c_str());
        // A restore's backup and what it changed, on a line of their own.
        if (!r.changes.empty())
            std::printf("%-20s  %-7s  %s\n", "", "",
                        Text("saved " + (r.image_saved.empty() ? std::string("?") : r.image_saved) + ", holds " +
                             r.image_holds + "; " + r.changes)
                            .c_str());
    } else if (r.event == HISTORY_START) {
        std::printf("%-20s  %-7s  run %s started: %s\n", time.c_str(), mode.c_str(), Text(r.run).c_str(),
                    Text(r.command_line).c_str());
    } else if (r.event == HISTORY_END) {
        std::printf("%-20s  %-7s  run %s ended: exit code %d\n", time.c_str(), mode.c_str(), Text(r.run).c_str(),
                    r.exit_code);
    }
}

}  // namespace

int RunHistory(const ToolRequest& request, FILE* out) {
    std::vector<HistoryRecord> records;
    size_t skipped = 0;
    int error = 0;
    if (!ReadHistory(&records, &skipped, &error))
        return ToolFail(TOOL_FAILED, "%s cannot be read: %s", HISTORY_FILE, std::strerror(error));
    if (skipped > 0)
        ToolFail(TOOL_OK, "warning: %lu line%s of %s %s not a record and passed over",
                 static_cast<unsigned long>(skipped), skipped == 1 ? "" : "s", HISTORY_FILE,
                 skipped == 1 ? "is" : "are");

    // One adapter's history is its flasher runs; the runs' starts and ends
    // name no adapter.
    std::vector<const HistoryRecord*> shown;
    for (const HistoryRecord& record : records) {
        if (request.mac.empty() || (record.event == HISTORY_FLASH && record.mac == request.mac))
            shown.push_back(&record);
    }
    if (out != nullptr) {
        JsonWriter json;
        json.BeginObject();
        json.Key("records").BeginArray();
        for (const HistoryRecord* record : shown) JsonRecord(json, *record);
        json.EndArray();
        json.EndObject();
        std::fputs(json.Text().c_str(), out);
        return TOOL_OK;
    }
    std::printf(TABLE_ROW, "TIME", "MODE", "MAC", "COMPONENT", "INSTALLED", "IMAGE", "STATUS", "IMAGE FILE");
    for (const HistoryRecord* record : shown) TableRow(*record);
    return TOOL_OK;
}
