// One adapter restored from one named backup file: the restore run's own
// steps (run lock, history, log, the restore plan, the flasher's restorenvram)
// without its questions, and the NVRAM read back against the file.
#include <cstring>
#include <vector>

#include "adapters/discovery.h"
#include "adapters/file_info.h"
#include "adapters/library_session.h"
#include "adapters/nvram_info.h"
#include "console/output.h"
#include "run/state.h"
#include "upgrade/candidates.h"
#include "upgrade/flash_stages.h"
#include "upgrade/post_upgrade.h"
#include "upgrade/restore_plan.h"
#include "upgrade/drivers.h"

namespace {

// Whether the current adapter's whole NVRAM is now the bytes of `path`.
// A read that fails is reported as the NVRAM reads report it.
bool NvramIsFile(const char* path) {
    std::vector<uint8_t> file;
    uint32_t file_size = 0;
    if (!UtilReadFileMemAlloc(path, 0, 0, FIRMWARE_FILE_LIMIT, &file_size, &file)) return false;
    if (!EnterDiagnosticMode()) return false;
    // The flasher rewrote the NVRAM: nothing cached of it holds any more.
    CurrentAdapter().nvram_dirty = 1;
    uint32_t size = 0;
    std::vector<uint8_t> nvram;
    const bool read = LearnAdapterNvramSize(true, &size) != NvramSizeFinding::Unknown &&
                      NvramSourceReadWhole(AdapterNvram(), size, &nvram) == 0;
    LeaveDiagnosticMode();
    return read && size == file_size && std::memcmp(nvram.data(), file.data(), size) == 0;
}

int Finish(FileRestore* result, int exit_code) {
    result->exit_code = exit_code;
    return exit_code;
}

}  // namespace

int RestoreFromFile(const char* program, const std::string& mac, const std::string& path, FileRestore* result) {
    result->mac = mac;
    result->backup = path;
    const int started = StartFlashingRun(program, nullptr);
    if (started != EXIT_OK) return Finish(result, started);

    EnumerateAdapters();
    const int index = FindAdapterByMac(mac, false);
    if (index < 0) {
        StopManagementLibrary();
        Output("No supported network adapter with MAC %s.\n", mac.c_str());
        return Finish(result, EXIT_NOTHING_DONE);
    }
    result->adapter_found = true;
    BuildInventory();
    g_candidates.assign(g_adapterCount, ImageCandidate{});
    // The library's diagnostic mode and NVRAM reads work on its current adapter.
    g_currentAdapter = static_cast<uint32_t>(index);
    const AdapterRecords adapter = RecordsOf(g_currentAdapter);

    std::string why;
    if (!SelectRestoreFile(adapter, path, &why)) {
        StopManagementLibrary();
        Output("The backup %s is not restored: %s.\n", path.c_str(), why.c_str());
        return Finish(result, EXIT_NOTHING_DONE);
    }
    // What the restore's history record says, told to the caller as well.
    const RestorePlan plan = MakeRestorePlan(adapter.inventory, adapter.candidate);
    result->readable = plan.readable;
    result->image_saved = plan.saved_rfc3339;
    result->image_holds = BackupHoldsText(plan);
    result->changes = RestoreChangesText(plan);

    const bool errors_before = RunReached<RUN_ERRORS>();
    RestoreNvram(adapter);
    result->flashed = RunReached<RUN_FLASHED>() && RunReached<RUN_ERRORS>() == errors_before;
    if (RunReached<RUN_VERIFY_PENDING>()) {
        ClearRun<RUN_VERIFY_PENDING>();
        VerifyAdapter(adapter);
    }
    if (result->flashed) {
        result->back = NvramIsFile(RestorePath(adapter.candidate));
        if (!result->back) {
            MarkRun<RUN_ERRORS>();
            Output("ERROR: The NVRAM of %s MAC: %-12s is not the backup %s after the restore.\n",
                   adapter.inventory.description, adapter.inventory.mac, path.c_str());
        }
    }
    return Finish(result, FinishFlashingRun(nullptr));
}
