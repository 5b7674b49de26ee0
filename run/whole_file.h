// Files written whole or not at all. The bytes go to a temporary file beside
// the final name, reach the disk, and only then take the name: a reader, or
// a run after a crash or a full disk, finds the old file or the new one,
// never half of one, and a link standing at the name is replaced, not
// followed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "run/descriptor.h"

// Writes all `length` bytes at the descriptor's position; false when a write
// fails or writes nothing.
inline bool WriteAll(int fd, const void* data, size_t length) {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = write(fd, next, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        next += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// The directory part of `path`: "/" for a file in the root, "." for a bare
// name.
inline std::string DirectoryOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a name just made or replaced in the directory of `path` durable too.
inline void SyncDirectoryOf(const std::string& path) {
    const FileDescriptor directory(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Get() >= 0) (void)fsync(directory.Get());
}

// Which step of ReplaceFileWhole failed.
enum class ReplaceStep {
    None,    // the file is in place
    Create,  // the temporary file could not be made
    Mode,    // its mode could not be set
    Fill,    // the caller's writer failed
    Commit,  // it did not reach the disk or could not take the name
};
struct ReplaceOutcome {
    ReplaceStep failed = ReplaceStep::None;
    int error = 0;  // errno, or for Fill what the writer returned
};

// Replaces `path` by what `fill(fd)` writes to a new file of mode `mode`;
// `fill` returns 0, or a nonzero code that comes back as the error of the
// Fill step. The temporary file is `temporary` (a mkostemp pattern in the
// same directory), by default `path` followed by ".XXXXXX"; it is removed
// whenever a step fails.
template <class Fill>
ReplaceOutcome ReplaceFileWhole(const std::string& path, mode_t mode, Fill fill, std::string temporary = {}) {
    if (temporary.empty()) temporary = path + ".XXXXXX";
    FileDescriptor fd(mkostemp(&temporary[0], O_CLOEXEC));
    if (fd.Get() < 0) return {ReplaceStep::Create, errno};
    ReplaceOutcome outcome;
    if (fchmod(fd.Get(), mode) != 0) {
        outcome = {ReplaceStep::Mode, errno};
    } else if (const int failure = fill(fd.Get()); failure != 0) {
        outcome = {ReplaceStep::Fill, failure};
    } else if (fsync(fd.Get()) != 0 || close(fd.Release()) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        outcome = {ReplaceStep::Commit, errno};
    }
    if (outcome.failed != ReplaceStep::None) {
        fd.Close();
        unlink(temporary.c_str());
        return outcome;
    }
    SyncDirectoryOf(path);
    return outcome;
}

// ReplaceFileWhole with the `length` bytes at `data`; a failed write comes
// back as the Fill step with its errno (EIO when it set none).
inline ReplaceOutcome ReplaceFileWithBytes(const std::string& path, mode_t mode, const void* data, size_t length) {
    return ReplaceFileWhole(path, mode, [data, length](int fd) {
        errno = 0;
        return WriteAll(fd, data, length) ? 0 : (errno != 0 ? errno : EIO);
    });
}
