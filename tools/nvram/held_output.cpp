// Output held back until a read has ended (HeldOutput, tool.h): the rows
// and series of interrupted runs, which come after everything else.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "tools/nvram/tool.h"
#include "run/whole_file.h"

namespace {

constexpr char DEFAULT_TEMPORARY_DIRECTORY[] = "/tmp";
constexpr char TEMPORARY_NAME[] = "/telvar-nvram.XXXXXX";

// A temporary file that no name reaches: made without one where the file
// system can, otherwise named and removed at once. -1 with errno set when
// neither works.
int MakeTemporaryFile() {
    const char* directory = std::getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = DEFAULT_TEMPORARY_DIRECTORY;
    const int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = std::string(directory) + TEMPORARY_NAME;
    const int named = mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) unlink(name.c_str());
    return named;
}

}  // namespace

bool HeldOutput::Add(const std::string& text) {
    memory_ += text;
    if (memory_.size() <= HELD_MEMORY) return true;
    if (!file_) {
        const int fd = MakeTemporaryFile();
        if (fd < 0) {
            error_ = errno;
            return false;
        }
        file_ = std::make_unique<FileDescriptor>(fd);
    }
    errno = 0;
    if (!WriteAll(file_->Get(), memory_.data(), memory_.size())) {
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    memory_.clear();
    return true;
}

bool HeldOutput::Drain(const std::function<bool(const char* data, size_t size)>& sink) {
    if (file_) {
        if (lseek(file_->Get(), 0, SEEK_SET) != 0) {
            error_ = errno;
            return false;
        }
        const size_t piece = 64 * 1024;
        const std::unique_ptr<char[]> buffer(new char[piece]);
        for (;;) {
            const ssize_t got = read(file_->Get(), buffer.get(), piece);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error_ = errno;
                return false;
            }
            if (got == 0) break;
            if (!sink(buffer.get(), static_cast<size_t>(got))) return false;
        }
    }
    return memory_.empty() || sink(memory_.data(), memory_.size());
}
