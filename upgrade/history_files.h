// The firmware history's files: reading them as streams, line by line,
// plain, compressed or from a pipe, with the files the rotation kept; and
// appending one record to the history, a regular file of the group adm.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "upgrade/history_format.h"

// The longest line the reader takes, in bytes without its line end. The
// utility's own lines stay far below it (its texts are paths, versions and a
// command line, each at most 6 bytes per byte escaped); a longer line is
// passed over and counted, so that reading needs little memory whatever
// the file holds.
inline constexpr size_t HISTORY_LINE_MAX = 64 * 1024;

// The lines a read passed over, by why.
struct HistoryTally {
    size_t unreadable = 0;    // HistoryLineVerdict::Unreadable (empty lines included)
    size_t too_long = 0;      // longer than HISTORY_LINE_MAX
    size_t unknown_kind = 0;  // HistoryLineVerdict::UnknownKind
};

// Called for each record, oldest first.
using HistoryVisitor = std::function<void(const HistoryRecord& record)>;

// Reads the history file `path` as a stream, one line at a time, and hands
// each record to `visit`; memory stays within a read buffer and one line
// whatever the file's size. A name ending in ".gz" is read through the
// system's gzip (GZIP_PATH, started without a shell, the file as its
// standard input). A missing file holds none. Lines passed over are counted
// in `tally`. False, with errno's value in `error`, when the file cannot be
// read (EINVAL: not a regular file, or a link, which the writer never
// follows either; EBADMSG: gzip failed on it); the records visited before a
// read error stand.
bool ReadHistory(const char* path, const HistoryVisitor& visit, HistoryTally* tally, int* error);

// The same for an input named on a command line: "-" is standard input; a
// pipe (a FIFO, a process substitution, standard input) is read as plain
// text, as a regular file is. A FIFO is opened the ordinary way, waiting
// for its writer. Other kinds of file are refused (EINVAL).
bool ReadNamedHistory(const std::string& name, const HistoryVisitor& visit, HistoryTally* tally, int* error);

// The files that hold the history at `path`, oldest first: what the
// rotation kept beside it (path.N.gz and path.N, N from the highest down;
// of a path.N and a path.N.gz both there, the plain one, which a cut
// compression leaves whole), then `path` itself. Only regular files are
// listed, links not; `path` always, even when missing.
std::vector<std::string> HistoryFiles(const std::string& path);

// Reads every file of HistoryFiles(path) with ReadHistory, oldest first, as
// one history. `tallied` is called after each file with what was passed
// over in it. On a file that cannot be read, false, with `failed` naming it.
bool ReadRotatedHistory(const std::string& path, const HistoryVisitor& visit,
                        const std::function<void(const std::string& file, const HistoryTally& tally)>& tallied,
                        int* error, std::string* failed);

// Appends `record` as one line to the history file `path`, made when
// missing (mode 0640, group adm where the system has it). A record that
// opens a file (an empty one: new, or made by the rotation) carries
// `flashes_before` (FlashCountsText's form; empty: none). Only a regular file
// is written; a link or anything else at `path` is refused. A line written
// in part (a full disk) is taken back off. False, with one trace line, when
// the record is not on the disk.
bool AppendHistoryRecord(const char* path, HistoryRecord record, const std::string& flashes_before);
