#include "upgrade/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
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
#include <map>
#include <memory>
#include <string>

#include "console/format.h"
#include "console/output.h"
#include "console/json_writer.h"
#include "run/descriptor.h"
#include "run/exit_codes.h"
#include "run/paths.h"
#include "run/run_lock.h"
#include "run/sha256.h"
#include "run/state.h"
#include "run/whole_file.h"
#include "upgrade/run_command.h"

namespace {

// The name the system log knows the utility by (journalctl -t).
constexpr char SYSLOG_IDENT[] = "telvarnicfwupg";
constexpr char MODE_UPGRADE[] = "upgrade";
constexpr char MODE_RESTORE[] = "restore";
// Debian's convention for logs: the group adm may read them.
constexpr mode_t HISTORY_MODE = 0640;
constexpr char HISTORY_GROUP[] = "adm";

std::string g_commandLine;
std::string g_runId;  // empty until the run's start is recorded
std::string g_interrupted;  // the text naming the run before, when it was interrupted
// The flasher runs of the whole history so far, for the first record of a
// new file; known only when the run's start read every file of the history.
FlashCounts g_flashes;
bool g_flashesKnown = false;

unsigned long U(long value) { return static_cast<unsigned long>(value); }

const char* RunMode() { return OptionGiven<RUN_RESTORE>() ? MODE_RESTORE : MODE_UPGRADE; }

// The group the history belongs to; -1 (left as it is) where the system
// has no such group.
gid_t HistoryGroup() {
    struct group entry;
    struct group* found = nullptr;
    char buffer[4096];
    if (getgrnam_r(HISTORY_GROUP, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return static_cast<gid_t>(-1);
    return found->gr_gid;
}

// Appends the record as one line with one write(2) on an O_APPEND
// descriptor and waits for it to reach the disk. A write that falls short
// (a full disk) is cut off again, so that the file never holds half a
// record for the next line to run on from. Only regular files are written:
// a link or a device put in the history's place is refused. The first
// record of a file carries the flasher runs before it.
bool AppendRecord(const char* path, HistoryRecord record) {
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
    // open() keeps the mode of a file that exists already, and a new file
    // takes the process's group and umask.
    const gid_t group = HistoryGroup();
    if (group != static_cast<gid_t>(-1) && st.st_gid != group && fchown(fd.Get(), static_cast<uid_t>(-1), group) != 0)
        Trace("RecordHistory() fchown() %s failed %lu\r\n", path, U(errno));
    if ((st.st_mode & 07777) != HISTORY_MODE) (void)fchmod(fd.Get(), HISTORY_MODE);
    if (st.st_size == 0 && g_flashesKnown) record.flashes_before = FlashCountsText(g_flashes);
    const std::string line = HistoryLine(record);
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
    // A flash written is a flash the next file's first record counts.
    record.flashes_before.clear();
    CountFlashes(&g_flashes, record);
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

namespace {

// The place of `component` in FLASH_COMPONENTS; FLASH_COMPONENTS.size() for none.
size_t FlashComponentIndex(const std::string& component) {
    for (size_t i = 0; i < FLASH_COMPONENTS.size(); i++) {
        if (component == FLASH_COMPONENTS[i]) return i;
    }
    return FLASH_COMPONENTS.size();
}

// The longest count FlashCountsText's form takes: far beyond any history,
// far below an overflow.
constexpr size_t COUNT_DIGITS_MAX = 15;

// A count of at most COUNT_DIGITS_MAX digits at `at`, without sign or
// leading zero.
bool TakeCount(const std::string& text, size_t* at, unsigned long long* value) {
    const size_t first = *at;
    *value = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && *at - first < COUNT_DIGITS_MAX)
        *value = *value * 10 + static_cast<unsigned long long>(text[(*at)++] - '0');
    const bool digits = *at > first && (*at - first == 1 || text[first] != '0');
    return digits && (*at == text.size() || text[*at] < '0' || text[*at] > '9');
}

}  // namespace

std::string FlashCountsText(const FlashCounts& counts) {
    std::string text;
    for (size_t i = 0; i < FLASH_COMPONENTS.size(); i++) {
        if (counts.succeeded[i] == 0 && counts.failed[i] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::string(FLASH_COMPONENTS[i]) + " " + std::to_string(counts.succeeded[i]) + " " +
                std::to_string(counts.failed[i]);
    }
    return text;
}

bool ParseFlashCounts(const std::string& text, FlashCounts* counts) {
    FlashCounts read;
    std::array<bool, FLASH_COMPONENTS.size()> seen = {};
    size_t at = 0;
    while (at < text.size()) {
        if (at > 0) {
            if (text.compare(at, 2, ", ") != 0) return false;
            at += 2;
        }
        const size_t space = text.find(' ', at);
        if (space == std::string::npos) return false;
        const size_t component = FlashComponentIndex(text.substr(at, space - at));
        if (component == FLASH_COMPONENTS.size() || seen[component]) return false;
        seen[component] = true;
        at = space + 1;
        if (!TakeCount(text, &at, &read.succeeded[component]) || text.compare(at, 1, " ") != 0) return false;
        at++;
        if (!TakeCount(text, &at, &read.failed[component])) return false;
    }
    *counts = read;
    return true;
}

bool IsFlashCountsText(const std::string& value) {
    FlashCounts counts;
    return ParseFlashCounts(value, &counts);
}

void CountFlashes(FlashCounts* counts, const HistoryRecord& record) {
    FlashCounts before;
    if (!record.flashes_before.empty() && ParseFlashCounts(record.flashes_before, &before)) {
        for (size_t i = 0; i < FLASH_COMPONENTS.size(); i++) {
            counts->succeeded[i] = std::max(counts->succeeded[i], before.succeeded[i]);
            counts->failed[i] = std::max(counts->failed[i], before.failed[i]);
        }
    }
    if (record.event != HISTORY_FLASH) return;
    const size_t component = FlashComponentIndex(record.component);
    if (component == FLASH_COMPONENTS.size()) return;
    (record.status == 0 ? counts->succeeded : counts->failed)[component]++;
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

// Reads the lines of `fd` to its end.
bool ReadLines(int fd, const HistoryVisitor& visit, HistoryTally* tally, int* error) {
    const std::unique_ptr<char[]> chunk(new char[READ_CHUNK]);
    std::string line;
    line.reserve(HISTORY_LINE_MAX);
    bool too_long = false;  // the line so far is longer than the bound: its rest is passed over
    bool pending = false;   // a line has begun
    for (;;) {
        const ssize_t got = read(fd, chunk.get(), READ_CHUNK);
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

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

constexpr char GZIP_SUFFIX[] = ".gz";

// Reads the lines of `fd`, through gzip when `compressed`.
bool ReadOpened(int fd, bool compressed, const HistoryVisitor& visit, HistoryTally* tally, int* error) {
    if (!compressed) return ReadLines(fd, visit, tally, error);
    RunningFilter gzip;
    if (!StartFilter({GZIP_PATH, "-d", "-c"}, fd, &gzip)) {
        *error = ENOEXEC;
        return false;
    }
    const bool read = ReadLines(gzip.output, visit, tally, error);
    const unsigned status = FinishFilter(&gzip);
    if (read && status != 0) {
        *error = EBADMSG;
        return false;
    }
    return read;
}

// Whether the file at `fd` is of a kind a reader takes: regular, or a pipe
// where `pipes`.
bool ReadableKind(int fd, bool pipes) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return S_ISREG(st.st_mode) || (pipes && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}

}  // namespace

bool ReadHistory(const char* path, const HistoryVisitor& visit, HistoryTally* tally, int* error) {
    *tally = HistoryTally();
    *error = 0;
    // Only a regular file, as the writer writes only one: a FIFO put in the
    // history's place must not hold a run (which reads it while it holds the
    // run lock) in open(), nor a link lead it to another file.
    FileDescriptor fd;
    struct stat st;
    int opened = 0;
    if (!OpenRegularFile(path, LastLink::Refuse, &fd, &st, &opened)) {
        if (opened == ENOENT) return true;
        *error = opened == NOT_REGULAR_FILE ? EINVAL : opened;
        return false;
    }
    return ReadOpened(fd.Get(), EndsWith(path, GZIP_SUFFIX), visit, tally, error);
}

bool ReadNamedHistory(const std::string& name, const HistoryVisitor& visit, HistoryTally* tally, int* error) {
    *tally = HistoryTally();
    *error = 0;
    if (name == "-") {
        if (!ReadableKind(STDIN_FILENO, true)) {
            *error = EINVAL;
            return false;
        }
        return ReadLines(STDIN_FILENO, visit, tally, error);
    }
    // A FIFO named on the command line is read as a shell's redirection
    // reads it: open() waits for its writer. Anything else is opened
    // without waiting, and its kind checked before a byte is read.
    struct stat st;
    const bool fifo = stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    FileDescriptor fd(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (fifo ? 0 : O_NONBLOCK)));
    if (fd.Get() < 0) {
        if (errno == ENOENT) return true;
        *error = errno;
        return false;
    }
    if (!ReadableKind(fd.Get(), true)) {
        *error = EINVAL;
        return false;
    }
    const int status_flags = fcntl(fd.Get(), F_GETFL);
    if (status_flags >= 0 && (status_flags & O_NONBLOCK) != 0) (void)fcntl(fd.Get(), F_SETFL, status_flags & ~O_NONBLOCK);
    return ReadOpened(fd.Get(), EndsWith(name, GZIP_SUFFIX) && ReadableKind(fd.Get(), false), visit, tally, error);
}

std::vector<std::string> HistoryFiles(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    // The rotation's number of each file kept, and whether it is there
    // plain, compressed or both.
    std::map<unsigned long, std::pair<bool, bool>> kept;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.compare(0, base.size(), base) != 0) continue;
            std::string number = name.substr(base.size());
            const bool compressed = EndsWith(number, GZIP_SUFFIX);
            if (compressed) number.resize(number.size() - std::strlen(GZIP_SUFFIX));
            // logrotate's numbers: 1, 2, ... without leading zeros.
            if (number.empty() || number.size() > 6 || number[0] == '0' ||
                number.find_first_not_of("0123456789") != std::string::npos)
                continue;
            struct stat st;
            if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            std::pair<bool, bool>& forms = kept[std::stoul(number)];
            (compressed ? forms.second : forms.first) = true;
        }
        closedir(dir);
    }
    std::vector<std::string> files;
    for (auto at = kept.rbegin(); at != kept.rend(); ++at)
        files.push_back(path + "." + std::to_string(at->first) + (at->second.first ? "" : GZIP_SUFFIX));
    files.push_back(path);
    return files;
}

bool ReadRotatedHistory(const std::string& path, const HistoryVisitor& visit,
                        const std::function<void(const std::string& file, const HistoryTally& tally)>& tallied,
                        int* error, std::string* failed) {
    *error = 0;
    failed->clear();
    for (const std::string& file : HistoryFiles(path)) {
        HistoryTally tally;
        const bool read = ReadHistory(file.c_str(), visit, &tally, error);
        tallied(file, tally);
        if (!read) {
            *failed = file;
            return false;
        }
    }
    return true;
}

void FollowRun(RunFollower* follower, const HistoryRecord& record) {
    InterruptedRun& run = follower->run;
    if (follower->open && run.first.run != record.run) {
        follower->open = false;
        if (follower->interrupted) follower->interrupted(run);
    }
    if (record.event == HISTORY_END) {
        // The end of the run followed; an end whose run began in a file the
        // rotation dropped, or after another run, closes nothing.
        follower->open = false;
        run.first = run.last = record;
        return;
    }
    if (!follower->open) {
        run = InterruptedRun{record, record, false, {}};
        follower->open = true;
    }
    run.last = record;
    if (record.event == HISTORY_FLASH_START) {
        run.in_flash = true;
        run.flash = record;
    } else if (record.event == HISTORY_FLASH) {
        run.in_flash = false;
    }
}

std::string RunningRun(const RunFollower& follower) {
    if (!follower.open) return std::string();
    // The name is the start time and the process ID: "20261213T200211Z-4711".
    const std::string& run = follower.run.first.run;
    const size_t dash = run.rfind('-');
    if (dash == std::string::npos || dash + 1 >= run.size() || run.size() - dash > 10) return std::string();
    unsigned long pid = 0;
    for (size_t i = dash + 1; i < run.size(); i++) {
        if (run[i] < '0' || run[i] > '9') return std::string();
        pid = pid * 10 + static_cast<unsigned long>(run[i] - '0');
    }
    return RunLockHeldBy(LOCK_FILE, pid) ? run : std::string();
}

void FinishRuns(RunFollower* follower, bool local) {
    if (!follower->open) return;
    if (!local || RunningRun(*follower).empty()) {
        if (follower->interrupted) follower->interrupted(follower->run);
    }
    follower->open = false;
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
    AppendRecord(HISTORY_FILE, record);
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
    AppendRecord(HISTORY_FILE, record);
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
    AppendRecord(HISTORY_FILE, record);
    SystemLog(status == 0 ? LOG_NOTICE : LOG_ERR, FlashLogText(record));
}

int RecordRunEnd(int exit_code) {
    if (g_runId.empty()) return exit_code;
    HistoryRecord record = NewRecord(HISTORY_END);
    record.exit_code = exit_code;
    AppendRecord(HISTORY_FILE, record);
    SystemLog(exit_code == EXIT_WITH_ERRORS ? LOG_ERR : LOG_NOTICE,
              record.mode + " run " + record.run + " ended with exit code " + std::to_string(exit_code));
    g_runId.clear();
    return exit_code;
}
