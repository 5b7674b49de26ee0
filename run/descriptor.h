// Owners of an open file: the descriptor or stream is closed when its owner
// goes out of scope, on every way out of the routine that opened it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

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
