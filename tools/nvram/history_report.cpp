// telvar-nvram history: the firmware history file as a table or as one JSON
// document, all of it or one adapter's flasher runs, written out as the
// file is read so that a history of any size costs little memory.
#include <cerrno>
#include <cstring>

#include "console/json_writer.h"
#include "tools/nvram/tool.h"
#include "upgrade/history_files.h"
#include "upgrade/history_runs.h"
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

// The table's texts: valid UTF-8 as it is where the locale's character set
// is UTF-8 (a terminal of such a locale shows it), otherwise printable
// ASCII; control bytes, a backslash and bytes of no UTF-8 sequence as \xNN.
bool g_utf8 = false;
std::string Text(const std::string& bytes) { return TerminalText(bytes, g_utf8); }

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
std::string InterruptedRow(const InterruptedRun& run) {
    const HistoryRecord& f = run.flash;
    const std::string what = run.in_flash ? "the flasher run for " + Text(f.component) + " on MAC " + Text(f.mac) +
                                                " with " + Text(f.image) + " had started, backup " +
                                                (f.backup.empty() ? std::string("none") : Text(f.backup))
                                          : std::string("no flasher run was in progress");
    // As TABLE_ROW pads its columns: a longer text is kept whole.
    const auto column = [](std::string text, size_t width) {
        if (text.size() < width) text.append(width - text.size(), ' ');
        return text;
    };
    const std::string start = column(Text(run.last.time), 20) + "  " + column(Text(run.first.mode), 7) + "  ";
    return start + "run " + Text(run.first.run) + " interrupted: " + what + "\n";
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

// The name a message gives the history read.
std::string HistoryName(const std::string& file) { return file == "-" ? "standard input" : PrintableText(file); }

}  // namespace

bool ReadHistoryOf(const std::string& named, const HistoryVisitor& visit, int* error, std::string* failed) {
    const auto warn_of = [](const std::string& file, const HistoryTally& tally) {
        const std::string name = HistoryName(file);
        const auto warn = [&name](size_t count, const char* what) {
            if (count > 0)
                ToolFail(TOOL_OK, "warning: %lu line%s of %s %s %s and passed over", static_cast<unsigned long>(count),
                         count == 1 ? "" : "s", name.c_str(), count == 1 ? "is" : "are", what);
        };
        warn(tally.unreadable, "not a record");
        const std::string too_long = "longer than " + std::to_string(HISTORY_LINE_MAX) + " bytes";
        warn(tally.too_long, too_long.c_str());
        warn(tally.unknown_kind, "a record of a kind this version does not know");
    };
    if (named.empty()) {
        std::string file;
        const bool read = ReadRotatedHistory(HISTORY_FILE, visit, warn_of, error, &file);
        *failed = HistoryName(file);
        return read;
    }
    HistoryTally tally;
    const bool read = ReadNamedHistory(named, visit, &tally, error);
    warn_of(named, tally);
    *failed = HistoryName(named);
    return read;
}

int RunHistory(const ToolRequest& request, FILE* out) {
    g_utf8 = out == nullptr && LocaleIsUtf8();
    // One adapter's history is its flasher runs; the runs' starts and ends
    // name no adapter.
    const auto shown = [&request](const HistoryRecord& record) {
        return request.mac.empty() || ((record.event == HISTORY_FLASH || record.event == HISTORY_FLASH_START) &&
                                       record.mac == request.mac);
    };
    // The interrupted runs are known as the records go by (a run is cut
    // short when the next one begins) and shown after the records (in one
    // adapter's history, those cut inside a flasher run of that adapter):
    // held back until then, out of memory when there are many.
    HeldOutput held;
    bool held_whole = true;
    JsonWriter json;
    // The JSON document's tail, the interrupted runs, written by a writer of
    // its own that stands where the records' array ends: its text from
    // there on is the tail.
    JsonWriter tail;
    RunFollower follower;
    follower.interrupted = [&](const InterruptedRun& run) {
        if (!request.mac.empty() && (!run.in_flash || run.flash.mac != request.mac)) return;
        if (out == nullptr) {
            held_whole = held_whole && held.Add(InterruptedRow(run));
        } else {
            JsonInterrupted(tail, run);
            if (tail.Size() >= JSON_PIECE) held_whole = held_whole && held.Add(tail.Take());
        }
    };
    bool headed = false;  // the table's heading comes once the file has proved readable
    HistoryVisitor visit;
    if (out != nullptr) {
        json.BeginObject();
        json.Key("records").BeginArray();
        tail.BeginObject();
        tail.Key("records").BeginArray().EndArray();
        (void)tail.Take();
        tail.Key("interrupted").BeginArray();
        visit = [&](const HistoryRecord& record) {
            FollowRun(&follower, record);
            if (!shown(record)) return;
            JsonRecord(json, record);
            if (json.Size() >= JSON_PIECE) std::fputs(json.Take().c_str(), out);
        };
    } else {
        visit = [&](const HistoryRecord& record) {
            FollowRun(&follower, record);
            // The table shows each flasher run once, by its outcome; a start
            // without an outcome shows as the interrupted run's row.
            if (!shown(record) || record.event == HISTORY_FLASH_START) return;
            Heading(&headed);
            TableRow(record);
        };
    }
    int error = 0;
    std::string failed;
    if (!ReadHistoryOf(request.history_file, visit, &error, &failed)) {
        // Debian's convention: the history is root's and the group adm's.
        const bool denied = request.history_file.empty() && (error == EACCES || error == EPERM);
        return ToolFail(TOOL_FAILED, "%s cannot be read: %s%s", failed.c_str(), std::strerror(error),
                        denied ? " (the firmware history is readable by root and the group adm)" : "");
    }
    FinishRuns(&follower, request.history_file.empty());
    if (out == nullptr) {
        Heading(&headed);
    } else {
        json.EndArray();
        std::fputs(json.Take().c_str(), out);
        tail.EndArray();
        tail.EndObject();
        // Take() leaves out the line end that closes a whole document.
        held_whole = held_whole && held.Add(tail.Take() + "\n");
    }
    if (!held_whole)
        return ToolFail(TOOL_FAILED, "cannot hold back the interrupted runs in a temporary file: %s",
                        std::strerror(held.Error()));
    FILE* const stream = out != nullptr ? out : stdout;
    held.Drain([stream](const char* data, size_t size) { return std::fwrite(data, 1, size, stream) == size; });
    return TOOL_OK;
}
