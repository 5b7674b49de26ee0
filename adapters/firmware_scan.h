// Scan of the firmware images installed in the current adapter's NVRAM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run/state.h"

// Fills the installed versions and presence bits of `inventory` (the current
// adapter's record). Returns 0, NVRAM_STATUS_INVALID or NVRAM_STATUS_FLASH_QUERY.
int ScanInstalledFirmware(AdapterInventory& inventory);

// 1 when the current adapter's directory is typed, 0 for the old format;
// records the boot code version in the current adapter's inventory record.
int DirNVRAMIsTyped();

int DirNVRAMGetBootStartandLen(uint32_t* start, uint32_t* length, uint32_t* has_extension);

// A version text of the library's ASF record this long or longer, with a
// '.' that has a character before it, names a UMP version.
constexpr size_t UMP_TEXT_MIN_LENGTH = 5;

// 0 with found set to 1 when the library reports a UMP version, 2 otherwise.
int GetUmpVersion(int* major, int* minor, int* found);
