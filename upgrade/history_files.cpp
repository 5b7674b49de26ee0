#include "upgrade/history_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "console/output.h"
#include "run/descriptor.h"
#include "run/paths.h"
#include "run/whole_file.h"
#include "upgrade/run_command.h"

namespace {

// Debian's convention for logs: the group adm may read them.
constexpr mode_t HISTORY_MODE = 0640;
constexpr char HISTORY_GROUP[] = "adm";

unsigned long U(long value) { return static_cast<unsigned long>(value); }

// The read buffer of ReadHistory: large enough that a sparse or zero-filled
// stretch of gigabytes costs few reads, small against the machine.
constexpr size_t READ_CHUNK = 1024 * 1024;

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

}  // namespace

// One line with one write(2) on an O_APPEND descriptor, which then waits
// for it to reach the disk. A write that falls short (a full disk) is cut
// off again, so that the file never holds half a record for the next line
// to run on from.
bool AppendHistoryRecord(const char* path, HistoryRecord record, const std::string& flashes_before) {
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
    if (st.st_size == 0) record.flashes_before = flashes_before;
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
    return true;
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
