// telvar-nvram history: the firmware history file as a table or as one JSON
// document, all of it or one adapter's flasher runs, written out as the
// file is read so that a history of any size costs little memory.
#include <cstring>

#include "console/json_writer.h"
#include "nvramlib/tool/tool.h"
#include "upgrade/history.h"
#include "run/paths.h"

namespace {

const char TABLE_ROW[] = "%-20s  %-7s  %-12s  %-9s  %-10s  %-10s  %6s  %s\n";

// The JSON document is handed to its stream in pieces of about this size.
constexpr size_t JSON_PIECE = 64 * 1024;

// The members of a record in the order the history file has them.
void JsonRecord(JsonWriter& json, const HistoryRecord& r) {
    json.BeginObject();
    const HistoryKind* kind = FindHistoryKind(r.event);
    if (kind != nullptr) {
        for (const HistoryMember* member : HistoryMembersOf(*kind)) {
            if (!HistoryMemberWritten(*member, r)) continue;
            json.Key(member->key);
            switch (member->type) {
                case HistoryType::Text: json.String(r.*member->text); break;
                case HistoryType::Flag: json.Bool(r.*member->flag); break;
                case HistoryType::Number: json.Integer(r.*member->number); break;
            }
        }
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

// What was going on when a run was cut short: the flasher run that had
// started, or none.
void InterruptedRow(const InterruptedRun& run) {
    const HistoryRecord& f = run.flash;
    const std::string what = run.in_flash ? "the flasher run for " + Text(f.component) + " on MAC " + Text(f.mac) +
                                                " with " + Text(f.image) + " had started, backup " +
                                                (f.backup.empty() ? std::string("none") : Text(f.backup))
                                          : std::string("no flasher run was in progress");
    std::printf("%-20s  %-7s  run %s interrupted: %s\n", Text(run.last.time).c_str(), Text(run.first.mode).c_str(),
                Text(run.first.run).c_str(), what.c_str());
}

void JsonInterrupted(JsonWriter& json, const InterruptedRun& run) {
    json.BeginObject();
    json.Key("run").String(run.first.run);
    json.Key("mode").String(run.first.mode);
    json.Key("first_time").String(run.first.time);
    json.Key("last_time").String(run.last.time);
    json.Key("flash");
    if (run.in_flash) {
        JsonRecord(json, run.flash);
    } else {
        json.Null();
    }
    json.EndObject();
}

void Heading(bool* headed) {
    if (*headed) return;
    std::printf(TABLE_ROW, "TIME", "MODE", "MAC", "COMPONENT", "INSTALLED", "IMAGE", "STATUS", "IMAGE FILE");
    *headed = true;
}

}  // namespace

bool ReadHistoryOf(const std::string& path, const HistoryVisitor& visit, int* error) {
    HistoryTally tally;
    const bool read = ReadHistory(path.c_str(), visit, &tally, error);
    const std::string name = PrintableText(path);
    const auto warn = [&name](size_t count, const char* what) {
        if (count > 0)
            ToolFail(TOOL_OK, "warning: %lu line%s of %s %s %s and passed over", static_cast<unsigned long>(count),
                     count == 1 ? "" : "s", name.c_str(), count == 1 ? "is" : "are", what);
    };
    warn(tally.unreadable, "not a record");
    const std::string too_long = "longer than " + std::to_string(HISTORY_LINE_MAX) + " bytes";
    warn(tally.too_long, too_long.c_str());
    warn(tally.unknown_kind, "a record of a kind this version does not know");
    return read;
}

int RunHistory(const ToolRequest& request, FILE* out) {
    const std::string& path = request.history_file.empty() ? std::string(HISTORY_FILE) : request.history_file;
    // One adapter's history is its flasher runs; the runs' starts and ends
    // name no adapter.
    const auto shown = [&request](const HistoryRecord& record) {
        return request.mac.empty() || ((record.event == HISTORY_FLASH || record.event == HISTORY_FLASH_START) &&
                                       record.mac == request.mac);
    };
    // Runs without an end are followed as the records go by; once the file
    // is read, those cut short are shown after the records (in one
    // adapter's history, those cut inside a flasher run of that adapter).
    UnfinishedRuns unfinished;
    JsonWriter json;
    bool headed = false;  // the table's heading comes once the file has proved readable
    HistoryVisitor visit;
    if (out != nullptr) {
        json.BeginObject();
        json.Key("records").BeginArray();
        visit = [&](const HistoryRecord& record) {
            FollowRun(&unfinished, record);
            if (!shown(record)) return;
            JsonRecord(json, record);
            if (json.Size() >= JSON_PIECE) std::fputs(json.Take().c_str(), out);
        };
    } else {
        visit = [&](const HistoryRecord& record) {
            FollowRun(&unfinished, record);
            // The table shows each flasher run once, by its outcome; a start
            // without an outcome shows as the interrupted run's row.
            if (!shown(record) || record.event == HISTORY_FLASH_START) return;
            Heading(&headed);
            TableRow(record);
        };
    }
    int error = 0;
    if (!ReadHistoryOf(path, visit, &error))
        return ToolFail(TOOL_FAILED, "%s cannot be read: %s", PrintableText(path).c_str(), std::strerror(error));
    std::vector<InterruptedRun> interrupted = InterruptedRuns(unfinished, path == HISTORY_FILE);
    if (!request.mac.empty()) {
        std::erase_if(interrupted,
                      [&request](const InterruptedRun& run) { return !run.in_flash || run.flash.mac != request.mac; });
    }
    if (out == nullptr) {
        Heading(&headed);
        for (const InterruptedRun& run : interrupted) InterruptedRow(run);
    } else {
        json.EndArray();
        json.Key("interrupted").BeginArray();
        for (const InterruptedRun& run : interrupted) JsonInterrupted(json, run);
        json.EndArray();
        json.EndObject();
        std::fputs(json.Text().c_str(), out);
    }
    return TOOL_OK;
}
