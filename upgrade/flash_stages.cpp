#include "upgrade/flash_stages.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapters/chip_family.h"
#include "adapters/discovery.h"
#include "adapters/library_session.h"
#include "adapters/nvram_info.h"
#include "console/format.h"
#include "console/output.h"
#include "console/progress.h"
#include "images/version_text.h"
#include "upgrade/history_recorder.h"
#include "run/descriptor.h"
#include "run/paths.h"
#include "run/whole_file.h"
#include "upgrade/confirm.h"
#include "upgrade/restore_plan.h"
#include "upgrade/run_command.h"

namespace {

unsigned long U(uint32_t value) { return static_cast<unsigned long>(value); }

// Every backup name ends so.
constexpr char BACKUP_SUFFIX[] = ".bin";
constexpr size_t BACKUP_SUFFIX_LEN = sizeof BACKUP_SUFFIX - 1;

// A MAC text, shown in `width` columns: passed as a shell would see it,
// without the padding, or not at all when it is empty.
CommandWord MacWord(const char* mac, int width) {
    return {.word = mac, .width = width, .pass = CommandWord::Pass::UnlessEmpty};
}

constexpr char NOTICE_RESTORE[] = "\nThe Firmware Restore will take several minutes.  Please be patient.\n";

void ShowNotice(const char* notice, bool logged) {
    if (RunReached<RUN_NOTICE_SHOWN>()) return;
    MarkRun<RUN_NOTICE_SHOWN>();
    if (logged) {
        Output("%s", notice);
    } else {
        ConsoleOnly("%s", notice);
    }
}

// Runs the flasher with the log closed, so that everything written so far is
// in the file before the flasher's standard output is appended to it: the
// progress lines of the IPMI run, and of every run the flasher's reason for
// a failure, which would otherwise reach only the terminal (standard error
// stays the utility's).
// A log that cannot be opened for appending (a read-only /var) never keeps
// the flasher from running: its output then goes where the utility's goes.
// The flasher's standard error is the utility's own terminal, whose lines
// are fixed: it is told to show no progress line there.
unsigned RunFlasher(const CommandLine& command) {
    setenv(PROGRESS_VARIABLE, "off", 1);
    log_close();
    std::fflush(stdout);
    const FileDescriptor log(open(LOG_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    return RunCommand(command, log.Get() >= 0 ? LOG_FILE : nullptr);
}

void RecordStage(const AdapterRecords& adapter, const FlashVersions& versions, const char* image,
                 const std::string& backup, bool forced, unsigned status, const HistoryRecord* restore = nullptr) {
    RecordFlash(adapter.inventory.mac, versions.component, versions.installed, versions.image, image, backup, forced,
                status, restore);
}

void RecordStageStart(const AdapterRecords& adapter, const FlashVersions& versions, const char* image,
                      const std::string& backup) {
    RecordFlashStart(adapter.inventory.mac, versions.component, image, backup);
}

// What the history says of a flasher run that writes what `known_by`'s
// fields of the records hold, under the name `key`.
FlashVersions VersionsKnownBy(const char* key, const ComponentRow& known_by, const AdapterInventory& inv,
                              const ImageCandidate& cand) {
    auto known = [](bool flag, const FirmwareVersion& version, bool triple) {
        return flag ? FirmwareVersionText(version, triple) : std::string();
    };
    // The installed bit says whether the row's image is installed at all.
    return {key, known(inv.flags & known_by.installed_bit, inv.installed[known_by.component], known_by.names.triple),
            known(cand.flags & known_by.info_bit, cand.offered[known_by.component], known_by.names.triple)};
}

void ReportUpgradeFailure(const AdapterInventory& inventory, unsigned status, bool ump_lines) {
    MarkRun<RUN_ERRORS>();
    if (ump_lines) {
        log_write("ERROR: Upgrade of %s MAC: %-12s failed with internal error %u\r\n",
                  inventory.description, inventory.mac, status);
        ConsoleOnly("ERROR: Upgrade of %s MAC: %-12s failed.\r\n", inventory.description,
                    inventory.mac);
    } else {
        log_write("ERROR: Upgrade of %s MAC: %-12s failed with internal error %x\n",
                  inventory.description, inventory.mac, status);
        ConsoleOnly("ERROR: Upgrade of %s MAC: %-12s failed.\n", inventory.description,
                    inventory.mac);
    }
}

// The flasher was run for an upgrade, whatever came of it: the network is
// restarted at the end, and a jumper-equipped adapter is verified.
void RecordUpgradeRun(const AdapterInventory& inventory, bool verify_jumper) {
    MarkRun<RUN_FLASHED>();
    if (verify_jumper && HasWriteProtectJumper(inventory)) MarkRun<RUN_VERIFY_PENDING>();
}

// Where the flasher is to save the NVRAM: `name` itself when nothing is
// there, otherwise the first of name_2.bin, name_3.bin, ... that is free
// (after the name itself in a listing of the directory).
// The flasher's save replaces what stands at the path, and two stages of
// one run (forced or equal versions, a boot code image without PXE before
// the PXE stage) or two runs can compute the same name for different
// NVRAM: taking a free name keeps the first one, which holds the NVRAM from
// before the run, and every older backup. The check and the flasher's save
// cannot race another run, which the run lock keeps out.
std::string UnusedBackupPath(const std::string& name) {
    std::string path = name;
    const std::string stem = name.size() >= BACKUP_SUFFIX_LEN ? name.substr(0, name.size() - BACKUP_SUFFIX_LEN) : name;
    struct stat st;
    for (unsigned long copy = 2; lstat(path.c_str(), &st) == 0; copy++)
        path = Format("%s_%lu%s", stem.c_str(), copy, BACKUP_SUFFIX);
    return path;
}

// The flasher saves the NVRAM before it programs anything: once a file
// stands at the path it was given, the adapter's NVRAM from before this
// run is kept (the first stage to save it took a name of its own).
void NoteBackupSaved(AdapterInventory& inventory, const std::string& backup) {
    struct stat st;
    if (lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode)) inventory.flags |= INV_BACKUP_SAVED;
}

// The management firmware command saves nothing. When no earlier stage of
// this run saved this adapter's NVRAM, the utility saves it itself before
// the flasher writes: read whole through the library, as the flasher reads
// it, and written whole (mode 0600) under a free backup name. Returns the
// path, or an empty text when the NVRAM could not be saved.
std::string SaveNvramBeforeManagementFlash(const ComponentRow& stage, const AdapterRecords& adapter) {
    const std::string path = UnusedBackupPath(BackupFileName(stage, adapter.inventory, adapter.candidate));
    // The library's diagnostic mode and the NVRAM reader work on the current adapter.
    if (!EnterDiagnosticMode()) return std::string();
    adapter.record.nvram_dirty = 1;
    uint32_t size = 0;
    std::vector<uint8_t> nvram;
    const bool read = LearnAdapterNvramSize(true, &size) != NvramSizeFinding::Unknown &&
                      NvramSourceReadWhole(AdapterNvram(), size, &nvram) == 0;
    LeaveDiagnosticMode();
    if (!read) {
        Trace("SaveNvramBeforeManagementFlash() cannot read the NVRAM\n");
        return std::string();
    }
    const ReplaceOutcome outcome = ReplaceFileWithBytes(path, BACKUP_FILE_MODE, nvram.data(), nvram.size());
    if (outcome.failed != ReplaceStep::None) {
        Trace("SaveNvramBeforeManagementFlash() %s failed %lu\n", path.c_str(), static_cast<unsigned long>(outcome.error));
        return std::string();
    }
    adapter.inventory.flags |= INV_BACKUP_SAVED;
    return path;
}

// The adapter's line before its stage.
void AnnounceAdapter(const ComponentLines& lines, const AdapterInventory& inventory) {
    Output("%sSelecting %s MAC: %-12s %s", lines.adapter_lead, inventory.description, inventory.mac, lines.adapter_end);
}

// What every stage prints before it runs the flasher: the run's notice once,
// the adapter (unless the boot code stage named it) and the change.
void AnnounceStage(const ComponentRow& stage, const AdapterRecords& adapter) {
    const AdapterInventory& inventory = adapter.inventory;
    const ImageCandidate& candidate = adapter.candidate;
    ShowNotice(stage.stage.notice, stage.stage.notice_logged);
    if (stage.stage.selecting_always || !(candidate.flags & CAND_BC)) AnnounceAdapter(stage.lines, inventory);
    char description[DESCRIPTION_SIZE] = {};
    DescribeComponent(stage, inventory, candidate, description);
    Output("Upgrading %s%s", description, stage.lines.end);
}

// The flasher's upgrade command form ("upgrade [-F] <switch> image backup").
int RunUpgradeStage(const ComponentRow& stage, const AdapterRecords& adapter) {
    AdapterInventory& inventory = adapter.inventory;
    const ImageCandidate& candidate = adapter.candidate;
    if (!(candidate.flags & stage.selected_bit)) return 0;
    AnnounceStage(stage, adapter);

    const std::string backup = UnusedBackupPath(BackupFileName(stage, inventory, candidate));
    const char* image = candidate.path[stage.component];
    const bool force = OptionGiven<RUN_FORCE>() || (stage.stage.override_forces && RunReached<RUN_OVERRIDE>());
    CommandLine command = {{FLASHER_PATH}, MacWord(inventory.mac, 0), {"upgrade"}};
    if (force) command.push_back({"-F"});
    command.insert(command.end(), {{stage.stage.flasher_switch}, {image}, {backup}});

    RecordStageStart(adapter, VersionsOf(stage, inventory, candidate), image, backup);
    const unsigned status = RunFlasher(command);
    NoteBackupSaved(inventory, backup);
    RecordStage(adapter, VersionsOf(stage, inventory, candidate), image, backup, force, status);
    if (status != 0) ReportUpgradeFailure(inventory, status, stage.stage.decimal_error_lines);
    RecordUpgradeRun(inventory, stage.stage.verify_jumper);
    return static_cast<int>(status);
}

// The management firmware command form ("-nseg [-debug] MAC seprg -a
// image"), which saves no backup of its own and never forces.
int RunManagementStage(const ComponentRow& stage, const AdapterRecords& adapter) {
    const AdapterInventory& inventory = adapter.inventory;
    const ImageCandidate& candidate = adapter.candidate;
    if (!(candidate.flags & stage.selected_bit)) return 0;
    AnnounceStage(stage, adapter);

    std::string backup;
    if (!(inventory.flags & INV_BACKUP_SAVED)) {
        backup = SaveNvramBeforeManagementFlash(stage, adapter);
        if (backup.empty()) {
            // Without a copy of the NVRAM nothing is written, as the flasher
            // itself does when its backup fails.
            MarkRun<RUN_ERRORS>();
            log_write("ERROR: Upgrade of %s MAC: %-12s failed: the NVRAM could not be saved to %s\n",
                      inventory.description, inventory.mac, BACKUP_DIR);
            ConsoleOnly("ERROR: Upgrade of %s MAC: %-12s failed.\n", inventory.description, inventory.mac);
            return 1;
        }
    }

    // The command as it is traced names the log redirection; the run itself
    // gets the log file, opened for appending, as its standard output.
    const char* image = candidate.path[stage.component];
    const bool debug = OptionGiven<RUN_DEBUG>();
    const CommandLine command = {
        {FLASHER_PATH},
        {"-nseg"},
        {.word = debug ? "-debug" : "", .pass = CommandWord::Pass::UnlessEmpty},
        MacWord(inventory.mac, 12),
        {"seprg"},
        {"-a"},
        {image},
        {.word = Format(">> %s ", LOG_FILE), .pass = CommandWord::Pass::Never},
    };

    RecordStageStart(adapter, VersionsOf(stage, inventory, candidate), image, backup);
    const unsigned status = RunFlasher(command);
    RecordStage(adapter, VersionsOf(stage, inventory, candidate), image, backup, false, status);
    if (status != 0) ReportUpgradeFailure(inventory, status, stage.stage.decimal_error_lines);
    RecordUpgradeRun(inventory, stage.stage.verify_jumper);
    return static_cast<int>(status);
}

int RunStage(const ComponentRow& stage, const AdapterRecords& adapter) {
    return stage.stage.flasher_switch != nullptr ? RunUpgradeStage(stage, adapter) : RunManagementStage(stage, adapter);
}

}  // namespace

FlashVersions VersionsOf(const ComponentRow& stage, const AdapterInventory& inv, const ImageCandidate& cand) {
    return VersionsKnownBy(stage.names.key, stage, inv, cand);
}

FlashVersions RestoreVersionsOf(const AdapterInventory& inv, const ImageCandidate& cand) {
    return VersionsKnownBy(NVRAM_RESTORE.key, COMPONENTS[NVRAM_RESTORE.known_by], inv, cand);
}

void ConsoleOnly(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    log_disable();
    Output("%s", text.c_str());
    log_enable();
}

std::string BackupFileName(const ComponentRow& stage, const AdapterInventory& inventory,
                           const ImageCandidate& candidate) {
    const ComponentRow* row = &stage;
    // The boot code stage names what is installed now, which is what the
    // flasher saves; the stages after it name what it has just flashed.
    const FirmwareVersion& bc = row->backup.bc_flashed && (candidate.flags & CAND_BC)
                                    ? candidate.offered[FIRMWARE_BOOT_CODE]
                                    : inventory.installed[FIRMWARE_BOOT_CODE];
    std::string name = Format("%s%-12s.bc%lu.%lu", BACKUP_DIR, inventory.mac, U(bc.major), U(bc.minor));
    if (row->backup.bc_build) name += Format(".%lu", U(inventory.installed[FIRMWARE_BOOT_CODE].build));
    const ComponentRow* tail = row;
    if (row->backup.tail_from[0] != FIRMWARE_COMPONENTS) {
        tail = nullptr;
        for (const FirmwareComponent from : row->backup.tail_from) {
            if (from != FIRMWARE_COMPONENTS && (candidate.flags & COMPONENTS[from].info_bit)) {
                tail = &COMPONENTS[from];
                break;
            }
        }
    }
    if (tail != nullptr) {
        FirmwareVersion named = inventory.installed[tail->component];
        if (tail->backup.version_when != 0) {
            // The first installed image among those the bits name (in the
            // rows' order: CLP before iSCSI), else zeros.
            named = FirmwareVersion{};
            for (const ComponentRow& installed : COMPONENTS) {
                if ((installed.installed_bit & tail->backup.version_when) &&
                    (inventory.flags & installed.installed_bit)) {
                    named = inventory.installed[installed.component];
                    break;
                }
            }
        }
        name += tail->backup.tag + FirmwareVersionText(named, tail->names.triple);
    }
    return name + BACKUP_SUFFIX;
}

int RestoreNvram(const AdapterRecords& adapter) {
    const AdapterInventory& inventory = adapter.inventory;
    const ImageCandidate& candidate = adapter.candidate;
    if (!(candidate.flags & NVRAM_RESTORE.selected_bit)) return 0;

    ShowNotice(NOTICE_RESTORE, false);
    AnnounceAdapter(COMPONENTS[NVRAM_RESTORE.known_by].lines, inventory);
    char description[DESCRIPTION_SIZE] = {};
    DescribeRestore(inventory, candidate, description);
    Output("Restoring %s\n", description);
    // What the backup is, for the history, read before the flasher runs.
    const RestorePlan plan = MakeRestorePlan(inventory, candidate);
    HistoryRecord restore;
    restore.image_saved = plan.saved_rfc3339;
    restore.image_holds = BackupHoldsText(plan);
    restore.changes = RestoreChangesText(plan);

    const CommandLine command = {
        {FLASHER_PATH}, MacWord(inventory.mac_alt, 12), {"restorenvram"}, {RestorePath(candidate)}};

    RecordStageStart(adapter, RestoreVersionsOf(inventory, candidate), RestorePath(candidate), std::string());
    const unsigned status = RunFlasher(command);
    RecordStage(adapter, RestoreVersionsOf(inventory, candidate), RestorePath(candidate), std::string(), false, status,
                &restore);
    if (status != 0) {
        MarkRun<RUN_ERRORS>();
        log_write("ERROR: Restore of %s MAC: %-12s failed with internal error %x\n",
                  inventory.description, inventory.mac, status);
        ConsoleOnly("ERROR: Restore of %s MAC: %-12s failed.\n", inventory.description,
                    inventory.mac);
        return 3;
    }
    RecordUpgradeRun(inventory, true);
    return 0;
}

void UpgradeBootCode(const AdapterRecords& adapter) { RunStage(COMPONENTS[FIRMWARE_BOOT_CODE], adapter); }

void UpgradePXE(const AdapterRecords& adapter) { RunStage(COMPONENTS[FIRMWARE_PXE], adapter); }

void UpgradeIPMI(const AdapterRecords& adapter) { RunStage(COMPONENTS[FIRMWARE_IPMI], adapter); }

void UpgradeUMP(const AdapterRecords& adapter) { RunStage(COMPONENTS[FIRMWARE_UMP], adapter); }

void UpgradeCLP(const AdapterRecords& adapter) { RunStage(COMPONENTS[FIRMWARE_CLP], adapter); }

void FlashUpgradeImages(const AdapterRecords& adapter) {
    UpgradeBootCode(adapter);
    UpgradePXE(adapter);
    UpgradeIPMI(adapter);
    if (AdapterIsUmpCapable(adapter.record)) UpgradeUMP(adapter);
    UpgradeCLP(adapter);
}
