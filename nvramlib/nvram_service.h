// Service routines of the NVRAM programming library that program no image:
// saving the whole NVRAM, length-prefixed data files, a word dump, the NVRAM
// access mode and flash device, the PXE version word, a bit field of a
// manufacturing configuration word, switching the current adapter, chip
// family predicates and a text helper. They work on g_currentAdapter, whose
// NVRAM size GetNVRAMInfo must have found for CreateFile and the
// descriptions; status codes are the NVLIB_* codes of nvramlib/directory.h.
#pragma once

#include <cstddef>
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

// Saves NVRAM bytes 0 .. nvram_size - 1 to `path`, mode 0600, through a
// temporary file beside it renamed over `path` once written and flushed (a
// link at `path` is replaced). 0, 10 (not created), 4 (NVRAM read failed) or
// 11 (file write failed); a failure leaves `path` as it was and no
// temporary file.
uint32_t CreateFile(const char* path);

// Writes a data file: the length as four bytes, least significant first, then
// the data. 0, or 1 when the file cannot be opened or written.
uint32_t SaveDataFile(const char* path, const uint8_t* data, uint32_t length);

// Loads a data file written by SaveDataFile whose stored length must be
// `expected_length`, into `buffer` of that many bytes. 0, or 1 when the file
// cannot be opened, stores another length or ends early. Prints nothing.
uint32_t LoadDataFile(const char* path, uint8_t* buffer, uint32_t expected_length);

// Prints the words of byte addresses first, first + 4, ... last, eight a
// line, each as the big-endian value of its bytes; `data` (of `data_size`
// bytes) holds the word of `first` at its start. Words beyond the data are
// not printed. Returns 0.
uint32_t DumpWords(uint32_t first, uint32_t last, const uint8_t* data, size_t data_size);

// Prints the NVRAM access mode (and the flash device on the new access
// families). 0, or 33 when the flash register cannot be read.
uint32_t ShowNvramMode();

// Prints the access mode and the flash device from the flash register.
// 0, or 33 when the register cannot be read.
uint32_t ShowFlashDevice();

// The first four version bytes of the PXE image (build, minor, major, next),
// first byte least significant, in *word. 1 found; 0 no PXE image or the
// NVRAM information is not available; 4 an NVRAM read failed.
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
uint32_t SwitchAdapter(uint32_t index);

// Chip family predicates on the current adapter's asic_rev family code.
int IsFamily0();
int IsFamily1();
int IsFamily2();
int IsFamily3();
int IsNewAccessFamily();
int IsKnownFamily();
// FEATURE_SECOND_CONFIG_WORD (4) when the second configuration word is in
// use, else 0.
int UsesSecondConfigWord();
int IsListedDevice();

// Advances *cursor over spaces and tabs; returns the character it stops at.
int SkipBlanks(const char** cursor);
