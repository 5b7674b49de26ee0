/*
 * Serves the library's NVRAM and UMP calls straight from an adapter's files. Each NVRAM call goes
 * through OpenNvram, which opens nvram.bin again, takes a shared lock for reads or an exclusive
 * one for writes, and checks the word range against the file's length as it is now, before any
 * byte moves. The lock lasts until the call's FileDescriptor closes, so a whole read or write
 * happens under one lock. ReadAll and WriteAll loop positional reads and writes until the whole
 * stretch has moved. The UMP firmware is read through OpenRegularFile and replaced whole through
 * ReplaceFileWhole.
 */
#include "sim/machine_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/descriptor.h"
#include "run/whole_file.h"
#include "sim/sim_errors.h"

namespace mivosim {
namespace {

// A signal can interrupt flock while it waits for the lock; retrying on EINTR keeps such an
// interruption from being reported as MIVO_SIM_ERR_IO.
int RetryFlock(int fd, int operation) {
    int result;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Opens nvram.bin, takes the lock and checks the range against the file's
// current length. 0 with the open descriptor in `fd`, which the caller then
// owns; else the status, and nothing is left open.
uint32_t OpenNvram(const AdapterConf& conf, int flags, int lock, uint32_t offset, uint32_t words,
                   int& fd) {
    // Checked before the file is opened, so an unaligned offset fails without touching the file:
    // offset 6 is refused whatever the file's length.
    if (offset % 4 != 0) return MIVO_SIM_ERR_BAD_RANGE;
    FileDescriptor opened(open(conf.nvram_path.c_str(), flags | O_CLOEXEC));
    if (opened.Get() < 0 || RetryFlock(opened.Get(), lock) != 0) return MIVO_SIM_ERR_IO;
    struct stat info;
    // The length comes from the locked descriptor, so the range is judged against the file as it
    // stands under the lock.
    if (fstat(opened.Get(), &info) != 0) return MIVO_SIM_ERR_IO;
    // In 64 bits, so that a large offset plus a large count cannot wrap.
    if (uint64_t{offset} + uint64_t{words} * 4 > static_cast<uint64_t>(info.st_size)) {
        // Example: in a 4096-byte file, offset 4092 with 1 word ends at 4096 and passes; with 2
        // words it ends at 4100 and is refused.
        return MIVO_SIM_ERR_BAD_RANGE;
    }
    // Release hands the descriptor, with its lock, to the caller; on every earlier return the
    // FileDescriptor closes it, and the lock goes with it.
    fd = opened.Release();
    return 0;
}

bool ReadAll(int fd, uint8_t* data, size_t length, off_t offset) {
    while (length > 0) {
        // pread may move fewer bytes than asked, so data, length and offset all advance by what
        // moved and the loop asks for the rest.
        ssize_t done = pread(fd, data, length, offset);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;  // an error, or the file shrank under us
        data += done;
        length -= static_cast<size_t>(done);
        offset += done;
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t length, off_t offset) {
    while (length > 0) {
        ssize_t done = pwrite(fd, data, length, offset);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        length -= static_cast<size_t>(done);
        offset += done;
    }
    return true;
}

}  // namespace

uint32_t ReadNvramFile(const AdapterConf& conf, uint32_t offset, uint8_t* data, uint32_t words) {
    int opened = -1;
    uint32_t status = OpenNvram(conf, O_RDONLY, LOCK_SH, offset, words, opened);
    // Wrapped before the status is tested, so that on success the descriptor is closed, and its
    // shared lock dropped, when the call returns.
    FileDescriptor fd(opened);
    if (status != 0) return status;
    return ReadAll(fd.Get(), data, size_t{words} * 4, offset) ? 0 : MIVO_SIM_ERR_IO;
}

uint32_t WriteNvramFile(const AdapterConf& conf, uint32_t offset, const uint8_t* data,
                        uint32_t words) {
    // A write-protected adapter opens read-only under a shared lock: it gets the same alignment
    // and range checks, and the same failure statuses, as a real write, then returns 0 with the
    // file unchanged.
    const bool protect = conf.write_protect != 0;
    int opened = -1;
    uint32_t status = protect ? OpenNvram(conf, O_RDONLY, LOCK_SH, offset, words, opened)
                              : OpenNvram(conf, O_RDWR, LOCK_EX, offset, words, opened);
    FileDescriptor fd(opened);
    if (status != 0) return status;
    if (protect) return 0;
    return WriteAll(fd.Get(), data, size_t{words} * 4, offset) ? 0 : MIVO_SIM_ERR_IO;
}

uint32_t ReadUmpFile(const AdapterConf& conf, size_t limit, std::string& data, uint64_t& length) {
    FileDescriptor fd;
    struct stat info;
    int error = 0;
    // Anything but a regular file (a pipe, a directory) is a broken machine.
    if (!OpenRegularFile(conf.ump_path.c_str(), LastLink::Follow, &fd, &info, &error))
        return error == ENOENT ? MIVO_SIM_ERR_NO_UMP : MIVO_SIM_ERR_IO;
    // The whole file's size is reported even when `limit` cuts the read: a 3000-byte file with
    // limit 1024 reads 1024 bytes and reports 3000.
    length = static_cast<uint64_t>(info.st_size);
    data.assign(static_cast<size_t>(std::min<uint64_t>(length, limit)), '\0');
    // An empty file gives an empty `data`; ReadAll returns true at once for length 0.
    if (!ReadAll(fd.Get(), reinterpret_cast<uint8_t*>(&data[0]), data.size(), 0)) {
        return MIVO_SIM_ERR_IO;
    }
    return 0;
}

uint32_t ReplaceUmpFile(const AdapterConf& conf, const uint8_t* data, size_t length) {
    const ReplaceOutcome outcome = ReplaceFileWhole(conf.ump_path, 0644, [data, length](int fd) {
        // The global-namespace WriteAll, not the positional one above; EIO tells ReplaceFileWhole
        // the write step failed.
        return ::WriteAll(fd, data, length) ? 0 : EIO;
    });
    // Whichever step of the replacement failed, the caller sees only MIVO_SIM_ERR_IO.
    return outcome.failed == ReplaceStep::None ? 0 : MIVO_SIM_ERR_IO;
}

}  // namespace mivosim
