#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "flasher/dravel.h"
#include "run/whole_file.h"

namespace {

// Backups hold a copy of the adapter's firmware and its MAC address: readable
// by the owner only.
constexpr mode_t BACKUP_MODE = 0600;

}  // namespace

int SaveNvramBackup(const std::string& path, const Bytes& nvram) {
    // Written whole beside the final name, so that a reader never finds a
    // half-written backup under that name.
    const ReplaceOutcome outcome = ReplaceFileWhole(path, BACKUP_MODE, [&nvram](int fd) {
        errno = 0;
        return WriteAll(fd, nvram.data(), nvram.size()) ? 0 : (errno != 0 ? errno : EIO);
    });
    if (outcome.failed == ReplaceStep::Create) {
        return DravelFail(DRAVEL_BACKUP_FAILED, "cannot create the backup %s: %s", path.c_str(),
                          std::strerror(outcome.error));
    }
    if (outcome.failed != ReplaceStep::None) {
        return DravelFail(DRAVEL_BACKUP_FAILED, "cannot write the backup %s: %s", path.c_str(),
                          std::strerror(outcome.error));
    }
    return DRAVEL_OK;
}
