// Editing the image directory of the current adapter's NVRAM and finding
// room for images: find, take and erase entries, first-fit allocation above
// the bootstrap area, and compaction that moves images down to close gaps.
//
// Every routine works on g_currentAdapter through the management library and
// sets the adapter's nvram_dirty before each write. The space routines take
// the NVRAM size from the adapter record, so GetNVRAMInfo must have run for
// the adapter first. Offsets and lengths read from the NVRAM are not trusted:
// sums are formed in 64 bits and nothing is read or written outside the
// NVRAM's stated size or outside a buffer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "adapters/library_session.h"
#include "adapters/nvram_info.h"
#include "images/nvram_layout.h"
#include "images/nvram_source.h"

// Status codes of the NVRAM programming library (0 is success). The NVRAM
// read and flash query codes are those of the geometry routines.
constexpr uint32_t NVLIB_OK = 0;
constexpr uint32_t NVLIB_DATA_FILE_FAILED = 1;    // data file not opened, wrong length or short
constexpr uint32_t NVLIB_READ_FAILED = NVRAM_STATUS_INVALID;  // NVRAM unreadable or invalid
constexpr uint32_t NVLIB_DIAG_FAILED = 8;         // entering diagnostic mode failed
constexpr uint32_t NVLIB_FILE_NOT_CREATED = 10;
constexpr uint32_t NVLIB_FILE_WRITE_FAILED = 11;
constexpr uint32_t NVLIB_FILE_READ_FAILED = 13;
constexpr uint32_t NVLIB_WRITE_FAILED = 18;
constexpr uint32_t NVLIB_NO_FREE_ENTRY = 25;
constexpr uint32_t NVLIB_BAD_IMAGE_FILE = 26;     // not a (sound) segmented image
constexpr uint32_t NVLIB_NO_SPACE = 27;
constexpr uint32_t NVLIB_NO_SUCH_ENTRY = 30;
constexpr uint32_t NVLIB_ERASE_FAILED = 31;
constexpr uint32_t NVLIB_ENTRY_EXISTS = 32;
constexpr uint32_t NVLIB_FLASH_QUERY = NVRAM_STATUS_FLASH_QUERY;
constexpr uint32_t NVLIB_NO_MEMORY = 34;
constexpr uint32_t NVLIB_DRIVER_NOT_LOADED = 41;
constexpr uint32_t NVLIB_WOULD_NOT_READ_BACK = 42;  // refused: the result would not read back

// A copy of the image directory: NVRAM bytes 20..115, the 8 entries of three
// big-endian words each.
constexpr uint32_t DIR_COPY_SIZE = DIR_ENTRIES * DIR_ENTRY_SIZE;
using DirectoryCopy = std::array<uint8_t, DIR_COPY_SIZE>;

// Region numbers: the boot code, then directory entries 0..7.
constexpr int REGION_BOOT_CODE = -1;

// Reads the directory into `directory` and looks for the first entry in use
// of `type`. Found: with `reuse` set, its code_len is cleared in the copy (its
// space counts as free) and 0 is returned with its index; without, 32 with
// its index. Not found: 0 with the first free entry, or 25 when none is free.
// 4 when the read fails.
uint32_t DirFindEntry(DirectoryCopy& directory, uint32_t type, uint32_t* index, int reuse);

// 0 with the index of the first entry in use of `type`, 30 without one, 4
// when the directory cannot be read.
uint32_t DirFind(uint32_t type, uint32_t* index);

// Zeroes the first entry of `type` in the NVRAM: 0, the status of DirFind,
// or 31 when the write fails.
// Kept as part of the programming library's documented interface, though
// no program of this system calls it.
uint32_t DirEraseEntry(uint32_t type);

// Region `region` (REGION_BOOT_CODE or an entry index 0..7): its start, length
// in bytes and, for entries, type. The boot code region leaves *type alone.
void DirGetRegion(int region, const DirectoryCopy& directory, uint32_t boot_start, uint32_t boot_length,
                  uint32_t* start, uint32_t* length, uint32_t* type);

// First fit from offset 512 for `size` bytes (rounded up to whole words)
// below the NVRAM size or the start of a type 8 image, around the boot code
// when `include_boot_code` is set and around every entry of the copy. When
// nothing fits, compacts the images with DirRemoveAllProgramGap. Returns 0
// with the offset, or the status of the boot code query or the compaction.
uint32_t DirFindSpace(DirectoryCopy& directory, uint32_t* offset, uint32_t size, int include_boot_code);

// Moves the boot code and the images (but never a type 8 image) down towards
// offset 512 until a gap of `size` bytes opens; updates the copy, writes the
// moved entries' start words and, for the boot code, the bootstrap header
// with its CRC. Returns 0 with the gap's offset, 4, 18, 27 or 34. *boot_start
// follows the boot code when it moves.
uint32_t DirRemoveAllProgramGap(DirectoryCopy& directory, uint32_t* boot_start, uint32_t boot_length,
                                uint32_t* offset, uint32_t size);

// Makes room for `size` bytes at offset 512 by moving every image (but a
// type 8 one) up behind it, in entry order. Refuses with 27, writing nothing,
// when the room and the shifted images would not fit below the limit or would
// overlap the boot code. Returns 0 with offset 512, or 4, 18, 27, 33.
// Kept as part of the programming library's documented interface, though
// no program of this system calls it.
uint32_t DirShiftAllPrograms(DirectoryCopy& directory, uint32_t* offset, uint32_t size);

// The name of an image type; every type from 9 up is "Unknown".
const char* DirTypeName(uint32_t type);

// Prints the message that tells the operator the NVRAM may be damaged.
void ReportWriteFailure();

// WriteNvram (adapters/nvram_access.h) whose failure is traced as
// "MivoWriteFirmware() failed <status>, offset <offset>, len <bytes>" and the
// ReportWriteFailure message printed. Returns the library status.
uint32_t WriteNvramOrReport(uint64_t offset, const void* data, uint32_t words);

// A run of neighbouring 32-bit words to write: byte offset and word count.
struct WordRun {
    uint32_t offset;
    uint32_t words;
};

// The words of `target` that differ from `current` (the same size), as the
// runs in which to write them: runs of at most 1024 words in the image
// area first, then the bootstrap area as one run from its first to its last
// differing word. The bootstrap area holds the magic, the directory and both
// check words: written last and in a single call, a failure part-way leaves
// the old, valid area pointing at images that are still there.
std::vector<WordRun> CollectChangedRuns(const std::vector<uint8_t>& current, const std::vector<uint8_t>& target);
// The words of all `runs` together.
uint64_t RunWords(const std::vector<WordRun>& runs);

// Puts the current adapter's NVRAM back to `before`, its whole content as it
// was before a change that failed or was refused: reads the NVRAM, writes
// every run that differs (CollectChangedRuns) and reads it again. Returns the
// number of bytes that still differ (0: put back as it was); *first is the
// offset of the first of them. A read that fails counts as every byte.
// *changed tells whether the NVRAM differed from `before` at all.
uint64_t PutNvramBack(const std::vector<uint8_t>& before, uint32_t* first, bool* changed);

// The end of a failure line that says what became of the NVRAM after
// PutNvramBack returned `differing`, `first`: "; the NVRAM was put back as
// it was" or what stays changed.
std::string PutBackText(uint64_t differing, uint32_t first);

// Reads the current adapter's whole NVRAM, nvram_size bytes (GetNVRAMInfo
// must have run). False when a read fails (nothing printed).
bool ReadAdapterNvram(std::vector<uint8_t>* nvram);

// The check every write of the library makes before it writes: `target` is
// the whole NVRAM the current adapter would be left with, `current` what it
// holds now. Unless `target` reads back (images/read_back.h) with the size
// of the part and the MAC address and PCI identity of `current`, prints
// "Refused: the NVRAM would not read back: <why>\r\n" and returns
// NVLIB_WOULD_NOT_READ_BACK; 33 when the flash type cannot be learnt; else 0.
uint32_t RefuseUnlessReadsBack(const std::vector<uint8_t>& current, const std::vector<uint8_t>& target);
