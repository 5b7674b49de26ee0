// NVRAM geometry and validation of the bootstrap area, for the current
// adapter. Routines returning a status give 1 for success and 0 for failure;
// predicates that read a register deliver their answer through `answer`.
#pragma once

#include <cstdint>
#include <string>

#include "adapters/chip_family.h"
#include "images/nvram_layout.h"
#include "images/read_back.h"


// Flash configuration register and its bits.
constexpr uint32_t FLASH_CFG1_REGISTER = 0x7014;
constexpr uint32_t CFG_FLASH = 0x00000001;
constexpr uint32_t CFG_VENDOR_BIT1 = 0x00000002;
constexpr uint32_t CFG_VENDOR_ST = 0x01000000;
constexpr uint32_t CFG_LARGE = 0x02000000;  // families 4 and 5: buffered or 1 Mbit part
constexpr uint32_t CFG_LEGACY_SEEPROM = 0x80000000;
constexpr uint32_t CFG_VENDOR_MASK = 0x03000003;
constexpr uint32_t CFG_FLASH_BITS = CFG_FLASH | CFG_VENDOR_BIT1;
constexpr uint32_t CFG_VENDOR_SIZE_IN_NVRAM_45 = 0x01000003;  // family 4/5, bit 25 clear
constexpr uint32_t CFG_VENDOR_SIZE_IN_NVRAM = 0x03000001;

constexpr uint32_t FLASH_SIZE_SMALL = 0x10000;   // 64 KiB
constexpr uint32_t FLASH_SIZE_DEFAULT = 0x20000; // 128 KiB


int GetNVRAMInfo();
uint32_t GetNVRAMSize();
// How LearnAdapterNvramSize found the size.
enum class NvramSizeFinding {
    Valid,         // from a valid bootstrap area (GetNVRAMInfo)
    PartReported,  // the area is not valid; the size the part reports (GetNVRAMSize)
    NotValid,      // the area is not valid (or unreadable) and that was not allowed
    Unknown,       // no size of at least the bootstrap area could be learnt
};

// The size of the current adapter's whole NVRAM, for every program that
// reads, saves or rewrites it whole: GetNVRAMInfo's, or with `damaged_ok`
// (an interrupted upgrade leaves the bootstrap area invalid) the size the
// part reports. One rule for all: whole words only, and at least the
// bootstrap area, which every such program reads and rewrites. On Valid or
// PartReported, *size and the adapter's nvram_size hold the size.
NvramSizeFinding LearnAdapterNvramSize(bool damaged_ok, uint32_t* size);

// How the current adapter's part tells its size and addresses its boot
// code, from the flash configuration register alone (nothing of the NVRAM
// content is read). Returns 1, or 0 with the failure printed as
// GetNVRAMSize prints it. Sets flash_page_addressing on buffered flash.
int GetNvramGeometry(NvramGeometry* geometry);
int GetFlashCFG1(uint32_t* value);

// After a failed scan of the current adapter, which is in diagnostic mode:
// whether the library reads its NVRAM but the content would not read back
// (bootstrap area, size, boot code region, directory), as a write cut short
// leaves it, rather than the library failing. True with the first fault in
// *reason; false when the NVRAM cannot be read or reads back after all.
bool NvramContentDamaged(std::string* reason);

// What a whole NVRAM written onto the current adapter's part must fit: how
// the part tells its size and addresses its boot code, and its size where
// that is known without the content about to be replaced (a validated
// NVRAM's, or a flash part's fixed size; 0 otherwise, and the content's own
// size rule decides). Enters and leaves diagnostic mode. Returns 1, or 0
// when the part's type cannot be learnt (printed as GetNVRAMSize prints it).
struct RestoreTarget {
    NvramGeometry geometry;
    uint32_t size = 0;
};
int LearnRestoreTarget(RestoreTarget* target);
int IsLegacySeeprom(int* answer);
int IsBufferedFlash(int* answer);
int IsUnbufferedFlash(int* answer);

// The linear NVRAM offset of the current adapter's boot code from bytes
// 12..15 of `bootstrap`, converted from a page address on buffered flash
// (IsBufferedFlash is asked each time). Returns 1, or 0 when the flash type
// query failed (nothing printed).
int GetBootCodeOffset(const uint8_t* bootstrap, uint32_t* offset);
