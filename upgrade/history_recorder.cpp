#include "upgrade/history_recorder.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "console/format.h"
#include "console/output.h"
#include "run/exit_codes.h"
#include "run/paths.h"
#include "run/sha256.h"
#include "run/state.h"
#include "upgrade/history_files.h"
#include "upgrade/history_runs.h"

namespace {

// The name the system log knows the utility by (journalctl -t).
constexpr char SYSLOG_IDENT[] = "telvarnicfwupg";

std::string g_commandLine;
std::string g_runId;  // empty until the run's start is recorded
std::string g_interrupted;  // the text naming the run before, when it was interrupted
// The flasher runs of the whole history so far, for the first record of a
// new file; known only when the run's start read every file of the history.
FlashCounts g_flashes;
bool g_flashesKnown = false;

unsigned long U(long value) { return static_cast<unsigned long>(value); }

const char* RunMode() { return OptionGiven<RUN_RESTORE>() ? HISTORY_MODE_RESTORE : HISTORY_MODE_UPGRADE; }

void SystemLog(int priority, const std::string& text) {
    static bool opened = false;
    if (!opened) {
        openlog(SYSLOG_IDENT, LOG_PID, LOG_USER);
        opened = true;
    }
    syslog(priority, "%s", text.c_str());
}

HistoryRecord NewRecord(const char* event) {
    HistoryRecord record;
    record.time = UtcText(time(nullptr), UTC_RFC3339);
    record.run = g_runId;
    record.event = event;
    record.mode = RunMode();
    return record;
}

// The text of the history's record as the system log carries it.
std::string FlashLogText(const HistoryRecord& r) {
    return r.mode + " of " + r.component + " on MAC " + r.mac + " (" + (r.installed.empty() ? "?" : r.installed) +
           " to " + (r.image_version.empty() ? "?" : r.image_version) + ") from " + r.image + (r.forced ? ", forced" : "") +
           (r.status == 0 ? ": done" : ": failed, flasher status " + std::to_string(r.status)) + ", run " + r.run;
}

// Appends the record to the history; a record that opens a file carries
// the flasher runs before it, when the run's start could count them.
void Append(const HistoryRecord& record) {
    if (!AppendHistoryRecord(HISTORY_FILE, record, g_flashesKnown ? FlashCountsText(g_flashes) : std::string()))
        return;
    // A flash written is a flash the next file's first record counts.
    CountFlashes(&g_flashes, record);
}

}  // namespace

void NoteCommandLine(int argc, char** argv, const char* program) {
    g_commandLine = program != nullptr ? program : SYSLOG_IDENT;
    for (int i = 1; i < argc; i++) g_commandLine += std::string(" ") + argv[i];
}

void RecordRunStart() {
    // This run holds the run lock: a run before it without an end was cut
    // short. Only the last run is named, so that each interruption is
    // reported by the one run that came next. The same read counts the
    // flasher runs, which a new file's first record carries.
    RunFollower follower;
    g_flashes = FlashCounts();
    int error = 0;
    std::string failed;
    g_flashesKnown = ReadRotatedHistory(
        HISTORY_FILE,
        [&follower](const HistoryRecord& r) {
            FollowRun(&follower, r);
            CountFlashes(&g_flashes, r);
        },
        [](const std::string&, const HistoryTally&) {}, &error, &failed);
    g_interrupted = follower.open
                        ? InterruptedRunText(follower.run) + ". " + InterruptedRunWayBack(follower.run)
                        : std::string();
    if (!g_flashesKnown) Trace("RecordRunStart() %s cannot be read %lu\r\n", failed.c_str(), U(error));
    g_runId = UtcText(time(nullptr), "%Y%m%dT%H%M%SZ") + "-" + std::to_string(static_cast<long>(getpid()));
    HistoryRecord record = NewRecord(HISTORY_START);
    record.command_line = g_commandLine;
    Append(record);
}

void ReportInterruptedRun() {
    if (g_interrupted.empty()) return;
    // An operator at the console learns the way back at once; a silent or
    // assume-defaults run's console output stays as it is.
    if (OptionGiven<RUN_SILENT | RUN_ASSUME_DEFAULTS>())
        log_write("%s\n", g_interrupted.c_str());
    else
        Output("%s\n", g_interrupted.c_str());
    SystemLog(LOG_WARNING, g_interrupted);
    g_interrupted.clear();
}

void RecordFlashStart(const char* mac, const char* component, const char* image, const std::string& backup) {
    HistoryRecord record = NewRecord(HISTORY_FLASH_START);
    record.mac = mac;
    record.component = component;
    record.image = image;
    record.backup = backup;
    Append(record);
}

void RecordFlash(const char* mac, const char* component, const std::string& installed,
                 const std::string& image_version, const char* image, const std::string& backup, bool forced,
                 unsigned status, const HistoryRecord* restore) {
    HistoryRecord record = NewRecord(HISTORY_FLASH);
    if (restore != nullptr) {
        record.image_saved = restore->image_saved;
        record.image_holds = restore->image_holds;
        record.changes = restore->changes;
    }
    record.mac = mac;
    record.component = component;
    record.installed = installed;
    record.image_version = image_version;
    record.image = image;
    record.sha256 = Sha256OfFile(image);
    record.backup = backup;
    record.forced = forced;
    record.status = static_cast<int>(status);
    Append(record);
    SystemLog(status == 0 ? LOG_NOTICE : LOG_ERR, FlashLogText(record));
}

int RecordRunEnd(int exit_code) {
    if (g_runId.empty()) return exit_code;
    HistoryRecord record = NewRecord(HISTORY_END);
    record.exit_code = exit_code;
    Append(record);
    SystemLog(exit_code == EXIT_WITH_ERRORS ? LOG_ERR : LOG_NOTICE,
              record.mode + " run " + record.run + " ended with exit code " + std::to_string(exit_code));
    g_runId.clear();
    return exit_code;
}
