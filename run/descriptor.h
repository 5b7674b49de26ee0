// Owners of an open file: the descriptor or stream is closed when its owner
// goes out of scope, on every way out of the routine that opened it. And the
// one way the programs open a regular file to read it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <memory>
#include <utility>

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = other.Release();
        }
        return *this;
    }

    // The descriptor, negative when none is held.
    int Get() const { return fd_; }
    // Hands the descriptor to the caller, who closes it from then on.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes it now; the status of close() is not looked at.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct FileStreamCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
// A stdio stream closed when its owner goes out of scope; release() it to
// look at the status of fclose().
using FileStream = std::unique_ptr<FILE, FileStreamCloser>;

// Whether OpenRegularFile follows a link at the last name of the path. Files
// an administrator installs (firmware images, settings) may be links, which
// the other programs reading them follow too.
enum class LastLink { Follow, Refuse };

// The error of OpenRegularFile for a name that holds something other than a
// regular file (a directory, a device, a pipe); no errno value is negative.
constexpr int NOT_REGULAR_FILE = -1;

// Opens `path` for reading, close-on-exec, and only when it is a regular
// file. What the name holds is looked at first and anything else refused
// before it is opened: opening a device can have effects of its own. The
// open does not wait (a named pipe swapped in after that look would hold the
// caller in open() until some writer came), cannot make a terminal the
// process's own, and is checked again on the descriptor. True with the file
// in *file and its status in *status; false with the errno of the failed
// open or fstat, or NOT_REGULAR_FILE, in *error.
inline bool OpenRegularFile(const char* path, LastLink link, FileDescriptor* file, struct stat* status,
                            int* error) {
    file->Close();
    const int follow = link == LastLink::Refuse ? O_NOFOLLOW : 0;
    struct stat named;
    const int looked = link == LastLink::Refuse ? lstat(path, &named) : stat(path, &named);
    if (looked == 0 && !S_ISREG(named.st_mode)) {
        *error = NOT_REGULAR_FILE;
        return false;
    }
    FileDescriptor opened(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | follow));
    if (opened.Get() < 0) {
        // A link refused by O_NOFOLLOW is not a regular file either.
        *error = link == LastLink::Refuse && errno == ELOOP ? NOT_REGULAR_FILE : errno;
        return false;
    }
    if (fstat(opened.Get(), status) != 0) {
        *error = errno;
        return false;
    }
    if (!S_ISREG(status->st_mode)) {
        *error = NOT_REGULAR_FILE;
        return false;
    }
    *file = std::move(opened);
    *error = 0;
    return true;
}
