#include "upgrade/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "console/output.h"
#include "console/json_writer.h"
#include "run/descriptor.h"
#include "run/exit_codes.h"
#include "run/paths.h"
#include "run/sha256.h"
#include "run/state.h"
#include "run/whole_file.h"

namespace {

// The name the system log knows the utility by (journalctl -t).
constexpr char SYSLOG_IDENT[] = "telvarnicfwupg";
constexpr char MODE_UPGRADE[] = "upgrade";
constexpr char MODE_RESTORE[] = "restore";
constexpr mode_t HISTORY_MODE = 0600;

std::string g_commandLine;
std::string g_runId;  // empty until the run's start is recorded

unsigned long U(long value) { return static_cast<unsigned long>(value); }

const char* RunMode() { return (g_runFlags & RUN_RESTORE) ? MODE_RESTORE : MODE_UPGRADE; }

std::string UtcText(const char* format) {
    const time_t now = time(nullptr);
    struct tm utc;
    char text[32] = {};
    if (gmtime_r(&now, &utc) == nullptr || strftime(text, sizeof text, format, &utc) == 0) return std::string();
    return text;
}

void Member(std::string& line, const char* key, const std::string& value) {
    line += line.size() > 1 ? "," : "";
    line += JsonQuote(key) + ":" + JsonQuote(value);
}

void Member(std::string& line, const char* key, long value) {
    line += ",";
    line += JsonQuote(key) + ":" + std::to_string(value);
}

// Appends one line with one write(2) on an O_APPEND descriptor and waits for
// it to reach the disk. A write that falls short (a full disk) is cut off
// again, so that the file never holds half a record for the next line to
// run on from. Only regular files are written: a link or a device put in
// the history's place is refused.
bool AppendLine(const char* path, const std::string& line) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    int opened = open(path, flags);
    const bool created = opened < 0 && errno == ENOENT &&
                         (opened = open(path, flags | O_CREAT | O_EXCL, HISTORY_MODE)) >= 0;
    FileDescriptor fd(opened);
    if (fd.Get() < 0) {
        Trace("RecordHistory() open() %s failed %lu\r\n", path, U(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Trace("RecordHistory() %s is not a regular file\r\n", path);
        return false;
    }
    // open() keeps the mode of a file that exists already.
    if ((st.st_mode & 07777) != HISTORY_MODE) (void)fchmod(fd.Get(), HISTORY_MODE);
    ssize_t written;
    do {
        written = write(fd.Get(), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(line.size())) {
        const int error = written < 0 ? errno : ENOSPC;
        if (written > 0) (void)ftruncate(fd.Get(), st.st_size);
        Trace("RecordHistory() write() %s failed %lu\r\n", path, U(error));
        return false;
    }
    if (fsync(fd.Get()) != 0) {
        Trace("RecordHistory() fsync() %s failed %lu\r\n", path, U(errno));
        return false;
    }
    if (created) SyncDirectoryOf(path);
    return true;
}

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
    record.time = UtcText("%Y-%m-%dT%H:%M:%SZ");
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

// --- reading -------------------------------------------------------------

// A cursor over one line of text.
struct Scanner {
    const std::string& text;
    size_t at = 0;

    void SkipSpace() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) at++;
    }
    bool Take(char c) {
        SkipSpace();
        if (at >= text.size() || text[at] != c) return false;
        at++;
        return true;
    }
};

bool ReadString(Scanner& s, std::string* out) {
    s.SkipSpace();
    return JsonUnquote(s.text, &s.at, out);
}

// A whole number that fits an int, or true or false.
struct ScalarValue {
    bool is_bool = false;
    bool flag = false;
    long number = 0;
};

bool ReadScalar(Scanner& s, ScalarValue* value) {
    s.SkipSpace();
    for (const char* word : {"true", "false"}) {
        const std::string text = word;
        if (s.text.compare(s.at, text.size(), text) == 0) {
            s.at += text.size();
            value->is_bool = true;
            value->flag = text == "true";
            return true;
        }
    }
    const bool negative = s.at < s.text.size() && s.text[s.at] == '-';
    if (negative) s.at++;
    const size_t first = s.at;
    long number = 0;
    while (s.at < s.text.size() && s.text[s.at] >= '0' && s.text[s.at] <= '9') {
        number = number * 10 + (s.text[s.at++] - '0');
        if (number > INT_MAX) return false;
    }
    if (s.at == first) return false;
    value->number = negative ? -number : number;
    return true;
}

void StoreString(HistoryRecord* r, const std::string& key, const std::string& value) {
    std::string HistoryRecord::*const fields[] = {
        &HistoryRecord::time, &HistoryRecord::run, &HistoryRecord::event, &HistoryRecord::mode,
        &HistoryRecord::command_line, &HistoryRecord::mac, &HistoryRecord::component, &HistoryRecord::installed,
        &HistoryRecord::image_version, &HistoryRecord::image, &HistoryRecord::sha256, &HistoryRecord::backup,
        &HistoryRecord::image_saved, &HistoryRecord::image_holds, &HistoryRecord::changes};
    const char* const names[] = {"time", "run", "event", "mode", "command_line", "mac", "component",
                                 "installed", "image_version", "image", "sha256", "backup",
                                 "image_saved", "image_holds", "changes"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        if (key == names[i]) r->*fields[i] = value;
    }
}

void StoreScalar(HistoryRecord* r, const std::string& key, const ScalarValue& value) {
    if (key == "forced" && value.is_bool) r->forced = value.flag;
    if (key == "status" && !value.is_bool) r->status = static_cast<int>(value.number);
    if (key == "exit_code" && !value.is_bool) r->exit_code = static_cast<int>(value.number);
}

}  // namespace

std::string HistoryLine(const HistoryRecord& r) {
    std::string line = "{";
    Member(line, "time", r.time);
    Member(line, "run", r.run);
    Member(line, "event", r.event);
    Member(line, "mode", r.mode);
    if (r.event == HISTORY_START) {
        Member(line, "command_line", r.command_line);
    } else if (r.event == HISTORY_FLASH) {
        Member(line, "mac", r.mac);
        Member(line, "component", r.component);
        Member(line, "installed", r.installed);
        Member(line, "image_version", r.image_version);
        Member(line, "image", r.image);
        Member(line, "sha256", r.sha256);
        Member(line, "backup", r.backup);
        line += std::string(",") + JsonQuote("forced") + ":" + (r.forced ? "true" : "false");
        Member(line, "status", r.status);
        if (!r.image_saved.empty()) Member(line, "image_saved", r.image_saved);
        if (!r.image_holds.empty()) Member(line, "image_holds", r.image_holds);
        if (!r.changes.empty()) Member(line, "changes", r.changes);
    } else if (r.event == HISTORY_END) {
        Member(line, "exit_code", r.exit_code);
    }
    return line + "}\n";
}

bool ParseHistoryLine(const std::string& line, HistoryRecord* record) {
    HistoryRecord r;
    Scanner s{line};
    if (!s.Take('{')) return false;
    if (!s.Take('}')) {
        do {
            std::string key;
            if (!ReadString(s, &key) || !s.Take(':')) return false;
            s.SkipSpace();
            if (s.at < line.size() && line[s.at] == '"') {
                std::string value;
                if (!ReadString(s, &value)) return false;
                StoreString(&r, key, value);
            } else {
                ScalarValue value;
                if (!ReadScalar(s, &value)) return false;
                StoreScalar(&r, key, value);
            }
        } while (s.Take(','));
        if (!s.Take('}')) return false;
    }
    s.SkipSpace();
    if (s.at != line.size() || r.time.empty() || r.run.empty() || r.event.empty()) return false;
    *record = r;
    return true;
}

bool ReadHistory(std::vector<HistoryRecord>* records, size_t* skipped, int* error) {
    records->clear();
    *skipped = 0;
    *error = 0;
    FileDescriptor fd(open(HISTORY_FILE, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0) {
        if (errno == ENOENT) return true;
        *error = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = EINVAL;
        return false;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd.Get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = errno;
            return false;
        }
        if (got == 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        HistoryRecord record;
        if (ParseHistoryLine(text.substr(start, end - start), &record)) {
            records->push_back(record);
        } else {
            (*skipped)++;
        }
        start = end + 1;
    }
    return true;
}

void NoteCommandLine(int argc, char** argv) {
    g_commandLine = SYSLOG_IDENT;
    for (int i = 1; i < argc; i++) g_commandLine += std::string(" ") + argv[i];
}

void RecordRunStart() {
    g_runId = UtcText("%Y%m%dT%H%M%SZ") + "-" + std::to_string(static_cast<long>(getpid()));
    HistoryRecord record = NewRecord(HISTORY_START);
    record.command_line = g_commandLine;
    AppendLine(HISTORY_FILE, HistoryLine(record));
}

void RecordFlash(const char* component, const std::string& installed, const std::string& image_version,
                 const char* image, const std::string& backup, bool forced, unsigned status,
                 const HistoryRecord* restore) {
    HistoryRecord record = NewRecord(HISTORY_FLASH);
    if (restore != nullptr) {
        record.image_saved = restore->image_saved;
        record.image_holds = restore->image_holds;
        record.changes = restore->changes;
    }
    record.mac = FieldText(g_inventory[g_currentAdapter].mac);
    record.component = component;
    record.installed = installed;
    record.image_version = image_version;
    record.image = image;
    record.sha256 = Sha256OfFile(image);
    record.backup = backup;
    record.forced = forced;
    record.status = static_cast<int>(status);
    AppendLine(HISTORY_FILE, HistoryLine(record));
    SystemLog(status == 0 ? LOG_NOTICE : LOG_ERR, FlashLogText(record));
}

int RecordRunEnd(int exit_code) {
    if (g_runId.empty()) return exit_code;
    HistoryRecord record = NewRecord(HISTORY_END);
    record.exit_code = exit_code;
    AppendLine(HISTORY_FILE, HistoryLine(record));
    SystemLog(exit_code == EXIT_WITH_ERRORS ? LOG_ERR : LOG_NOTICE,
              record.mode + " run " + record.run + " ended with exit code " + std::to_string(exit_code));
    g_runId.clear();
    return exit_code;
}
