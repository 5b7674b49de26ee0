#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/flasher/adapter_nvram.h"
#include "sim/flasher/dravel.h"
#include "sim/flasher/operations.h"
#include "images/bootstrap.h"
#include "adapters/file_info.h"
#include "console/progress.h"
#include "images/read_back.h"
#include "nvramlib/directory.h"
#include "run/state.h"
#include "run/version.h"

namespace {

// Largest image file read: the largest NVRAM the size field of a flash part
// can state (0xFFFF KiB).
constexpr uint32_t IMAGE_FILE_LIMIT = 0xFFFF * 1024;

int ReadImageFile(const std::string& path, Bytes* image) {
    // Looked at before it is opened: a named pipe would block the open.
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return DravelFail(DRAVEL_BAD_IMAGE, "cannot read %s: %s", path.c_str(), std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return DravelFail(DRAVEL_BAD_IMAGE, "%s is not a regular file", path.c_str());
    if (static_cast<uint64_t>(info.st_size) > IMAGE_FILE_LIMIT)
        return DravelFail(DRAVEL_TOO_LARGE, "%s is larger than %lu bytes", path.c_str(),
                          static_cast<unsigned long>(IMAGE_FILE_LIMIT));
    uint32_t size = 0;
    if (!UtilReadFileMemAlloc(path.c_str(), 0, 0, IMAGE_FILE_LIMIT, &size, image))
        return DravelFail(DRAVEL_BAD_IMAGE, "cannot read %s", path.c_str());
    image->resize(size);  // without the zero guard
    return DRAVEL_OK;
}

// Progress lines of seprg, which the utility appends to its log; the other
// commands print nothing on success.
void Progress(const DravelRequest& request, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Progress(const DravelRequest& request, const char* format, ...) {
    if (request.operation != DravelOperation::Management) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

bool ReadsBack(const Bytes& target, const NvramGeometry& geometry, const NvramIdentity* keep) {
    ReadBackVerdict verdict;
    return CheckNvramReadsBack(target.data(), static_cast<uint32_t>(target.size()), geometry, keep, &verdict);
}

// Checks, backs up, programs and verifies; the adapter is open.
int CarryOut(const DravelRequest& request, const Bytes& image) {
    const bool restore = request.operation == DravelOperation::Restore;
    const std::string after_failure =
        request.backup.empty() ? std::string() : "; the NVRAM as it was is saved in " + request.backup;

    uint32_t size = 0;
    NvramGeometry geometry;
    int status = LearnPartGeometry(&geometry);
    // A restore learns the size from the part, never from the content it
    // replaces; the others work on a valid NVRAM of the size it reads as.
    if (status == DRAVEL_OK)
        status = restore ? LearnRestoreSize(geometry, static_cast<uint32_t>(image.size()), &size)
                         : LearnNvramSize(false, &size);
    Bytes current;
    if (status == DRAVEL_OK) status = ReadWholeNvram(size, &current);
    if (status != DRAVEL_OK) return status;

    Bytes target;
    EntryPlan plan;
    switch (request.operation) {
    case DravelOperation::BootCode:
        status = CheckBootCode(request, image, current, &target);
        break;
    case DravelOperation::Restore:
        status = CheckRestore(request, image, current, &target);
        break;
    case DravelOperation::OptionRom:
        status = CheckOptionRom(request, image, current, &plan);
        break;
    case DravelOperation::Management:
        status = CheckManagement(request, image, &plan);
        break;
    case DravelOperation::Ump:
        status = CheckUmp(request, image);
        break;
    }
    if (status != DRAVEL_OK) return status;
    // An image that could not fit even an empty image area is refused here,
    // before anything is saved; whether it fits the free room is learnt
    // when it is placed.
    if (!plan.image.empty() && plan.image.size() > size - BOOTSTRAP_SIZE)
        return DravelFail(DRAVEL_TOO_LARGE, "%s holds %lu bytes, more than the NVRAM's image area of %lu",
                          request.image.c_str(), static_cast<unsigned long>(plan.image.size()),
                          static_cast<unsigned long>(size - BOOTSTRAP_SIZE));
    // The adapter keeps its MAC address and PCI identity through every change
    // but a restore, which puts back a whole NVRAM, whatever the part holds now.
    NvramIdentity identity;
    identity.keep_mac = identity.keep_pci = true;
    ParseBootstrapArea(current.data(), static_cast<uint32_t>(current.size()), &identity.info);
    const NvramIdentity* keep = restore ? nullptr : &identity;
    if (!target.empty()) {
        status = CheckTargetReadsBack(target, geometry, keep, "; nothing was written");
        if (status != DRAVEL_OK) return status;
    }

    if (!request.backup.empty()) {
        status = SaveNvramBackup(request.backup, current);
        if (status != DRAVEL_OK) return status;
    }
    ReleaseHeldSignals(request.backup.empty() ? "before anything was programmed"
                                              : "before anything was programmed; the backup is written");

    Progress(request, "Programming %s from %s into adapter %s\n", plan.version_text.c_str(), request.image.c_str(),
             request.mac.c_str());
    if (request.operation == DravelOperation::Ump) return ProgramUmp(image, after_failure);
    // Placing an image may move others to make room before it is written:
    // whatever goes wrong from here on puts those moves back too.
    const Bytes original = current;
    if (request.operation == DravelOperation::OptionRom || request.operation == DravelOperation::Management) {
        status = PlaceEntryImage(&plan, &current, &target, after_failure);
        if (status != DRAVEL_OK) return status;
        if (!ReadsBack(target, geometry, keep)) {
            uint32_t first = 0;
            bool moved = false;
            const uint64_t differing = PutNvramBack(original, &first, &moved);
            return CheckTargetReadsBack(target, geometry, keep,
                                        moved ? "; images moved to make room" + PutBackText(differing, first)
                                              : std::string("; nothing was written"));
        }
    }
    WriteCounts counts;
    status = WriteChangedWords(original, current, target, after_failure, &counts);
    if (status != DRAVEL_OK) return status;
    if (counts.words_written == 0) {
        Progress(request, "The adapter holds this image already: nothing written.\n");
    } else {
        Progress(request, "%lu bytes written in %lu pieces to directory entry %lu, read back and verified.\n",
                 static_cast<unsigned long>(counts.words_written * 4), static_cast<unsigned long>(counts.runs),
                 static_cast<unsigned long>(plan.index));
    }
    return DRAVEL_OK;
}

}  // namespace

int DravelMain(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("dravel %s\n", TELVAR_VERSION);
        return std::fflush(stdout) == 0 ? DRAVEL_OK : DRAVEL_USAGE;
    }
    DravelRequest request;
    if (!ParseDravelCommandLine(argc, argv, &request)) return DRAVEL_USAGE;
    ProgressStart("dravel");
    HoldSignals();
    // The core's own messages: none for the upgrade and restore commands,
    // whose output the utility does not expect; seprg shows them, with the
    // traces when -debug asks for them.
    g_runFlags = request.operation == DravelOperation::Management ? (request.debug ? RUN_DEBUG : 0) : RUN_SILENT;

    Bytes image;
    int status = ReadImageFile(request.image, &image);
    if (status != DRAVEL_OK) return status;
    status = OpenDravelAdapter(request.mac, request.operation == DravelOperation::Restore);
    if (status == DRAVEL_OK) status = CarryOut(request, image);
    CloseDravelAdapter();
    std::fflush(stdout);
    if (status == DRAVEL_OK) ReleaseHeldSignals("after the NVRAM was written and verified");
    return status;
}
