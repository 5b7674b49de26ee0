#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "flasher/dravel.h"
#include "run/descriptor.h"

namespace {

// Backups hold a copy of the adapter's firmware and its MAC address: readable
// by the owner only.
constexpr mode_t BACKUP_MODE = 0600;

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the bytes to the open temporary file and flushes them to the disk.
// Returns 0 or the errno of the failure; the file is closed either way.
int WriteFlushed(FileStream file, const Bytes& nvram) {
    const int fd = fileno(file.get());
    if (fchmod(fd, BACKUP_MODE) != 0) return errno;
    if (std::fwrite(nvram.data(), 1, nvram.size(), file.get()) != nvram.size()) return errno != 0 ? errno : EIO;
    if (std::fflush(file.get()) != 0 || fsync(fd) != 0) return errno;
    if (std::fclose(file.release()) != 0) return errno;
    return 0;
}

}  // namespace

int SaveNvramBackup(const std::string& path, const Bytes& nvram) {
    // Beside the final name, so that the rename stays within one file system
    // and a reader never finds a half-written backup under that name.
    std::string temp = path + ".XXXXXX";
    FileDescriptor fd(mkostemp(&temp[0], O_CLOEXEC));
    if (fd.Get() < 0) {
        return DravelFail(DRAVEL_BACKUP_FAILED, "cannot create the backup %s: %s", path.c_str(),
                          std::strerror(errno));
    }
    FileStream file(fdopen(fd.Get(), "wb"));
    if (file) fd.Release();  // the stream closes it from now on
    errno = 0;
    int error = file ? WriteFlushed(std::move(file), nvram) : ENOMEM;
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temp.c_str());
        return DravelFail(DRAVEL_BACKUP_FAILED, "cannot write the backup %s: %s", path.c_str(),
                          std::strerror(error));
    }
    // The rename itself reaches the disk with the directory.
    const FileDescriptor directory(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Get() >= 0) fsync(directory.Get());
    return DRAVEL_OK;
}
