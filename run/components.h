// The firmware components of an adapter, one row each: what names it, its
// bits in the run's records, where its images are found, what the questions
// warn, how the flasher is told to write it and how its backup is named.
// The row's fields are grouped by their reader. Every routine that treats
// the components alike reads these rows (the report, the metrics and JSON
// of telvar-nvram, the planner, the questions, the flasher stages, the
// history, the pending updates, the restore plan); what is left to code is
// only what no row can say, each place saying so. The versions of a
// component are the records' arrays at its index (AdapterInventory
// `installed`, ImageCandidate `offered` and `path`). A new component is a
// row, its parser (adapters/firmware_scan.cpp, adapters/file_info.cpp) and
// its INV_ and CAND_ bits: docs/layout.md has the steps.
//
// The rows hold texts, never printf formats: the lines' formats stand in
// the code that prints them, where the compiler checks them, and a row only
// says how its lines begin and end ("\n" or "\r\n") and what they name.
#pragma once

#include <array>
#include <cstdint>

#include "run/paths.h"
#include "run/state.h"

inline constexpr std::array<FirmwareComponent, 3> NO_REPLACES = {FIRMWARE_COMPONENTS, FIRMWARE_COMPONENTS,
                                                                 FIRMWARE_COMPONENTS};

// How a row's lines begin and end. Each is "\n" or "\r\n".
struct ComponentLines {
    // Ends the selection's trace lines ("Examining ... files", the index
    // file's open failure, a file's read failure) and the stage's
    // "Upgrading" line.
    const char* end;
    // Ends the "Found <name> file" trace line; null: the row has none (the
    // index carries its version).
    const char* found_end;
    // Begin and end the adapter's lines: "Found <adapter> MAC: <mac> " before
    // the row's first question, "Selecting <adapter> MAC: <mac> " before its
    // stage.
    const char* adapter_lead;
    const char* adapter_end;
};

// The names, for every reader.
struct ComponentNames {
    const char* key;    // history records, metrics labels, JSON members: "boot_code"
    const char* label;  // the report's image column, the selection's trace lines: "BC"
    const char* name;   // in sentences: "Boot Code 3.6 to 3.7"
    bool triple;        // printed major.minor.build, else major.minor
    bool always_reported;  // the report prints it even when not read (0.0)
};

// Where the planner finds its images. Without an index file, every file of
// the directory is identified and matched on its content (boot code);
// otherwise the index maps PCI identity keys to file names.
struct ComponentSource {
    uint32_t examined_when;  // INV_* bits: the adapter is examined when any is set
    bool ump_capable_only;   // examined and flashed only on UMP-capable adapters
    const char* directory;
    const char* index;
    // The index entry carries the version too, which must be the file's (CLP).
    bool version_in_index;
};

// The question. A newer image defaults to yes; any other (same, older,
// version unknown) is warned about and defaults to no.
struct ComponentQuestion {
    // The change description: "<name> <installed> to <offered>". With
    // `replaces`, the first of those components that is installed names the
    // installed side ("PXE 8.4.1 to CLP 2.5.10"), and with none installed
    // nothing is described; without (all FIRMWARE_COMPONENTS), the row's own.
    std::array<FirmwareComponent, 3> replaces = NO_REPLACES;
    // Each kind of image is compared with the installed image of its own
    // kind; one that the adapter does not hold (CLP beside a PXE agent or
    // iSCSI image) is added, and offered as newer. INV_* bits whose image
    // an added one may take the place of: with any set, RUN_OVERRIDE is set
    // too (in the old directory format the flasher puts CLP in the place of
    // the PXE agent, whose version it would compare).
    uint32_t replaces_forced;
    const char* warning_same;  // texts, printed as they stand
    const char* warning_older;
    bool warning_console_only;  // the warning is not logged
    bool sets_override;         // a not-newer offer sets RUN_OVERRIDE
};

// The flasher stage.
struct ComponentStage {
    const char* notice;     // printed by the first stage of the run, as it stands
    bool notice_logged;     // else console only
    bool selecting_always;  // else only when boot code was not selected (its stage named the adapter)
    // The component switch of the flasher's upgrade command; null: the
    // management firmware command ("-nseg ... seprg -a"), which never forces
    // and saves no backup of its own.
    const char* flasher_switch;
    bool override_forces;      // RUN_OVERRIDE adds -F, as RUN_FORCE does
    bool decimal_error_lines;  // the error lines carry the status in decimal and end in "\r\n"
    bool verify_jumper;        // a jumper-equipped adapter is read back after the run
};

// The backup name: BACKUP_DIR, the MAC in 12 columns, ".bc" and the boot
// code pair, then the tail: the tag and the installed version of the row
// itself, or, with `tail_from`, of the first of those rows whose version
// the candidate record holds (none: no tail).
struct ComponentBackup {
    bool bc_flashed;  // the boot code pair is the new one when boot code was selected (its stage ran first)
    bool bc_build;    // the boot code build before the tail
    const char* tag;
    // INV_* bits: the version of the first installed image among them (in
    // the rows' order), else 0s (0: always the row's own version).
    uint32_t version_when;
    std::array<FirmwareComponent, 3> tail_from = NO_REPLACES;
};

// A row with no selected bit is never flashed by the upgrade (iSCSI: CLP
// firmware takes its place); its source, question, stage and backup are
// empty.
struct ComponentRow {
    FirmwareComponent component;  // its own index in COMPONENTS and in the records' arrays
    uint32_t installed_bit;       // INV_*: its installed version is valid
    uint32_t selected_bit;        // CAND_*: its path was accepted for programming
    uint32_t info_bit;            // CAND_*_INFO: its offered version is valid
    ComponentNames names;
    ComponentLines lines;
    ComponentSource source;
    ComponentQuestion question;
    ComponentStage stage;
    ComponentBackup backup;
};

inline constexpr char NOTICE_UPGRADE[] = "\nThe Firmware Upgrade will take several minutes.  Please be patient.\n";
inline constexpr char NOTICE_UPGRADE_CR[] = "\r\nThe Firmware Upgrade will take several minutes.  Please be patient\n";

inline constexpr ComponentLines PLAIN_LINES = {
    .end = "\n", .found_end = "\n", .adapter_lead = "\n", .adapter_end = "\n"};

inline constexpr std::array<ComponentRow, FIRMWARE_COMPONENTS> COMPONENTS = {{
    {
        .component = FIRMWARE_BOOT_CODE,
        .installed_bit = INV_BOOTCODE,
        .selected_bit = CAND_BC,
        .info_bit = CAND_BC_INFO,
        .names = {.key = "boot_code", .label = "BC", .name = "Boot Code", .triple = false, .always_reported = true},
        .lines = PLAIN_LINES,
        .source = {.examined_when = INV_BOOTCODE,
                   .ump_capable_only = false,
                   .directory = BOOTCODE_DIR,
                   .index = nullptr,
                   .version_in_index = false},
        .question = {.replaces = NO_REPLACES,
                     .replaces_forced = 0,
                     .warning_same =
                         "*** WARNING *** - Installed Boot Code is the same version as selected Boot Code.\n",
                     .warning_older = "*** WARNING *** - Installed Boot Code is more recent than selected Boot Code.\n",
                     .warning_console_only = false,
                     .sets_override = true},
        .stage = {.notice = NOTICE_UPGRADE,
                  .notice_logged = false,
                  .selecting_always = true,
                  .flasher_switch = "-bc",
                  .override_forces = true,
                  .decimal_error_lines = false,
                  .verify_jumper = true},
        .backup = {.bc_flashed = false,
                   .bc_build = false,
                   .tag = nullptr,
                   .version_when = 0,
                   .tail_from = {FIRMWARE_PXE, FIRMWARE_IPMI, FIRMWARE_COMPONENTS}},
    },
    {
        .component = FIRMWARE_PXE,
        .installed_bit = INV_PXE,
        .selected_bit = CAND_PXE,
        .info_bit = CAND_PXE_INFO,
        .names = {.key = "pxe", .label = "PXE", .name = "PXE", .triple = true, .always_reported = false},
        .lines = PLAIN_LINES,
        .source = {.examined_when = INV_PXE,
                   .ump_capable_only = false,
                   .directory = PXE_DIR,
                   .index = PXE_INFO,
                   .version_in_index = false},
        .question = {.replaces = NO_REPLACES,
                     .replaces_forced = 0,
                     .warning_same = "*** WARNING *** - Installed PXE is the same version as selected PXE.\n",
                     .warning_older = "*** WARNING *** - Installed PXE is more recent than selected PXE.\n",
                     .warning_console_only = false,
                     .sets_override = true},
        .stage = {.notice = NOTICE_UPGRADE,
                  .notice_logged = false,
                  .selecting_always = false,
                  .flasher_switch = "-mba",
                  .override_forces = true,
                  .decimal_error_lines = false,
                  .verify_jumper = true},
        .backup = {.bc_flashed = true, .bc_build = false, .tag = ".p", .version_when = 0, .tail_from = NO_REPLACES},
    },
    {
        .component = FIRMWARE_CLP,
        .installed_bit = INV_CLP,
        .selected_bit = CAND_CLP,
        .info_bit = CAND_CLP_INFO,
        .names = {.key = "clp", .label = "CLP", .name = "CLP", .triple = true, .always_reported = false},
        .lines = {.end = "\n", .found_end = nullptr, .adapter_lead = "\n", .adapter_end = "\n"},
        .source = {.examined_when = INV_CLP | INV_ISCSI | INV_PXE,
                   .ump_capable_only = false,
                   .directory = CLP_DIR,
                   .index = CLP_INFO,
                   .version_in_index = true},
        .question = {.replaces = {FIRMWARE_CLP, FIRMWARE_PXE, FIRMWARE_ISCSI},
                     .replaces_forced = INV_PXE,
                     .warning_same = "*** WARNING *** - Installed CLP is the same version as selected CLP.\n",
                     .warning_older = "*** WARNING *** - Installed CLP is more recent than selected CLP.\n",
                     .warning_console_only = false,
                     .sets_override = true},
        .stage = {.notice = NOTICE_UPGRADE,
                  .notice_logged = false,
                  .selecting_always = false,
                  .flasher_switch = "-mba",  // the same switch as PXE
                  .override_forces = true,
                  .decimal_error_lines = false,
                  .verify_jumper = true},
        .backup = {.bc_flashed = true,
                   .bc_build = false,
                   .tag = ".c",
                   .version_when = INV_CLP | INV_ISCSI,
                   .tail_from = NO_REPLACES},
    },
    {
        .component = FIRMWARE_ISCSI,
        .installed_bit = INV_ISCSI,
        .selected_bit = 0,
        .info_bit = 0,
        .names = {.key = "iscsi", .label = "iSCSI", .name = "iSCSI", .triple = true, .always_reported = false},
        .lines = {},
        .source = {},
        .question = {},
        .stage = {},
        .backup = {},
    },
    {
        .component = FIRMWARE_IPMI,
        .installed_bit = INV_IPMI,
        .selected_bit = CAND_IPMI,
        .info_bit = CAND_IPMI_INFO,
        .names = {.key = "ipmi", .label = "IPMI", .name = "IPMI", .triple = false, .always_reported = false},
        .lines = {.end = "\n", .found_end = "\r\n", .adapter_lead = "\r\n", .adapter_end = "\n"},
        .source = {.examined_when = INV_IPMI,
                   .ump_capable_only = false,
                   .directory = IPMI_DIR,
                   .index = IPMI_INFO,
                   .version_in_index = false},
        .question = {.replaces = NO_REPLACES,
                     .replaces_forced = 0,
                     .warning_same = "*** WARNING *** - Installed IPMI is the same version as selected IPMI.\n",
                     .warning_older = "*** WARNING *** - Installed IPMI is more recent than selected IPMI.\n",
                     .warning_console_only = false,
                     .sets_override = true},
        .stage = {.notice = NOTICE_UPGRADE_CR,
                  .notice_logged = false,
                  .selecting_always = false,
                  .flasher_switch = nullptr,
                  .override_forces = false,
                  .decimal_error_lines = false,
                  .verify_jumper = true},
        // The utility saves this backup itself, before the management
        // firmware command, which saves none.
        .backup = {.bc_flashed = false, .bc_build = false, .tag = ".i", .version_when = 0, .tail_from = NO_REPLACES},
    },
    {
        .component = FIRMWARE_UMP,
        .installed_bit = INV_UMP,
        .selected_bit = CAND_UMP,
        .info_bit = CAND_UMP_INFO,
        .names = {.key = "ump", .label = "UMP", .name = "UMP", .triple = false, .always_reported = false},
        .lines = {.end = "\r\n", .found_end = "\r\n", .adapter_lead = "\r\n", .adapter_end = "\r\n"},
        .source = {.examined_when = INV_UMP,
                   .ump_capable_only = true,
                   .directory = UMP_DIR,
                   .index = UMP_INFO,
                   .version_in_index = false},
        // For the operator only, and UMP never forces later runs.
        .question = {.replaces = NO_REPLACES,
                     .replaces_forced = 0,
                     .warning_same = "*** WARNING *** - Installed UMP is the same version as selected UMP.\r\n",
                     .warning_older = "*** WARNING *** - Installed UMP is more recent than selected UMP.\r\n",
                     .warning_console_only = true,
                     .sets_override = false},
        .stage = {.notice = NOTICE_UPGRADE_CR,
                  .notice_logged = true,
                  .selecting_always = false,
                  .flasher_switch = "-ump",
                  .override_forces = false,
                  .decimal_error_lines = true,
                  .verify_jumper = false},
        .backup = {.bc_flashed = true, .bc_build = true, .tag = ".i", .version_when = 0, .tail_from = NO_REPLACES},
    },
}};

// The order in which the upgrade asks its questions and runs the flasher.
inline constexpr std::array<FirmwareComponent, 5> FLASH_ORDER = {FIRMWARE_BOOT_CODE, FIRMWARE_PXE, FIRMWARE_IPMI,
                                                                FIRMWARE_UMP, FIRMWARE_CLP};

// The whole-NVRAM restore, which is no component: a backup of the adapter's
// whole NVRAM, chosen from the backup directory and flashed by the flasher's
// restore command. The history and the metrics name it beside the
// components; it is known by its boot code, whose fields of the candidate
// record hold the backup's path and what identification read of it.
struct WholeNvramRestore {
    const char* key;
    uint32_t selected_bit;
    FirmwareComponent known_by;
    const char* directory;
};
inline constexpr WholeNvramRestore NVRAM_RESTORE = {
    .key = "nvram", .selected_bit = CAND_RESTORE, .known_by = FIRMWARE_BOOT_CODE, .directory = BACKUP_DIR};

// The backup a restore run flashes: the path field of the component the
// restore is known by.
inline char (&RestorePath(ImageCandidate& candidate))[IMAGE_PATH_SIZE] {
    return candidate.path[NVRAM_RESTORE.known_by];
}
inline const char (&RestorePath(const ImageCandidate& candidate))[IMAGE_PATH_SIZE] {
    return candidate.path[NVRAM_RESTORE.known_by];
}
