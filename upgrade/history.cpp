#include "upgrade/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "console/output.h"
#include "console/json_writer.h"
#include "run/descriptor.h"
#include "run/exit_codes.h"
#include "run/paths.h"
#include "run/run_lock.h"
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
std::string g_interrupted;  // the text naming the run before, when it was interrupted

unsigned long U(long value) { return static_cast<unsigned long>(value); }

const char* RunMode() { return OptionGiven<RUN_RESTORE>() ? MODE_RESTORE : MODE_UPGRADE; }

std::string UtcText(const char* format) {
    const time_t now = time(nullptr);
    struct tm utc;
    char text[32] = {};
    if (gmtime_r(&now, &utc) == nullptr || strftime(text, sizeof text, format, &utc) == 0) return std::string();
    return text;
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
        // A part of the line would spoil the next record: take it back off.
        if (written > 0 && ftruncate(fd.Get(), st.st_size) != 0)
            Trace("RecordHistory() ftruncate() %s failed %lu\r\n", path, U(errno));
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

// The read buffer of ReadHistory: large enough that a sparse or zero-filled
// stretch of gigabytes costs few reads, small against the machine.
constexpr size_t READ_CHUNK = 1024 * 1024;

// A cursor over one line of text.
struct Scanner {
    const std::string& text;
    size_t at = 0;

    void SkipSpace() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) at++;
    }
    bool Take(char c) {
        SkipSpace();
        if (at >= text.size() || text[at] != c) return false;
        at++;
        return true;
    }
};

// One member's value as the line has it.
struct Value {
    HistoryType type = HistoryType::Text;
    std::string text;
    bool flag = false;
    int number = 0;
};

// A string, true or false, or a whole number that fits an int.
bool ReadValue(Scanner& s, Value* value) {
    s.SkipSpace();
    if (s.at < s.text.size() && s.text[s.at] == '"') {
        value->type = HistoryType::Text;
        return JsonUnquote(s.text, &s.at, &value->text);
    }
    for (const char* word : {"true", "false"}) {
        const std::string text = word;
        if (s.text.compare(s.at, text.size(), text) == 0) {
            s.at += text.size();
            value->type = HistoryType::Flag;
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
    value->type = HistoryType::Number;
    value->number = static_cast<int>(negative ? -number : number);
    return true;
}

// Keeps a value of a member the tables know in its field; false when its
// type or text is not the member's.
bool Store(HistoryRecord* r, const HistoryMember& member, const Value& value) {
    if (value.type != member.type) return false;
    switch (member.type) {
        case HistoryType::Text:
            if (member.allowed != nullptr && !member.allowed(value.text)) return false;
            r->*member.text = value.text;
            return true;
        case HistoryType::Flag: r->*member.flag = value.flag; return true;
        case HistoryType::Number: r->*member.number = value.number; return true;
    }
    return false;
}

size_t MemberIndex(const HistoryMember* member) { return static_cast<size_t>(member - HISTORY_MEMBERS); }

}  // namespace

bool IsFlashComponent(const std::string& value) {
    for (const char* component : FLASH_COMPONENTS) {
        if (value == component) return true;
    }
    return false;
}

const HistoryKind* FindHistoryKind(const std::string& event) {
    for (const HistoryKind& kind : HISTORY_KINDS) {
        if (event == kind.event) return &kind;
    }
    return nullptr;
}

const HistoryMember* FindHistoryMember(const std::string& key) {
    for (const HistoryMember& member : HISTORY_MEMBERS) {
        if (key == member.key) return &member;
    }
    return nullptr;
}

std::vector<const HistoryMember*> HistoryMembersOf(const HistoryKind& kind) {
    std::vector<const HistoryMember*> members;
    for (size_t i = 0; i < HISTORY_COMMON_MEMBERS; i++) members.push_back(&HISTORY_MEMBERS[i]);
    for (const char* key : kind.members) {
        if (key == nullptr) break;
        members.push_back(FindHistoryMember(key));
    }
    return members;
}

bool HistoryMemberWritten(const HistoryMember& member, const HistoryRecord& record) {
    return !member.optional || member.type != HistoryType::Text || !(record.*member.text).empty();
}

std::string HistoryLine(const HistoryRecord& r) {
    std::vector<const HistoryMember*> members;
    const HistoryKind* kind = FindHistoryKind(r.event);
    if (kind != nullptr) {
        members = HistoryMembersOf(*kind);
    } else {
        for (size_t i = 0; i < HISTORY_COMMON_MEMBERS; i++) members.push_back(&HISTORY_MEMBERS[i]);
    }
    std::string line = "{";
    for (const HistoryMember* member : members) {
        if (!HistoryMemberWritten(*member, r)) continue;
        if (line.size() > 1) line += ",";
        line += JsonQuote(member->key) + ":";
        switch (member->type) {
            case HistoryType::Text: line += JsonQuote(r.*member->text); break;
            case HistoryType::Flag: line += r.*member->flag ? "true" : "false"; break;
            case HistoryType::Number: line += std::to_string(r.*member->number); break;
        }
    }
    return line + "}\n";
}

HistoryLineVerdict ParseHistoryLine(const std::string& line, HistoryRecord* record) {
    HistoryRecord r;
    std::array<bool, std::size(HISTORY_MEMBERS)> present = {};
    Scanner s{line};
    if (!s.Take('{')) return HistoryLineVerdict::Unreadable;
    if (!s.Take('}')) {
        do {
            std::string key;
            Value value;
            s.SkipSpace();
            if (!JsonUnquote(line, &s.at, &key) || !s.Take(':') || !ReadValue(s, &value))
                return HistoryLineVerdict::Unreadable;
            const HistoryMember* member = FindHistoryMember(key);
            if (member == nullptr) continue;  // a member of a later version
            // A member twice could make the reader believe either value.
            if (present[MemberIndex(member)] || !Store(&r, *member, value)) return HistoryLineVerdict::Unreadable;
            present[MemberIndex(member)] = true;
        } while (s.Take(','));
        if (!s.Take('}')) return HistoryLineVerdict::Unreadable;
    }
    s.SkipSpace();
    if (s.at != line.size() || r.time.empty() || r.run.empty() || r.event.empty())
        return HistoryLineVerdict::Unreadable;
    for (size_t i = 0; i < HISTORY_COMMON_MEMBERS; i++) {
        if (!present[i]) return HistoryLineVerdict::Unreadable;
    }
    const HistoryKind* kind = FindHistoryKind(r.event);
    if (kind == nullptr) return HistoryLineVerdict::UnknownKind;
    for (const HistoryMember* member : HistoryMembersOf(*kind)) {
        if (!member->optional && !present[MemberIndex(member)]) return HistoryLineVerdict::Unreadable;
    }
    *record = r;
    return HistoryLineVerdict::Record;
}

namespace {

void TakeLine(const std::string& line, const HistoryVisitor& visit, HistoryTally* tally) {
    HistoryRecord record;
    switch (ParseHistoryLine(line, &record)) {
        case HistoryLineVerdict::Record: visit(record); break;
        case HistoryLineVerdict::Unreadable: tally->unreadable++; break;
        case HistoryLineVerdict::UnknownKind: tally->unknown_kind++; break;
    }
}

}  // namespace

bool ReadHistory(const char* path, const HistoryVisitor& visit, HistoryTally* tally, int* error) {
    *tally = HistoryTally();
    *error = 0;
    FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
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
    const std::unique_ptr<char[]> chunk(new char[READ_CHUNK]);
    std::string line;
    line.reserve(HISTORY_LINE_MAX);
    bool too_long = false;  // the line so far is longer than the bound: its rest is passed over
    bool pending = false;   // a line has begun
    for (;;) {
        const ssize_t got = read(fd.Get(), chunk.get(), READ_CHUNK);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = errno;
            return false;
        }
        if (got == 0) break;
        const char* at = chunk.get();
        const char* const end = at + got;
        while (at < end) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
            const char* piece_end = newline != nullptr ? newline : end;
            const size_t piece = static_cast<size_t>(piece_end - at);
            pending = true;
            if (!too_long && line.size() + piece > HISTORY_LINE_MAX) {
                too_long = true;
                line.clear();
            }
            if (!too_long) line.append(at, piece);
            if (newline == nullptr) break;
            if (too_long) {
                tally->too_long++;
            } else {
                TakeLine(line, visit, tally);
            }
            line.clear();
            too_long = false;
            pending = false;
            at = newline + 1;
        }
    }
    // The last line may lack its line end.
    if (pending) {
        if (too_long) {
            tally->too_long++;
        } else {
            TakeLine(line, visit, tally);
        }
    }
    return true;
}

void FollowRun(UnfinishedRuns* unfinished, const HistoryRecord& record) {
    // A run's records follow its start, the flash of a flasher run its
    // flash_start; a run that ended is forgotten, so that only the runs
    // without an end are held, whatever the history's length.
    std::vector<InterruptedRun>& runs = unfinished->runs;
    unfinished->last_run = record.run;
    auto run = std::find_if(runs.begin(), runs.end(),
                            [&record](const InterruptedRun& r) { return r.first.run == record.run; });
    if (record.event == HISTORY_END) {
        if (run != runs.end()) runs.erase(run);
        return;
    }
    if (run == runs.end()) run = runs.insert(runs.end(), InterruptedRun{record, record, false, {}});
    run->last = record;
    if (record.event == HISTORY_FLASH_START) {
        run->in_flash = true;
        run->flash = record;
    } else if (record.event == HISTORY_FLASH) {
        run->in_flash = false;
    }
}

std::string RunningRun(const UnfinishedRuns& unfinished) {
    if (unfinished.runs.empty() || unfinished.runs.back().first.run != unfinished.last_run) return std::string();
    // The name is the start time and the process ID: "20261213T200211Z-4711".
    const std::string& run = unfinished.last_run;
    const size_t dash = run.rfind('-');
    if (dash == std::string::npos || dash + 1 >= run.size() || run.size() - dash > 10) return std::string();
    unsigned long pid = 0;
    for (size_t i = dash + 1; i < run.size(); i++) {
        if (run[i] < '0' || run[i] > '9') return std::string();
        pid = pid * 10 + static_cast<unsigned long>(run[i] - '0');
    }
    return RunLockHeldBy(LOCK_FILE, pid) ? run : std::string();
}

std::vector<InterruptedRun> InterruptedRuns(const UnfinishedRuns& unfinished, bool local) {
    const std::string running = local ? RunningRun(unfinished) : std::string();
    std::vector<InterruptedRun> interrupted;
    for (const InterruptedRun& run : unfinished.runs) {
        if (running.empty() || run.first.run != running) interrupted.push_back(run);
    }
    return interrupted;
}

std::string InterruptedRunText(const InterruptedRun& run) {
    std::string text =
        "The " + run.first.mode + " run " + run.first.run + ", started " + run.first.time + ", was interrupted: ";
    if (!run.in_flash) return text + "no flasher run was in progress";
    const HistoryRecord& f = run.flash;
    return text + "the flasher run for " + f.component + " on MAC " + f.mac + " with " + f.image +
           " had started and not ended" + (f.backup.empty() ? "" : ", its backup " + f.backup);
}

std::string InterruptedRunWayBack(const InterruptedRun& run) {
    if (run.first.mode == MODE_RESTORE) return "To finish it, run telvarnicfwupg -p again.";
    return "To finish it, run telvarnicfwupg -p and restore for each adapter it changed the backup offered first "
           "(its NVRAM from before that run), then the upgrade again: an upgrade run again alone does not bring "
           "back PXE or IPMI firmware that a boot code image removed.";
}

void NoteCommandLine(int argc, char** argv) {
    g_commandLine = SYSLOG_IDENT;
    for (int i = 1; i < argc; i++) g_commandLine += std::string(" ") + argv[i];
}

void RecordRunStart() {
    // This run holds the run lock: a run before it without an end was cut
    // short. Only the last run is named, so that each interruption is
    // reported by the one run that came next.
    UnfinishedRuns unfinished;
    HistoryTally tally;
    int error = 0;
    g_interrupted.clear();
    if (ReadHistory(HISTORY_FILE, [&unfinished](const HistoryRecord& r) { FollowRun(&unfinished, r); }, &tally,
                    &error) &&
        !unfinished.runs.empty() && unfinished.runs.back().first.run == unfinished.last_run)
        g_interrupted = InterruptedRunText(unfinished.runs.back()) + ". " + InterruptedRunWayBack(unfinished.runs.back());
    g_runId = UtcText("%Y%m%dT%H%M%SZ") + "-" + std::to_string(static_cast<long>(getpid()));
    HistoryRecord record = NewRecord(HISTORY_START);
    record.command_line = g_commandLine;
    AppendLine(HISTORY_FILE, HistoryLine(record));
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
    AppendLine(HISTORY_FILE, HistoryLine(record));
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
