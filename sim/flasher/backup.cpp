#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/flasher/dravel.h"
#include "run/paths.h"
#include "run/whole_file.h"

int SaveNvramBackup(const std::string& path, const Bytes& nvram) {
    // Written whole beside the final name, so that a reader never finds a
    // half-written backup under that name.
    const ReplaceOutcome outcome = ReplaceFileWithBytes(path, BACKUP_FILE_MODE, nvram.data(), nvram.size());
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
