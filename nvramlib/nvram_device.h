// The device side of the NVRAM programming library on g_currentAdapter: the
// NVRAM access mode and flash device (GetNVRAMInfo must have found the NVRAM
// size), the PXE version word, a bit field of a manufacturing configuration
// word, switching the current adapter and the device predicates. Status
// codes are the NVLIB_* codes of nvramlib/directory.h.
#pragma once

#include <cstdint>

// The two devices IsListedDevice recognises.
constexpr uint32_t LISTED_DEVICE_ID_A = 0x16B1;
constexpr uint32_t LISTED_DEVICE_ID_B = 0x16B7;

// Bits of the flash configuration register read only by the descriptions.
constexpr uint32_t CFG_PASSTHRU = 0x00000004;
constexpr uint32_t CFG_BITBANG = 0x00000008;

// nic_info.feature_bits: the manufacturing block's second configuration word
// is the one in use (families 2 and the UMP-capable ones).
constexpr uint32_t FEATURE_SECOND_CONFIG_WORD = 0x4;

// Prints the NVRAM access mode (and the flash device on the new access
// families). 0, or 33 when the flash register cannot be read.
uint32_t ShowNvramMode();

// Prints the access mode and the flash device from the flash register.
// 0, or 33 when the register cannot be read.
uint32_t ShowFlashDevice();

// The first four version bytes of the PXE image (build, minor, major, next),
// first byte least significant, in *word. 1 found; 0 no PXE image or the
// NVRAM information is not available; 4 an NVRAM read failed.
// Kept as part of the programming library's documented interface, though
// no program of this system calls it.
uint32_t GetPxeVersionWord(uint32_t* word);

// Sets the bit field `mask` of the configuration word in use to `value`
// (shifted to the mask's lowest bit; bits outside the mask are dropped) and
// writes the bootstrap area back with a new manufacturing CRC. 0 done or
// nothing to change (also for mask 0); 41 driver not loaded; 4 NVRAM
// information not available; 18 write failed.
uint32_t SetNvramConfigBits(uint32_t value, uint32_t mask);

// Leaves diagnostic mode on the current adapter and enters it on adapter
// `index`, which becomes current. 0, or 8 when entering failed (the adapter
// is current all the same) or `index` names no adapter (nothing changes).
// Kept as part of the programming library's documented interface, though
// no program of this system calls it.
uint32_t SwitchAdapter(uint32_t index);

// FEATURE_SECOND_CONFIG_WORD (4) when the second configuration word is in
// use, else 0.
int UsesSecondConfigWord();
bool IsListedDevice();
