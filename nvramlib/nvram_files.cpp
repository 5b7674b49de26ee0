// Saving the NVRAM, data files, the word dump and the text helper.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/library_session.h"
#include "console/output.h"
#include "images/nvram_layout.h"
#include "images/nvram_source.h"
#include "nvramlib/directory.h"
#include "nvramlib/nvram_files.h"
#include "run/descriptor.h"
#include "run/state.h"
#include "run/whole_file.h"

namespace {

constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr uint32_t DATA_LENGTH_BYTES = 4;
constexpr uint32_t DUMP_LINE_BYTES = 32;
constexpr uint32_t DUMP_LAST_WORD_BITS = 0x1C;  // bits 2..4: the eighth word of a line

unsigned long UL(uint64_t value) { return static_cast<unsigned long>(value); }

// Opens `path` for writing, emptied, readable by its owner only. open()
// leaves the mode of a file that is already there as it was: a file saved
// over one that others may read is made private here (a device keeps its
// own). Returns the descriptor, or -1 with errno set.
int OpenPrivateFile(const char* path) {
    FileDescriptor file(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PRIVATE_FILE_MODE));
    if (file.Get() < 0) return -1;
    struct stat status;
    if (fstat(file.Get(), &status) != 0) return -1;
    if (S_ISREG(status.st_mode) && (status.st_mode & 07777) != PRIVATE_FILE_MODE &&
        fchmod(file.Get(), PRIVATE_FILE_MODE) != 0)
        return -1;
    return file.Release();
}

// Reads exactly `length` bytes; false on an error or an early end.
bool ReadAll(int fd, uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t got = read(fd, data, length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

namespace {

// Copies NVRAM bytes 0 .. nvram_size - 1 to `fd`. Returns 0, 4 or 11 with
// the failure printed; *saved counts the bytes written. The NVRAM is read
// whole before anything is written, so that a read failure leaves nothing
// of it on a device saved to in place.
uint32_t CopyNvramTo(int fd, const char* path, uint64_t* saved, int* system_error) {
    std::vector<uint8_t> nvram;
    const uint32_t status = NvramSourceReadWhole(AdapterNvram(), CurrentAdapter().nvram_size, &nvram);
    if (status != 0) {
        Trace("MivoReadFirmware() failed %lu\r\n", UL(status));
        Output("Failed to read NVRAM!\r\n");
        return NVLIB_READ_FAILED;
    }
    if (!WriteAll(fd, nvram.data(), nvram.size())) {
        *system_error = errno;
        Trace("WriteFile() failed %lu\r\n", UL(errno));
        Output("Failed to write file %s!\r\n", path);
        return NVLIB_FILE_WRITE_FAILED;
    }
    *saved += nvram.size();
    return NVLIB_OK;
}

void ReportCreateFailure(const char* path, int error, int* system_error) {
    *system_error = error;
    Trace("CreateFile() failed %lu\r\n", UL(error));
    Output("Failed to create file %s!\r\n", path);
}

}  // namespace

uint32_t CreateFile(const char* path) {
    int system_error = 0;
    return CreateFile(path, &system_error);
}

uint32_t CreateFile(const char* path, int* system_error) {
    *system_error = 0;
    uint64_t saved = 0;
    struct stat existing;
    const bool exists = lstat(path, &existing) == 0;
    if (exists && (S_ISCHR(existing.st_mode) || S_ISBLK(existing.st_mode))) {
        // A device takes the bytes in place: it is never replaced by a file.
        FileDescriptor device(OpenPrivateFile(path));
        if (device.Get() < 0) {
            ReportCreateFailure(path, errno, system_error);
            return NVLIB_FILE_NOT_CREATED;
        }
        const uint32_t status = CopyNvramTo(device.Get(), path, &saved, system_error);
        if (status != NVLIB_OK) return status;
        Output("Save complete! size=0x%08lX\r\n", UL(saved));
        return NVLIB_OK;
    }
    if (exists && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        // A directory, a named pipe or a socket is not a file to save over.
        ReportCreateFailure(path, S_ISDIR(existing.st_mode) ? EISDIR : EEXIST, system_error);
        return NVLIB_FILE_NOT_CREATED;
    }
    // Written beside `path` and renamed over it once whole: a read or write
    // that fails part-way (a full disk) leaves an existing file as it was
    // and no partial one, and a link at `path` is replaced, not followed.
    const ReplaceOutcome outcome = ReplaceFileWhole(path, PRIVATE_FILE_MODE, [path, &saved, system_error](int fd) {
        return static_cast<int>(CopyNvramTo(fd, path, &saved, system_error));
    });
    switch (outcome.failed) {
    case ReplaceStep::None:
        break;
    case ReplaceStep::Create:
    case ReplaceStep::Mode:
        ReportCreateFailure(path, outcome.error, system_error);
        return NVLIB_FILE_NOT_CREATED;
    case ReplaceStep::Fill:
        return static_cast<uint32_t>(outcome.error);  // CopyNvramTo has said why
    case ReplaceStep::Commit:
        // On the disk before it takes the name: a full disk may only show here.
        *system_error = outcome.error;
        Trace("WriteFile() failed %lu\r\n", UL(outcome.error));
        Output("Failed to write file %s!\r\n", path);
        return NVLIB_FILE_WRITE_FAILED;
    }
    Output("Save complete! size=0x%08lX\r\n", UL(saved));
    return NVLIB_OK;
}

uint32_t SaveDataFile(const char* path, const uint8_t* data, uint32_t length) {
    FileDescriptor file(OpenPrivateFile(path));
    if (file.Get() < 0) {
        Output("Failed to open file %s\r\n", path);
        return NVLIB_DATA_FILE_FAILED;
    }
    uint8_t prefix[DATA_LENGTH_BYTES];
    StoreLE32(prefix, length);
    // A data file that did not reach the disk is no success.
    if (!WriteAll(file.Get(), prefix, sizeof prefix) || !WriteAll(file.Get(), data, length)) {
        Output("Failed to write file %s!\r\n", path);
        return NVLIB_DATA_FILE_FAILED;
    }
    Output("Data saved to file %s\r\n", path);
    return NVLIB_OK;
}

uint32_t LoadDataFile(const char* path, uint8_t* buffer, uint32_t expected_length) {
    FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) return NVLIB_DATA_FILE_FAILED;
    uint8_t prefix[DATA_LENGTH_BYTES];
    if (!ReadAll(file.Get(), prefix, sizeof prefix) || LoadLE32(prefix) != expected_length)
        return NVLIB_DATA_FILE_FAILED;
    // A file that ends early would leave stale bytes in the buffer.
    if (!ReadAll(file.Get(), buffer, expected_length)) return NVLIB_DATA_FILE_FAILED;
    return NVLIB_OK;
}

uint32_t DumpWords(uint32_t first, uint32_t last, const uint8_t* data, size_t data_size) {
    const uint64_t line_start = first & ~uint64_t{DUMP_LINE_BYTES - 1};
    if (first % DUMP_LINE_BYTES != 0) {
        if (line_start + DUMP_LAST_WORD_BITS < last) {
            // The first word stands in its column behind one filler per word before it.
            Output("%06lX:", UL(line_start));
            for (uint64_t a = line_start; a < first; a += 4) Output("         ");
        } else {
            Output("%06lx:", UL(first));
        }
    }
    // 64-bit addresses: a dump that ends at the top of the address space ends.
    for (uint64_t address = first; address <= last; address += 4) {
        const uint64_t position = address - first;
        if (position + 4 > data_size) {
            // The data ends before `last`: close the line it ends in.
            if (address == first || ((address - 4) & DUMP_LAST_WORD_BITS) != DUMP_LAST_WORD_BITS) Output("\r\n");
            return 0;
        }
        if (address % DUMP_LINE_BYTES == 0) Output("%06lx:", UL(address));
        Output(" %08lX", UL(LoadBE32(data + position)));
        if ((address & DUMP_LAST_WORD_BITS) == DUMP_LAST_WORD_BITS) Output("\r\n");
    }
    if ((last & DUMP_LAST_WORD_BITS) != DUMP_LAST_WORD_BITS) Output("\r\n");
    return 0;
}

int SkipBlanks(const char** cursor) {
    while (**cursor == ' ' || **cursor == '\t') (*cursor)++;
    return static_cast<signed char>(**cursor);
}
