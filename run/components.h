// The firmware components of an adapter, one row each: what names it, where
// its installed version and its candidate's version are kept, where its
// images are found, what the questions warn, how the flasher is told to
// write it and how its backup is named. Every routine that treats the
// components alike reads these rows (the report, the metrics and JSON of
// telvar-nvram, candidate discovery, the questions, the flasher stages, the
// history, the pending updates, the restore plan); what is left to code is
// only what no row can say, each place saying so. A new component is a row,
// its parser (adapters/firmware_scan.cpp, adapters/file_info.cpp) and its
// INV_ and CAND_ bits.
#pragma once

#include <array>
#include <cstdint>

#include "run/paths.h"
#include "run/state.h"

// The components in the report's order, which is the order of the rows.
// UMP firmware lives outside the NVRAM: no NVRAM image holds it.
enum FirmwareComponent : int {
    FIRMWARE_BOOT_CODE,
    FIRMWARE_PXE,
    FIRMWARE_CLP,
    FIRMWARE_ISCSI,
    FIRMWARE_IPMI,
    FIRMWARE_UMP,
    FIRMWARE_COMPONENTS
};

struct ComponentRow {
    FirmwareComponent component;  // its own index in COMPONENTS

    // --- names
    const char* key;    // history records, metrics labels, JSON members: "boot_code"
    const char* label;  // the report's image column: "BC"
    const char* name;   // in sentences: "Boot Code 3.6 to 3.7"
    bool triple;        // printed major.minor.build, else major.minor

    // --- what is installed (AdapterInventory)
    uint32_t installed_bit;                        // INV_*: `installed` is valid
    FirmwareVersion AdapterInventory::*installed;
    bool always_reported;                          // the report prints it even when not read (0.0)

    // --- the upgrade. A row with no selected bit is never flashed by the
    // upgrade (iSCSI: CLP firmware takes its place); its fields below are
    // empty.
    uint32_t selected_bit;  // CAND_*: `path` was accepted for programming
    uint32_t info_bit;      // CAND_*_INFO: `offered` is valid
    FirmwareVersion ImageCandidate::*offered;
    char (ImageCandidate::*path)[IMAGE_PATH_SIZE];
    uint32_t examined_when;  // INV_* bits: the adapter is examined when any is set
    bool ump_capable_only;   // examined and flashed only on UMP-capable adapters

    // Where its images are. Without an index file, every file of the
    // directory is identified and matched on its content (boot code);
    // otherwise the index maps PCI identity keys to file names.
    const char* directory;
    const char* index;
    // The index entry carries the version too, which must be the file's (CLP).
    bool version_in_index;

    // Lines of the selection (trace lines but the announcement).
    const char* examining;     // description, MAC; index-driven only
    const char* found;         // the path; null: none
    const char* open_failure;  // the index path, errno; index-driven only
    const char* read_failure;  // the path
    const char* announcement;  // "Found" line: description, MAC

    // The change description: "<name> <installed> to <offered>". With
    // `replaces`, the first of those components that is installed names the
    // installed side ("PXE 8.4.1 to CLP 2.5.10"), and with none installed
    // nothing is described; without (all FIRMWARE_COMPONENTS), the row's own.
    std::array<FirmwareComponent, 3> replaces;

    // The question. A newer image defaults to yes; any other (same, older,
    // version unknown) is warned about and defaults to no.
    const char* warning_same;
    const char* warning_older;
    bool warning_console_only;  // the warning is not logged
    bool sets_override;         // a not-newer offer sets RUN_OVERRIDE
    // Each kind of image is compared with the installed image of its own
    // kind; one that the adapter does not hold (CLP beside a PXE agent or
    // iSCSI image) is added, and offered as newer. INV_* bits whose image
    // an added one may take the place of: with any set, RUN_OVERRIDE is set
    // too (in the old directory format the flasher puts CLP in the place of
    // the PXE agent, whose version it would compare).
    uint32_t replaces_forced;

    // The flasher stage.
    const char* notice;        // printed by the first stage of the run
    bool notice_logged;        // else console only
    const char* selecting;     // description, MAC
    bool selecting_always;     // else only when boot code was not selected (its stage named the adapter)
    const char* upgrading;     // the change description
    // The component switch of the flasher's upgrade command; null: the
    // management firmware command ("-nseg ... seprg -a"), which never forces
    // and saves no backup of its own.
    const char* flasher_switch;
    bool override_forces;      // RUN_OVERRIDE adds -F, as RUN_FORCE does
    bool decimal_error_lines;  // the error lines carry the status in decimal and end in "\r\n"
    bool verify_jumper;        // a jumper-equipped adapter is read back after the run

    // The backup name: BACKUP_DIR, the MAC in 12 columns, ".bc" and the boot
    // code pair, then the tail: the tag and the installed version of the row
    // itself, or, with `backup_tail_from`, of the first of those rows whose
    // version the candidate record holds (none: no tail).
    bool backup_bc_flashed;  // the boot code pair is the new one when boot code was selected (its stage ran first)
    bool backup_bc_build;    // the boot code build before the tail
    const char* backup_tag;
    // INV_* bits: the version of the first installed image among them (in
    // the rows' order), else 0s (0: always the row's own version).
    uint32_t backup_version_when;
    std::array<FirmwareComponent, 3> backup_tail_from;
};

inline constexpr std::array<FirmwareComponent, 3> NO_REPLACES = {FIRMWARE_COMPONENTS, FIRMWARE_COMPONENTS,
                                                                 FIRMWARE_COMPONENTS};

inline constexpr char NOTICE_UPGRADE[] = "\nThe Firmware Upgrade will take several minutes.  Please be patient.\n";
inline constexpr char NOTICE_UPGRADE_CR[] = "\r\nThe Firmware Upgrade will take several minutes.  Please be patient\n";
inline constexpr char SELECTING_LINE[] = "\nSelecting %s MAC: %-12s \n";
inline constexpr char FOUND_LINE[] = "\nFound %s MAC: %-12s \n";
inline constexpr char READ_FAILURE_LINE[] = "Failed to get firmware information from file (%s)!\n";

inline constexpr std::array<ComponentRow, FIRMWARE_COMPONENTS> COMPONENTS = {{
    {
        .component = FIRMWARE_BOOT_CODE,
        .key = "boot_code",
        .label = "BC",
        .name = "Boot Code",
        .triple = false,
        .installed_bit = INV_BOOTCODE,
        .installed = &AdapterInventory::bc,
        .always_reported = true,
        .selected_bit = CAND_BC,
        .info_bit = CAND_BC_INFO,
        .offered = &ImageCandidate::bc,
        .path = &ImageCandidate::bc_path,
        .examined_when = INV_BOOTCODE,
        .ump_capable_only = false,
        .directory = BOOTCODE_DIR,
        .index = nullptr,
        .version_in_index = false,
        .examining = nullptr,
        .found = "Found Boot Code file (%s)!\n",
        .open_failure = nullptr,
        .read_failure = READ_FAILURE_LINE,
        .announcement = FOUND_LINE,
        .replaces = NO_REPLACES,
        .warning_same = "*** WARNING *** - Installed Boot Code is the same version as selected Boot Code.\n",
        .warning_older = "*** WARNING *** - Installed Boot Code is more recent than selected Boot Code.\n",
        .warning_console_only = false,
        .sets_override = true,
        .replaces_forced = 0,
        .notice = NOTICE_UPGRADE,
        .notice_logged = false,
        .selecting = SELECTING_LINE,
        .selecting_always = true,
        .upgrading = "Upgrading %s\n",
        .flasher_switch = "-bc",
        .override_forces = true,
        .decimal_error_lines = false,
        .verify_jumper = true,
        .backup_bc_flashed = false,
        .backup_bc_build = false,
        .backup_tag = nullptr,
        .backup_version_when = 0,
        .backup_tail_from = {FIRMWARE_PXE, FIRMWARE_IPMI, FIRMWARE_COMPONENTS},
    },
    {
        .component = FIRMWARE_PXE,
        .key = "pxe",
        .label = "PXE",
        .name = "PXE",
        .triple = true,
        .installed_bit = INV_PXE,
        .installed = &AdapterInventory::pxe,
        .always_reported = false,
        .selected_bit = CAND_PXE,
        .info_bit = CAND_PXE_INFO,
        .offered = &ImageCandidate::pxe,
        .path = &ImageCandidate::pxe_path,
        .examined_when = INV_PXE,
        .ump_capable_only = false,
        .directory = PXE_DIR,
        .index = PXE_INFO,
        .version_in_index = false,
        .examining = "Examining PXE files for %s MAC:%-12s\n",
        .found = "Found PXE file (%s)!\n",
        .open_failure = "SelectPXE() open() %s failed %lu\n",
        .read_failure = READ_FAILURE_LINE,
        .announcement = FOUND_LINE,
        .replaces = NO_REPLACES,
        .warning_same = "*** WARNING *** - Installed PXE is the same version as selected PXE.\n",
        .warning_older = "*** WARNING *** - Installed PXE is more recent than selected PXE.\n",
        .warning_console_only = false,
        .sets_override = true,
        .replaces_forced = 0,
        .notice = NOTICE_UPGRADE,
        .notice_logged = false,
        .selecting = SELECTING_LINE,
        .selecting_always = false,
        .upgrading = "Upgrading %s\n",
        .flasher_switch = "-mba",
        .override_forces = true,
        .decimal_error_lines = false,
        .verify_jumper = true,
        .backup_bc_flashed = true,
        .backup_bc_build = false,
        .backup_tag = ".p",
        .backup_version_when = 0,
        .backup_tail_from = NO_REPLACES,
    },
    {
        .component = FIRMWARE_CLP,
        .key = "clp",
        .label = "CLP",
        .name = "CLP",
        .triple = true,
        .installed_bit = INV_CLP,
        .installed = &AdapterInventory::clp,
        .always_reported = false,
        .selected_bit = CAND_CLP,
        .info_bit = CAND_CLP_INFO,
        .offered = &ImageCandidate::clp,
        .path = &ImageCandidate::clp_path,
        .examined_when = INV_CLP | INV_ISCSI | INV_PXE,
        .ump_capable_only = false,
        .directory = CLP_DIR,
        .index = CLP_INFO,
        .version_in_index = true,
        .examining = "Examining CLP files for %s MAC:%-12s\n",
        .found = nullptr,
        .open_failure = "SelectCLP() open() %s failed %lu\n",
        .read_failure = READ_FAILURE_LINE,
        .announcement = FOUND_LINE,
        .replaces = {FIRMWARE_CLP, FIRMWARE_PXE, FIRMWARE_ISCSI},
        .warning_same = "*** WARNING *** - Installed CLP is the same version as selected CLP.\n",
        .warning_older = "*** WARNING *** - Installed CLP is more recent than selected CLP.\n",
        .warning_console_only = false,
        .sets_override = true,
        .replaces_forced = INV_PXE,
        .notice = NOTICE_UPGRADE,
        .notice_logged = false,
        .selecting = SELECTING_LINE,
        .selecting_always = false,
        .upgrading = "Upgrading %s\n",
        .flasher_switch = "-mba",  // the same switch as PXE
        .override_forces = true,
        .decimal_error_lines = false,
        .verify_jumper = true,
        .backup_bc_flashed = true,
        .backup_bc_build = false,
        .backup_tag = ".c",
        .backup_version_when = INV_CLP | INV_ISCSI,
        .backup_tail_from = NO_REPLACES,
    },
    {
        .component = FIRMWARE_ISCSI,
        .key = "iscsi",
        .label = "iSCSI",
        .name = "iSCSI",
        .triple = true,
        .installed_bit = INV_ISCSI,
        .installed = &AdapterInventory::iscsi,
        .always_reported = false,
        .selected_bit = 0,
        .info_bit = 0,
        .offered = nullptr,
        .path = nullptr,
        .examined_when = 0,
        .ump_capable_only = false,
        .directory = nullptr,
        .index = nullptr,
        .version_in_index = false,
        .examining = nullptr,
        .found = nullptr,
        .open_failure = nullptr,
        .read_failure = nullptr,
        .announcement = nullptr,
        .replaces = NO_REPLACES,
        .warning_same = nullptr,
        .warning_older = nullptr,
        .warning_console_only = false,
        .sets_override = false,
        .replaces_forced = 0,
        .notice = nullptr,
        .notice_logged = false,
        .selecting = nullptr,
        .selecting_always = false,
        .upgrading = nullptr,
        .flasher_switch = nullptr,
        .override_forces = false,
        .decimal_error_lines = false,
        .verify_jumper = false,
        .backup_bc_flashed = false,
        .backup_bc_build = false,
        .backup_tag = nullptr,
        .backup_version_when = 0,
        .backup_tail_from = NO_REPLACES,
    },
    {
        .component = FIRMWARE_IPMI,
        .key = "ipmi",
        .label = "IPMI",
        .name = "IPMI",
        .triple = false,
        .installed_bit = INV_IPMI,
        .installed = &AdapterInventory::ipmi,
        .always_reported = false,
        .selected_bit = CAND_IPMI,
        .info_bit = CAND_IPMI_INFO,
        .offered = &ImageCandidate::ipmi,
        .path = &ImageCandidate::ipmi_path,
        .examined_when = INV_IPMI,
        .ump_capable_only = false,
        .directory = IPMI_DIR,
        .index = IPMI_INFO,
        .version_in_index = false,
        .examining = "Examining IPMI files for %s MAC:%-12s\n",
        .found = "Found IPMI file (%s)!\r\n",
        .open_failure = "SelectIPMI() open() %s failed %lu\n",
        .read_failure = READ_FAILURE_LINE,
        .announcement = "\r\nFound %s MAC: %-12s \n",
        .replaces = NO_REPLACES,
        .warning_same = "*** WARNING *** - Installed IPMI is the same version as selected IPMI.\n",
        .warning_older = "*** WARNING *** - Installed IPMI is more recent than selected IPMI.\n",
        .warning_console_only = false,
        .sets_override = true,
        .replaces_forced = 0,
        .notice = NOTICE_UPGRADE_CR,
        .notice_logged = false,
        .selecting = "\r\nSelecting %s MAC: %-12s \n",
        .selecting_always = false,
        .upgrading = "Upgrading %s\n",
        .flasher_switch = nullptr,
        .override_forces = false,
        .decimal_error_lines = false,
        .verify_jumper = true,
        // The utility saves this backup itself, before the management
        // firmware command, which saves none.
        .backup_bc_flashed = false,
        .backup_bc_build = false,
        .backup_tag = ".i",
        .backup_version_when = 0,
        .backup_tail_from = NO_REPLACES,
    },
    {
        .component = FIRMWARE_UMP,
        .key = "ump",
        .label = "UMP",
        .name = "UMP",
        .triple = false,
        .installed_bit = INV_UMP,
        .installed = &AdapterInventory::ump,
        .always_reported = false,
        .selected_bit = CAND_UMP,
        .info_bit = CAND_UMP_INFO,
        .offered = &ImageCandidate::ump,
        .path = &ImageCandidate::ump_path,
        .examined_when = INV_UMP,
        .ump_capable_only = true,
        .directory = UMP_DIR,
        .index = UMP_INFO,
        .version_in_index = false,
        .examining = "Examining UMP files for %s MAC:%-12s\r\n",
        .found = "Found UMP file (%s)!\r\n",
        .open_failure = "SelectUMP() open() %s failed %lu\r\n",
        .read_failure = "Failed to get firmware information from file (%s)!\r\n",
        .announcement = "\r\nFound %s MAC: %-12s \r\n",
        .replaces = NO_REPLACES,
        // For the operator only, and UMP never forces later runs.
        .warning_same = "*** WARNING *** - Installed UMP is the same version as selected UMP.\r\n",
        .warning_older = "*** WARNING *** - Installed UMP is more recent than selected UMP.\r\n",
        .warning_console_only = true,
        .sets_override = false,
        .replaces_forced = 0,
        .notice = NOTICE_UPGRADE_CR,
        .notice_logged = true,
        .selecting = "\r\nSelecting %s MAC: %-12s \r\n",
        .selecting_always = false,
        .upgrading = "Upgrading %s\r\n",
        .flasher_switch = "-ump",
        .override_forces = false,
        .decimal_error_lines = true,
        .verify_jumper = false,
        .backup_bc_flashed = true,
        .backup_bc_build = true,
        .backup_tag = ".i",
        .backup_version_when = 0,
        .backup_tail_from = NO_REPLACES,
    },
}};

// The order in which the upgrade asks its questions and runs the flasher.
inline constexpr std::array<FirmwareComponent, 5> FLASH_ORDER = {FIRMWARE_BOOT_CODE, FIRMWARE_PXE, FIRMWARE_IPMI,
                                                                FIRMWARE_UMP, FIRMWARE_CLP};

// The row whose selected bit is `selected_bit`; null for none (a restore).
const ComponentRow* ComponentOfStage(uint32_t selected_bit);
