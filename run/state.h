// Process-wide run state: the run flags, the per-adapter records and the
// arrays that hold them. Routines that work on one adapter take its records
// (AdapterRecords); g_currentAdapter names the adapter the management
// library's diagnostic mode and NVRAM reads work on (docs/layout.md).
//
// The run flags are one word of two kinds of bits:
// - option bits (RUN_OPTION_BITS): what the command line asked for. The
//   command line (utility/command_line.cpp) sets them once, before it calls
//   a driver, and nothing clears them; every other routine only reads them,
//   through OptionGiven. RUN_DEBUG is one of them: the utility's command line
//   has no option for it, so it stays clear there, while the flasher's own
//   command line (sim/flasher/dravel.cpp) sets it for -debug.
// - progress bits (RUN_PROGRESS_BITS): what the run has done so far. The
//   steps set and clear them as the run goes, through MarkRun and ClearRun,
//   and read them through RunReached.
// The readers and writers take their bits as a template argument, constrained
// to bits of their kind, so that a step cannot set an option bit
// (MarkRun<RUN_SILENT>() does not compile) nor mistake one kind for the other.
// g_runFlags is written directly in a few places only: the command line,
// which sets the option bits of its table (checked there to be option bits);
// the flasher's start (sim/flasher/dravel.cpp), which sets its whole word from
// its own command line; telvar-nvram's restore (tools/nvram), which sets
// RUN_RESTORE as the utility's -p does; and tests that set up a run.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mivo/mivo.h"

using RunFlags = uint32_t;

// RunFlags bits.
constexpr RunFlags RUN_DEBUG = 0x1;
constexpr RunFlags RUN_REPORT = 0x8;
constexpr RunFlags RUN_IMAGE_ARG = 0x10;
constexpr RunFlags RUN_CANCELLED = 0x20;
constexpr RunFlags RUN_SILENT = 0x40;
constexpr RunFlags RUN_FORCE = 0x80;
constexpr RunFlags RUN_RESTORE = 0x100;
constexpr RunFlags RUN_NOTICE_SHOWN = 0x400;
constexpr RunFlags RUN_LOG_OPEN = 0x800;
constexpr RunFlags RUN_LOG_ENABLED = 0x1000;
constexpr RunFlags RUN_ASSUME_DEFAULTS = 0x2000;
constexpr RunFlags RUN_VERIFY_PENDING = 0x4000;
constexpr RunFlags RUN_ERRORS = 0x8000;
constexpr RunFlags RUN_FLASHED = 0x10000;
constexpr RunFlags RUN_OVERRIDE = 0x8000000;

constexpr RunFlags RUN_OPTION_BITS =
    RUN_DEBUG | RUN_REPORT | RUN_IMAGE_ARG | RUN_SILENT | RUN_FORCE | RUN_RESTORE | RUN_ASSUME_DEFAULTS;
constexpr RunFlags RUN_PROGRESS_BITS = RUN_CANCELLED | RUN_NOTICE_SHOWN | RUN_LOG_OPEN | RUN_LOG_ENABLED |
                                       RUN_VERIFY_PENDING | RUN_ERRORS | RUN_FLASHED | RUN_OVERRIDE;
static_assert((RUN_OPTION_BITS & RUN_PROGRESS_BITS) == 0, "a run flag is either an option or progress");
// A bit added above belongs to one of the two masks.
static_assert((RUN_OPTION_BITS | RUN_PROGRESS_BITS) ==
                  (RUN_DEBUG | RUN_REPORT | RUN_IMAGE_ARG | RUN_CANCELLED | RUN_SILENT | RUN_FORCE | RUN_RESTORE |
                   RUN_NOTICE_SHOWN | RUN_LOG_OPEN | RUN_LOG_ENABLED | RUN_ASSUME_DEFAULTS | RUN_VERIFY_PENDING |
                   RUN_ERRORS | RUN_FLASHED | RUN_OVERRIDE),
              "every run flag is an option or progress");

// True when `bits` is a non-empty set of bits of `mask` only.
constexpr bool RunFlagsOf(RunFlags bits, RunFlags mask) { return bits != 0 && (bits & ~mask) == 0; }
template <RunFlags Bits>
concept OptionBits = RunFlagsOf(Bits, RUN_OPTION_BITS);
template <RunFlags Bits>
concept ProgressBits = RunFlagsOf(Bits, RUN_PROGRESS_BITS);

// AdapterRecord.boot_info_flags: the boot code image carries a version header.
constexpr uint32_t BOOT_VERSION_IN_IMAGE = 0x1;

// AdapterRecord.nvram_state once the bootstrap area was read and validated.
constexpr uint32_t NVRAM_STATE_VALID = 3;

constexpr uint32_t NVRAM_HEADER_SIZE = 512;
constexpr uint32_t MAC_TEXT_SIZE = 13;
constexpr uint32_t DESCRIPTION_SIZE = 80;
constexpr uint32_t IMAGE_PATH_SIZE = 4096;

// A firmware version. Boot code, IPMI and UMP versions are pairs
// (major.minor, build 0); PXE, CLP and iSCSI versions are triples. Compared
// field by field as unsigned numbers (CompareVersions), so 3.10 is newer
// than 3.9. Which components carry three numbers: run/components.h.
struct FirmwareVersion {
    uint32_t major, minor, build;
    bool operator==(const FirmwareVersion&) const = default;
};

struct AdapterRecord {
    MIVO_NIC_INFO nic_info;
    MIVO_PHY_NIC phy_nic;
    uint32_t nvram_state;
    uint8_t nvram_header[NVRAM_HEADER_SIZE];
    uint32_t diag_open;
    uint32_t nvram_size;
    uint32_t flash_page_addressing;
    uint32_t nvram_dirty;
    uint32_t boot_info_flags;
};

// AdapterInventory.flags bits.
constexpr uint32_t INV_PXE = 0x1;
constexpr uint32_t INV_BOOTCODE = 0x2;
constexpr uint32_t INV_ANNOUNCED = 0x4;
constexpr uint32_t INV_BC_FILE_FOUND = 0x8;
constexpr uint32_t INV_IPMI = 0x10;
constexpr uint32_t INV_UMP = 0x20;
constexpr uint32_t INV_CLP = 0x40;
constexpr uint32_t INV_ISCSI = 0x80;
// An upgrade stage of this run saved the adapter's NVRAM to a backup.
constexpr uint32_t INV_BACKUP_SAVED = 0x100;
// Restore runs only: the library reads the adapter's NVRAM, but its content
// does not validate (a write cut short leaves it so). Its identity is the
// library's record; nvram_damage says what is wrong.
constexpr uint32_t INV_NVRAM_DAMAGED = 0x200;

// The firmware components in the report's order, which is the order of the
// rows of run/components.h. UMP firmware lives outside the NVRAM: no NVRAM
// image holds it.
enum FirmwareComponent : int {
    FIRMWARE_BOOT_CODE,
    FIRMWARE_PXE,
    FIRMWARE_CLP,
    FIRMWARE_ISCSI,
    FIRMWARE_IPMI,
    FIRMWARE_UMP,
    FIRMWARE_COMPONENTS
};

// What is installed in one adapter. Each version is valid when its INV_*
// bit is set (the table of components, run/components.h, names the bit of
// each component); the boot code version is printed whether or not it was
// read (0.0 then).
struct AdapterInventory {
    uint32_t flags;
    char description[DESCRIPTION_SIZE];
    uint16_t device_id, subsys_device_id, vendor_id, subsys_vendor_id;
    char mac[MAC_TEXT_SIZE];
    char mac_alt[MAC_TEXT_SIZE];
    // The installed version of each component. Each kind of option ROM has
    // its own, each number read from one byte. The boot code's build is
    // never filled and stays 0; only the UMP backup name prints it
    // (".bc3.6.0.i1.2.bin").
    std::array<FirmwareVersion, FIRMWARE_COMPONENTS> installed;
    std::string nvram_damage;  // INV_NVRAM_DAMAGED: why the content does not validate
};

// ImageCandidate.flags bits.
constexpr uint32_t CAND_PXE_INFO = 0x1;
constexpr uint32_t CAND_BC_INFO = 0x2;
constexpr uint32_t CAND_RESTORE = 0x4;
constexpr uint32_t CAND_BC = 0x8;
constexpr uint32_t CAND_PXE = 0x10;
constexpr uint32_t CAND_IPMI_INFO = 0x20;
constexpr uint32_t CAND_IPMI = 0x40;
constexpr uint32_t CAND_UMP_INFO = 0x80;
constexpr uint32_t CAND_UMP = 0x100;
constexpr uint32_t CAND_CLP = 0x200;
constexpr uint32_t CAND_CLP_INFO = 0x400;

// The image files chosen for one adapter and what they carry. A version is
// valid when its CAND_*_INFO bit is set, a path when its selection bit is.
// The boot code's fields hold what identification read of a whole NVRAM
// image: the boot code's, or a restore's backup (run/components.h,
// NVRAM_RESTORE), with the PCI identity and MAC address it was saved from.
// The CLP version is the one from the clp.info entry, not from the file.
struct ImageCandidate {
    uint32_t flags;
    char path[FIRMWARE_COMPONENTS][IMAGE_PATH_SIZE];
    std::array<FirmwareVersion, FIRMWARE_COMPONENTS> offered;
    uint16_t device_id, subsys_device_id, vendor_id, subsys_vendor_id;
    char mac[MAC_TEXT_SIZE];
};

extern RunFlags g_runFlags;

// Whether any of the option bits Bits was given on the command line.
template <RunFlags Bits>
    requires OptionBits<Bits>
inline bool OptionGiven() {
    return (g_runFlags & Bits) != 0;
}

// Whether the run has reached any of the progress bits Bits.
template <RunFlags Bits>
    requires ProgressBits<Bits>
inline bool RunReached() {
    return (g_runFlags & Bits) != 0;
}

template <RunFlags Bits>
    requires ProgressBits<Bits>
inline void MarkRun() {
    g_runFlags |= Bits;
}

template <RunFlags Bits>
    requires ProgressBits<Bits>
inline void ClearRun() {
    g_runFlags &= ~Bits;
}

// One element per supported adapter, all three indexed alike; sized once per
// run and kept until the process ends.
extern std::vector<AdapterRecord> g_adapters;
extern std::vector<AdapterInventory> g_inventory;
extern std::vector<ImageCandidate> g_candidates;
extern uint32_t g_adapterCount;
extern uint32_t g_currentAdapter;
extern FILE* g_logFile;

inline AdapterRecord& CurrentAdapter() { return g_adapters[g_currentAdapter]; }

// The three records of one adapter, as the routines that work on one
// adapter take them: the library's record, what is installed and what the
// run accepted for it.
struct AdapterRecords {
    AdapterRecord& record;
    AdapterInventory& inventory;
    ImageCandidate& candidate;
};

inline AdapterRecords RecordsOf(uint32_t index) { return {g_adapters[index], g_inventory[index], g_candidates[index]}; }

// A zero-terminated copy of a fixed-size text field that may lack its
// terminator (library records are outside input).
template <size_t N>
inline std::string FieldText(const char (&field)[N]) {
    size_t length = 0;
    while (length < N && field[length] != '\0') length++;
    return std::string(field, length);
}
