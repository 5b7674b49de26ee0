/*
 * Finds, takes and erases entries of the image directory, places new images in the current
 * adapter's NVRAM, and restores the NVRAM after a failed change. Each routine works on a
 * DirectoryCopy of the entries read with ReadDirectory; regions are numbered REGION_BOOT_CODE for
 * the boot code and 0..LAST_REGION for the entries. DirFindSpace tries a first fit above
 * IMAGE_AREA_START and falls back to RemoveGaps. RemoveGaps checks the total room with
 * MeasureSpace and the layout with RegionsAreSound, then MoveRegion slides regions down, updating
 * the copy, the entry's start word and, for the boot code, the bootstrap header.
 * CollectChangedRuns and PutNvramBack write back only the words that differ, the bootstrap area
 * last.
 */
#include "nvramlib/directory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "adapters/firmware_scan.h"
#include "adapters/library_session.h"
#include "images/nvram_helpers.h"
#include "console/output.h"
#include "console/progress.h"
#include "images/bootstrap.h"
#include "images/read_back.h"
#include "run/state.h"

namespace {

// Region numbers run from REGION_BOOT_CODE (-1) up to this last entry index, DIR_ENTRIES - 1.
constexpr int LAST_REGION = static_cast<int>(DIR_ENTRIES) - 1;
// Means "no region found yet" in RemoveGaps; -2 can be neither the boot code (-1) nor an entry
// index.
constexpr int NO_REGION = -2;
// The boot code region has no type; this value stands for "none".
constexpr uint32_t NO_TYPE = 0xFFFFFFFF;
// The words from offset 0 up to and including the 4-byte CRC field at BS_CRC, so the boot start
// rewrite reads and writes the header through its check word and nothing beyond.
constexpr uint32_t BOOTSTRAP_HEADER_WORDS = (BS_CRC + 4) / 4;

unsigned long UL(uint64_t value) { return static_cast<unsigned long>(value); }
unsigned U(uint64_t value) { return static_cast<unsigned>(value); }

// Rounds a byte count up to a multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0.
uint64_t RoundUpToWord(uint64_t bytes) { return (bytes + 3) & ~uint64_t{3}; }

// Reads one big-endian word of entry `index`: entries lie DIR_ENTRY_SIZE bytes apart, and `field`
// is the word's byte offset within its entry. Callers keep `index` below DIR_ENTRIES.
uint32_t EntryWord(const DirectoryCopy& directory, uint32_t index, uint32_t field) {
    return LoadBE32(directory.data() + DIR_ENTRY_SIZE * index + field);
}
void SetEntryWord(DirectoryCopy& directory, uint32_t index, uint32_t field, uint32_t value) {
    StoreBE32(directory.data() + DIR_ENTRY_SIZE * index + field, value);
}
uint32_t EntryType(const DirectoryCopy& directory, uint32_t index) {
    return CodeLenType(EntryWord(directory, index, DIR_CODE_LEN));
}
// The length part of code_len counts 32-bit words, so the byte length is that count times 4,
// formed in 64 bits; zero marks an entry not in use.
uint64_t EntryBytes(const DirectoryCopy& directory, uint32_t index) {
    return uint64_t{CodeLenWords(EntryWord(directory, index, DIR_CODE_LEN))} * 4;
}
uint32_t EntryStart(const DirectoryCopy& directory, uint32_t index) {
    return EntryWord(directory, index, DIR_CODE_START);
}

// A region as the space routines see it: 64-bit, so that a start near 4 GiB
// plus a length cannot wrap. The boot code's length is taken in whole words.
struct Region {
    uint64_t start = 0;
    uint64_t length = 0;
    uint32_t type = NO_TYPE;
};

// Entry lengths come from EntryBytes, and the boot code's comes from `boot_length` rounded up to a
// word, so 0x101 becomes 0x104. The boot code keeps type NO_TYPE because DirGetRegion leaves the
// type alone for it.
Region GetRegion(int number, const DirectoryCopy& directory, uint32_t boot_start, uint32_t boot_length) {
    uint32_t start = 0, length = 0;
    Region region;
    DirGetRegion(number, directory, boot_start, boot_length, &start, &length, &region.type);
    region.start = start;
    region.length = number == REGION_BOOT_CODE ? RoundUpToWord(length) : EntryBytes(directory, number);
    return region;
}

// Regions of IMAGE_TYPE_TPM are never moved, and they bound the free space from above; the boot
// code never counts as one.
bool IsTpm(int number, const Region& region) {
    return number != REGION_BOOT_CODE && region.type == IMAGE_TYPE_TPM;
}

// Upper end of the space for images and the bytes already taken below it:
// the bootstrap area, `boot_length` and every image but a type 8 one, whose
// start lowers the limit whether or not the entry is in use.
void MeasureSpace(const DirectoryCopy& directory, uint64_t boot_length, uint64_t* limit, uint64_t* used) {
    *limit = CurrentAdapter().nvram_size;
    *used = IMAGE_AREA_START + boot_length;
    // Every entry is visited, in use or not: an unused one adds 0 bytes, while an IMAGE_TYPE_TPM
    // type still lowers the limit to its start.
    for (uint32_t i = 0; i < DIR_ENTRIES; i++) {
        if (EntryType(directory, i) == IMAGE_TYPE_TPM)
            *limit = std::min<uint64_t>(*limit, EntryStart(directory, i));
        else
            *used += EntryBytes(directory, i);
    }
}

// Compaction moves regions on the assumption that they lie behind the
// bootstrap area, inside the NVRAM and apart from each other; a directory
// that says otherwise would have images moved over other images.
bool RegionsAreSound(const DirectoryCopy& directory, uint32_t boot_start, uint32_t boot_length) {
    const uint64_t size = CurrentAdapter().nvram_size;
    std::vector<Region> regions;
    for (int n = REGION_BOOT_CODE; n <= LAST_REGION; n++) {
        Region region = GetRegion(n, directory, boot_start, boot_length);
        if (region.length == 0 || IsTpm(n, region)) continue;
        // Each kept region must lie within [IMAGE_AREA_START, size]; the end is summed in 64 bits,
        // so a start near 4 GiB cannot wrap.
        if (region.start < IMAGE_AREA_START || region.start + region.length > size) return false;
        regions.push_back(region);
    }
    // Once sorted by start, the regions are apart exactly when each ends at or before the next
    // one's start, so checking neighbours suffices. [0x300,0x380) followed by a region at 0x380
    // passes; [0x300,0x390) followed by 0x380 fails.
    std::sort(regions.begin(), regions.end(),
              [](const Region& a, const Region& b) { return a.start < b.start; });
    for (size_t i = 1; i < regions.size(); i++)
        if (regions[i - 1].start + regions[i - 1].length > regions[i].start) return false;
    return true;
}

void ReportInsufficientSpace(uint64_t size, uint64_t limit, uint64_t used) {
    // Clamps to 0 when the bytes in use already pass the limit, for example when an IMAGE_TYPE_TPM
    // start lies below the packed images, so the subtraction cannot wrap.
    uint64_t left = limit > used ? limit - used : 0;
    Output("Insufficent NVRAM space.\r\nNeeded 0x%08lX (%lu) bytes, but only 0x%08lX (%lu) left.\r\n", UL(size),
           UL(size), UL(left), UL(left));
}

uint32_t ReadDirectory(DirectoryCopy& directory, const char* routine) {
    // The directory sits at DIR_OFFSET and is read as DIR_COPY_SIZE/4 words; `routine` names the
    // caller in the trace line.
    uint32_t status = ReadNvram(DIR_OFFSET, directory.data(), DIR_COPY_SIZE / 4);
    if (status == 0) return NVLIB_OK;
    Output("Failed to read NVRAM!\r\n");
    Trace("%s() MivoReadFirmware() failed %lu\r\n", routine, UL(status));
    return NVLIB_READ_FAILED;
}

// The boot code moved to `offset`: its start in the bootstrap header (in page
// form on page-addressed flash) and the header's CRC.
uint32_t RewriteBootStart(uint32_t offset) {
    uint8_t header[BOOTSTRAP_HEADER_WORDS * 4];
    // The whole header is read first, so every other field keeps its value when the block is
    // written back.
    uint32_t status = ReadNvram(0, header, BOOTSTRAP_HEADER_WORDS);
    if (status != 0) {
        Trace("DirRemoveAllProgramGap() MivoReadFirmware() failed %lu\r\n", UL(status));
        return NVLIB_READ_FAILED;
    }
    // On page-addressed flash the header holds the physical form of the offset.
    uint32_t stored = CurrentAdapter().flash_page_addressing ? FlashLogicalToPhysicalAddress(offset) : offset;
    StoreBE32(header + BS_BC_OFFSET, stored);
    // The CRC is computed after the new start is stored, so it covers the new value. The CRC is
    // stored little-endian while the start word is big-endian.
    StoreLE32(header + BS_CRC, NvramCrc32(header, BS_HEADER_CRC_LEN));
    if (WriteNvramOrReport(0, header, BOOTSTRAP_HEADER_WORDS) != 0) return NVLIB_WRITE_FAILED;
    return NVLIB_OK;
}

// Moves region `number` (length `length` bytes at `from`) down to `to`.
uint32_t MoveRegion(DirectoryCopy& directory, int number, uint64_t from, uint64_t length, uint64_t to,
                    uint32_t* boot_start) {
    // The whole region is buffered before anything is written, so a destination that overlaps the
    // source still receives the original bytes; RemoveGaps only moves regions down. `length` is a
    // multiple of 4 here, because entry lengths are whole words and the boot code's is rounded up.
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(length);
    } catch (const std::bad_alloc&) {
        Output("memory allocation error.\r\n");
        return NVLIB_NO_MEMORY;
    }
    const uint32_t words = static_cast<uint32_t>(length / 4);
    Output("Moving image size 0x%08X from offset 0x%08X to 0x%08X\r\n", U(length), U(from), U(to));
    Output("Reading data from 0x%08X...\r\n", U(from));
    if (!ReadNvramOrReport(from, buffer.data(), words)) return NVLIB_READ_FAILED;
    Output("Writing data to 0x%08X...\r\n", U(to));
    if (WriteNvramOrReport(to, buffer.data(), words) != 0) return NVLIB_WRITE_FAILED;
    Output("Updating directory...\r\n");

    // The boot code has no entry: its start lives in the bootstrap header, and *boot_start is
    // updated only after that header is written.
    if (number == REGION_BOOT_CODE) {
        uint32_t status = RewriteBootStart(static_cast<uint32_t>(to));
        if (status != NVLIB_OK) return status;
        *boot_start = static_cast<uint32_t>(to);
        return NVLIB_OK;
    }
    const uint32_t index = static_cast<uint32_t>(number);
    // The copy is updated first, and then only the entry's start word is written back. A code_len
    // cleared in the copy by DirFindEntry therefore stays in the NVRAM as it was.
    SetEntryWord(directory, index, DIR_CODE_START, static_cast<uint32_t>(to));
    const uint8_t* word = directory.data() + DIR_ENTRY_SIZE * index + DIR_CODE_START;
    if (WriteNvramOrReport(DirEntryOffset(index) + DIR_CODE_START, word, 1) != 0) return NVLIB_WRITE_FAILED;
    return NVLIB_OK;
}

uint32_t RemoveGaps(DirectoryCopy& directory, uint32_t* boot_start, uint32_t boot_length, uint32_t* offset,
                    uint64_t size) {
    uint64_t limit = 0, used = 0;
    // The boot code is counted in whole words, as GetRegion counts it. When the total room falls
    // short, nothing is moved.
    MeasureSpace(directory, RoundUpToWord(boot_length), &limit, &used);
    if (limit < used + size) {
        ReportInsufficientSpace(size, limit, used);
        return NVLIB_NO_SPACE;
    }
    // An unsound directory is reported with the read failure status before anything moves.
    if (!RegionsAreSound(directory, *boot_start, boot_length)) {
        Output("The NVRAM directory is inconsistent: images overlap or lie outside the NVRAM!\r\n");
        return NVLIB_READ_FAILED;
    }
    Output("Running NVRAM gap cleanning routine...\r\n");

    // `position` is the end of the packed part: every region below it has already been moved down
    // or was already in place.
    uint64_t position = IMAGE_AREA_START;
    for (;;) {
        // This check also keeps gap_end - position from wrapping: with position under the limit
        // and every candidate at or above position, gap_end is at least position.
        if (position >= limit) return NVLIB_NO_SPACE;
        // The lowest region at or above the position.
        int next = NO_REGION;
        Region found;
        for (int n = REGION_BOOT_CODE; n <= LAST_REGION; n++) {
            Region region = GetRegion(n, directory, *boot_start, boot_length);
            if (region.length == 0 || IsTpm(n, region) || region.start < position) continue;
            if (next == NO_REGION || region.start < found.start) {
                next = n;
                found = region;
            }
            // A region that starts exactly at the position is the lowest possible, and sound
            // regions cannot share a start, so the scan stops there.
            if (region.start == position) break;
        }
        // The gap runs from the position to the next region or to the limit. With size 0x100,
        // position 0x200 and the next region at 0x340, the gap is 0x140, so 0x200 is returned
        // without moving anything.
        const uint64_t gap_end = next == NO_REGION ? limit : std::min(found.start, limit);
        if (gap_end - position >= size) {
            *offset = static_cast<uint32_t>(position);
            return NVLIB_OK;
        }
        if (next == NO_REGION) return NVLIB_NO_SPACE;
        if (found.start != position) {
            // Packed regions never pass the limit, as the space check above
            // counted them all; a region that would is not moved over it.
            if (position + found.length > limit) return NVLIB_NO_SPACE;
            // A region above the position is slid down to it; a region already there is left
            // alone. Either way the position then moves past it, so a 0x80-byte region moved to
            // 0x200 leaves the position at 0x280.
            uint32_t status = MoveRegion(directory, next, found.start, found.length, position, boot_start);
            if (status != NVLIB_OK) return status;
        }
        position += found.length;
    }
}

}  // namespace

// Returns the library status unchanged, so callers test it against 0; the length in the trace is
// the word count times 4.
uint32_t WriteNvramOrReport(uint64_t offset, const void* data, uint32_t words) {
    uint32_t status = WriteNvram(offset, data, words);
    if (status != 0) {
        Trace("MivoWriteFirmware() failed %lu, offset %lu, len %lu\r\n", UL(status), UL(offset),
              UL(uint64_t{words} * 4));
        ReportWriteFailure();
    }
    return status;
}

void ReportWriteFailure() {
    Output("Failed to write NVRAM!\r\nPlease use 'restorenvram' command to restore the original NVRAM "
           "content!\r\n");
}

const char* DirTypeName(uint32_t type) { return ImageTypeName(type); }

// Works in two passes: the first looks for an entry in use of `type`, the second for any entry not
// in use. When several entries share the type, only the first is seen.
uint32_t DirFindEntry(DirectoryCopy& directory, uint32_t type, uint32_t* index, int reuse) {
    uint32_t status = ReadDirectory(directory, "DirFindEntry");
    if (status != NVLIB_OK) return status;
    for (uint32_t i = 0; i < DIR_ENTRIES; i++) {
        if (EntryBytes(directory, i) == 0 || EntryType(directory, i) != type) continue;
        *index = i;
        if (!reuse) return NVLIB_ENTRY_EXISTS;
        // Clearing code_len only in the copy makes the old image's space free for DirFindSpace;
        // the NVRAM entry stays as it was until the caller writes the new entry.
        SetEntryWord(directory, i, DIR_CODE_LEN, 0);
        return NVLIB_OK;
    }
    for (uint32_t i = 0; i < DIR_ENTRIES; i++) {
        if (EntryBytes(directory, i) == 0) {
            *index = i;
            return NVLIB_OK;
        }
    }
    Output("No dirtory space (Max=%d)\r\n", static_cast<int>(DIR_ENTRIES));
    return NVLIB_NO_FREE_ENTRY;
}

uint32_t DirFind(uint32_t type, uint32_t* index) {
    // Reads its own copy, so no caller copy is needed or changed.
    DirectoryCopy directory{};
    uint32_t status = ReadDirectory(directory, "DirFind");
    if (status != NVLIB_OK) return status;
    for (uint32_t i = 0; i < DIR_ENTRIES; i++) {
        if (EntryBytes(directory, i) != 0 && EntryType(directory, i) == type) {
            *index = i;
            return NVLIB_OK;
        }
    }
    return NVLIB_NO_SUCH_ENTRY;
}

uint32_t DirEraseEntry(uint32_t type) {
    uint32_t index = 0;
    uint32_t status = DirFind(type, &index);
    if (status != NVLIB_OK) return status;
    Trace("Erase directory %d...", static_cast<int>(index));
    // All words of the entry are written as zero, which marks it as unused (length 0) in the
    // NVRAM.
    const uint8_t zero[DIR_ENTRY_SIZE] = {};
    if (WriteNvramOrReport(DirEntryOffset(index), zero, DIR_ENTRY_SIZE / 4) != 0) return NVLIB_ERASE_FAILED;
    Trace("OK\r\n");
    return NVLIB_OK;
}

void DirGetRegion(int region, const DirectoryCopy& directory, uint32_t boot_start, uint32_t boot_length,
                  uint32_t* start, uint32_t* length, uint32_t* type) {
    // The boot code's start and length are passed through as the caller gave them, and *type is
    // not written.
    if (region == REGION_BOOT_CODE) {
        *start = boot_start;
        *length = boot_length;
        return;
    }
    // Any number outside -1..LAST_REGION yields an empty region, which the callers skip; *type is
    // not written.
    if (region < 0 || region > LAST_REGION) {
        *start = 0;
        *length = 0;
        return;
    }
    const uint32_t index = static_cast<uint32_t>(region);
    *start = EntryStart(directory, index);
    *length = static_cast<uint32_t>(EntryBytes(directory, index));
    *type = EntryType(directory, index);
}

uint32_t DirFindSpace(DirectoryCopy& directory, uint32_t* offset, uint32_t size, int include_boot_code) {
    // `size` is rounded up to whole words and kept in 64 bits, so the end of a candidate cannot
    // wrap.
    const uint64_t needed = RoundUpToWord(size);
    uint32_t boot_start = 0, boot_length = 0;
    // Without the boot code both boot values stay 0, so its region is empty and skipped.
    if (include_boot_code) {
        uint32_t has_extension = 0;
        int status = DirNVRAMGetBootStartandLen(&boot_start, &boot_length, &has_extension);
        if (status != NVRAM_STATUS_OK) return static_cast<uint32_t>(status);
    }

    uint64_t candidate = IMAGE_AREA_START;
    uint64_t limit = CurrentAdapter().nvram_size;
    int n = REGION_BOOT_CODE;
    // The scan ends when every region has been checked against the current candidate without a
    // clash, or when the candidate no longer fits below the limit.
    while (n <= LAST_REGION && candidate + needed <= limit) {
        Region region = GetRegion(n, directory, boot_start, boot_length);
        if (region.length == 0) {
            n++;
        } else if (IsTpm(n, region)) {
            // An in-use IMAGE_TYPE_TPM image is not placed around; instead it lowers the limit to
            // its start, since nothing goes above it.
            limit = std::min(limit, region.start);
            n++;
        } else if (region.start < candidate + needed && candidate < region.start + region.length) {
            // Images start on word boundaries even behind a region whose
            // recorded start is not on one.
            candidate = RoundUpToWord(region.start + region.length);
            // After the candidate moves past a clashing region, the scan restarts from the boot
            // code, because a region checked earlier may clash with the new candidate. With 0x100
            // bytes needed and the boot code at 0x200 with 0x102 bytes, the candidate becomes
            // 0x304 and every region is checked again.
            n = REGION_BOOT_CODE;
        } else {
            n++;
        }
    }
    // When no first fit exists below the limit, compaction receives the size already rounded to
    // words.
    if (candidate + needed > limit) return RemoveGaps(directory, &boot_start, boot_length, offset, needed);
    *offset = static_cast<uint32_t>(candidate);
    return NVLIB_OK;
}

uint32_t DirRemoveAllProgramGap(DirectoryCopy& directory, uint32_t* boot_start, uint32_t boot_length,
                                uint32_t* offset, uint32_t size) {
    // Rounds `size` to whole words before compaction, which works in word multiples.
    return RemoveGaps(directory, boot_start, boot_length, offset, RoundUpToWord(size));
}

uint32_t DirShiftAllPrograms(DirectoryCopy& directory, uint32_t* offset, uint32_t size) {
    const uint64_t needed = RoundUpToWord(size);
    const uint64_t nvram_size = CurrentAdapter().nvram_size;
    uint64_t lowest = nvram_size;
    for (uint32_t i = 0; i < DIR_ENTRIES; i++)
        if (EntryBytes(directory, i) != 0) lowest = std::min<uint64_t>(lowest, EntryStart(directory, i));
    // If the room fits below the lowest start of any entry in use, whatever its type,
    // IMAGE_AREA_START is returned and nothing moves. With 0x100 bytes needed and the lowest start
    // at 0x400, 0x200 + 0x100 <= 0x400.
    if (IMAGE_AREA_START + needed <= lowest) {
        *offset = IMAGE_AREA_START;
        return NVLIB_OK;
    }

    uint64_t limit = 0, used = 0;
    // The boot length is passed as 0, so the boot code is not counted in `used` here; it is
    // checked separately below.
    MeasureSpace(directory, 0, &limit, &used);
    if (limit < used + needed) {
        uint64_t left = limit > used ? limit - used : 0;
        Output("Insufficent NVRAM space.\r\nNeeded 0x%08X (%lu) bytes, but only 0x%08X (%lu) left.\n\n", U(needed),
               UL(needed), U(left), UL(left));
        return NVLIB_NO_SPACE;
    }
    // The room at 512 and the images shifted behind it must stay clear of
    // the boot code, which this routine does not move.
    uint32_t boot_start = 0, boot_length = 0, has_extension = 0;
    int boot_status = DirNVRAMGetBootStartandLen(&boot_start, &boot_length, &has_extension);
    if (boot_status != NVRAM_STATUS_OK) return static_cast<uint32_t>(boot_status);
    // The packed layout runs from IMAGE_AREA_START to `used` plus the new room. It is tested for
    // overlap with the boot code, whose length is rounded to whole words.
    const uint64_t shifted_end = used + needed;
    if (boot_length != 0 && boot_start < shifted_end &&
        IMAGE_AREA_START < uint64_t{boot_start} + RoundUpToWord(boot_length)) {
        Output("Cannot shift the images: they would overlap the boot code at 0x%08X!\r\n", boot_start);
        return NVLIB_NO_SPACE;
    }

    Output("Running NVRAM gap cleanning routine...\r\n");
    std::vector<uint32_t> moved;
    std::vector<std::vector<uint8_t>> images;
    // Every image to move is read into memory before any is written, since a shifted image may
    // land on bytes of one not yet read.
    for (uint32_t i = 0; i < DIR_ENTRIES; i++) {
        if (EntryBytes(directory, i) == 0 || EntryType(directory, i) == IMAGE_TYPE_TPM) continue;
        std::vector<uint8_t> image;
        try {
            image.resize(EntryBytes(directory, i));
        } catch (const std::bad_alloc&) {
            Output("memory allocation error.\r\n");
            return NVLIB_NO_MEMORY;
        }
        Output("Reading %s data from 0x%08X...\r\n", DirTypeName(EntryType(directory, i)), EntryStart(directory, i));
        if (!ReadNvramOrReport(EntryStart(directory, i), image.data(), static_cast<uint32_t>(image.size() / 4)))
            return NVLIB_READ_FAILED;
        moved.push_back(i);
        images.push_back(std::move(image));
    }

    // Images are packed just behind the new room in entry order, not address order, and each
    // image's data is written before its entry.
    uint64_t position = IMAGE_AREA_START + needed;
    for (size_t k = 0; k < moved.size(); k++) {
        const uint32_t i = moved[k];
        const std::vector<uint8_t>& image = images[k];
        Output("Writing %s data to %08X...\n", DirTypeName(EntryType(directory, i)), U(position));
        if (WriteNvramOrReport(position, image.data(), static_cast<uint32_t>(image.size() / 4)) != 0)
            return NVLIB_WRITE_FAILED;
        Output("Updating directory...\r\n");
        SetEntryWord(directory, i, DIR_CODE_START, static_cast<uint32_t>(position));
        if (WriteNvramOrReport(DirEntryOffset(i), directory.data() + DIR_ENTRY_SIZE * i, DIR_ENTRY_SIZE / 4) != 0)
            return NVLIB_WRITE_FAILED;
        position += image.size();
    }
    *offset = IMAGE_AREA_START;
    return NVLIB_OK;
}

namespace {

constexpr uint32_t TRANSFER_WORDS = NVRAM_TRANSFER_WORDS;
// Guarantees that the bootstrap area, gathered as one run, goes out in a single transfer.
static_assert(BOOTSTRAP_SIZE / 4 <= TRANSFER_WORDS, "the bootstrap area fits one transfer");

// Callers keep offset + 4 within both vectors.
bool WordDiffers(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t offset) {
    return std::memcmp(&a[offset], &b[offset], 4) != 0;
}

}  // namespace

std::vector<WordRun> CollectChangedRuns(const std::vector<uint8_t>& current, const std::vector<uint8_t>& target) {
    // Only whole words within the shorter vector are compared; bytes past the last whole word are
    // ignored.
    const uint32_t size = static_cast<uint32_t>(std::min(current.size(), target.size())) & ~3u;
    const uint32_t area_end = std::min(BOOTSTRAP_SIZE, size);
    std::vector<WordRun> runs;
    uint32_t offset = area_end;
    // The image area comes first: differing words form maximal runs, cut at TRANSFER_WORDS, so
    // 1500 neighbouring differing words give runs of 1024 and 476.
    while (offset < size) {
        if (!WordDiffers(current, target, offset)) {
            offset += 4;
            continue;
        }
        WordRun run{offset, 0};
        while (offset < size && run.words < TRANSFER_WORDS && WordDiffers(current, target, offset)) {
            run.words++;
            offset += 4;
        }
        runs.push_back(run);
    }
    // `first` starting at area_end and `last` at 0 mean "no differing word". The single bootstrap
    // run spans from the first to the last differing word, so unchanged words between them are
    // rewritten with the same value, and this run is pushed last.
    uint32_t first = area_end, last = 0;
    for (uint32_t at = 0; at < area_end; at += 4) {
        if (!WordDiffers(current, target, at)) continue;
        if (first == area_end) first = at;
        last = at + 4;
    }
    if (first < last) runs.push_back(WordRun{first, (last - first) / 4});
    return runs;
}

uint64_t RunWords(const std::vector<WordRun>& runs) {
    uint64_t words = 0;
    for (const WordRun& run : runs) words += run.words;
    return words;
}

namespace {

// Reads `size` bytes of the NVRAM; false when a read fails.
bool ReadWhole(uint32_t size, std::vector<uint8_t>* nvram) {
    return NvramSourceReadWhole(AdapterNvram(), size, nvram) == 0;
}

}  // namespace

uint64_t PutNvramBack(const std::vector<uint8_t>& before, uint32_t* first, bool* changed) {
    // Only whole words are restored. The defaults of *first = 0 and *changed = true stand for a
    // failed read: every byte then counts as differing.
    const uint32_t size = static_cast<uint32_t>(before.size()) & ~3u;
    *first = 0;
    *changed = true;
    std::vector<uint8_t> now;
    if (!ReadWhole(size, &now)) return size;
    // *changed is decided before any write: it tells whether any run was needed at all.
    const std::vector<WordRun> runs = CollectChangedRuns(now, before);
    *changed = !runs.empty();
    {
        // The outcome is judged by the read that follows, not by each write's status; the progress
        // block ends before that read.
        ProgressPhase progress("putting the NVRAM back", RunWords(runs));
        for (const WordRun& run : runs) {
            WriteNvram(run.offset, &before[run.offset], run.words);
            progress.Advance(run.words);
        }
    }
    if (!ReadWhole(size, &now)) return size;
    uint64_t differing = 0;
    // Counting down leaves *first at the lowest differing offset: differences at 0x40 and 0x10
    // give 2, with *first = 0x10.
    for (uint32_t i = size; i-- > 0;) {
        if (now[i] == before[i]) continue;
        differing++;
        *first = i;
    }
    return differing;
}

std::string PutBackText(uint64_t differing, uint32_t first) {
    if (differing == 0) return "; the NVRAM was put back as it was";
    // 160 bytes hold the longest text, with a 20-digit count and an 8-digit offset.
    char text[160];
    std::snprintf(text, sizeof text, "; %lu bytes of the NVRAM stay changed, the first at offset 0x%X",
                  static_cast<unsigned long>(differing), first);
    return text;
}

bool ReadAdapterNvram(std::vector<uint8_t>* nvram) {
    // The adapter's size is rounded down to whole words before reading.
    return ReadWhole(CurrentAdapter().nvram_size & ~3u, nvram);
}

uint32_t RefuseUnlessReadsBack(const std::vector<uint8_t>& current, const std::vector<uint8_t>& target) {
    NvramGeometry geometry;
    if (!GetNvramGeometry(&geometry)) return NVLIB_FLASH_QUERY;
    NvramIdentity identity;
    // The MAC address and PCI identity are taken from `current`'s bootstrap area, so `target` is
    // judged as if it kept them.
    identity.keep_mac = identity.keep_pci = true;
    ParseBootstrapArea(current.data(), static_cast<uint32_t>(current.size()), &identity.info);
    ReadBackVerdict verdict;
    if (CheckNvramReadsBack(target.data(), static_cast<uint32_t>(target.size()), geometry, &identity, &verdict))
        return NVLIB_OK;
    // Only the first problem of the verdict is printed.
    Output("Refused: the NVRAM would not read back: %s\r\n", verdict.problems.front().c_str());
    return NVLIB_WOULD_NOT_READ_BACK;
}
