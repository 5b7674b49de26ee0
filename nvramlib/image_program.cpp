/*
 * Turns a segmented image file, or raw bytes, into an NVRAM image and writes it with its directory
 * entry. The segmented path validates the header and segments with CheckSegments and
 * FindVersionText, reads the whole NVRAM as `before`, and takes room with DirFindSpace, which may
 * move other images. PlaceSegment then builds the image, filling gaps with the pattern and ending
 * it with a little-endian CRC. CheckPlacement builds the whole NVRAM the write would leave and
 * refuses unless it reads back, putting moved images back on refusal. Only then are the image data
 * written, with the directory entry last.
 */
#include "nvramlib/image_program.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "images/nvram_helpers.h"
#include "adapters/nvram_info.h"
#include "console/output.h"
#include "console/progress.h"
#include "adapters/file_info.h"
#include "images/nvram_layout.h"
#include "nvramlib/directory.h"
#include "run/state.h"

// Indexed like the segment descriptors in the file header; used in messages.
const char* const SEGMENT_NAMES[SEGMENT_COUNT] = {"Text", "Read-Only Data", "Data", "SBSS", "BSS"};

namespace {

// The largest byte count that the words field of code_len can record.
constexpr uint64_t MAX_IMAGE_BYTES = uint64_t{CODE_LEN_WORDS_MASK} * 4;  // what an entry can record
// Each segmented image ends in one CRC word.
constexpr uint32_t CRC_BYTES = 4;

unsigned U(uint64_t value) { return static_cast<unsigned>(value); }

uint64_t RoundUpToWord(uint64_t bytes) { return (bytes + 3) & ~uint64_t{3}; }

// The file header in host order; the file stores it little-endian, while directory and version
// header words are big-endian.
struct SegmentedHeader {
    uint32_t magic;
    uint32_t version_major;
    uint32_t version_minor;
    uint32_t start_address;
    SegmentDescriptor segments[SEGMENT_COUNT];
};

// The header of a file of at least SEGMENTED_HEADER_SIZE bytes.
SegmentedHeader ReadHeader(const uint8_t* file) {
    // Each field is read at its fixed offset. The descriptors follow at SEG_HDR_SEGMENTS,
    // SEGMENT_DESCRIPTOR_SIZE bytes apart, as three little-endian words each, taken in the order
    // of SegmentDescriptor's fields.
    SegmentedHeader header{};
    header.magic = LoadLE32(file + SEG_HDR_MAGIC);
    header.version_major = LoadLE32(file + SEG_HDR_VERSION_MAJOR);
    header.version_minor = LoadLE32(file + SEG_HDR_VERSION_MINOR);
    header.start_address = LoadLE32(file + SEG_HDR_START_ADDRESS);
    for (uint32_t i = 0; i < SEGMENT_COUNT; i++) {
        const uint8_t* descriptor = file + SEG_HDR_SEGMENTS + SEGMENT_DESCRIPTOR_SIZE * i;
        header.segments[i] = {LoadLE32(descriptor), LoadLE32(descriptor + 4), LoadLE32(descriptor + 8)};
    }
    return header;
}

// Fills `length` bytes with the gap pattern, AA 55 AA 55 from the gap's start.
void FillGap(uint8_t* destination, uint64_t length) {
    uint8_t pattern[4];
    StoreLE32(pattern, SEGMENT_FILL_PATTERN);
    // The phase restarts at `destination`, so a 6-byte gap gets pattern bytes 0,1,2,3,0,1 whatever
    // its offset in the image.
    for (uint64_t i = 0; i < length; i++) destination[i] = pattern[i % 4];
}

// Checks that the present segments lie at or above the start address, in
// ascending order without overlapping, and inside the file. Returns the span
// from the start address to the end of the last segment, or 0 with the
// reason printed.
uint64_t CheckSegments(const SegmentedHeader& header, size_t file_size) {
    // `end` follows the end of the last present segment, starting at the start address, so the
    // first segment is checked too. With start 0x1000, text of 0x100 bytes at 0x1000 and data of
    // 0x10 bytes at 0x1200, the span is 0x210; data at 0x10F0 would be refused as overlapping.
    uint64_t end = header.start_address;
    bool any = false;
    for (uint32_t i = 0; i < SEGMENT_COUNT; i++) {
        const SegmentDescriptor& segment = header.segments[i];
        // Empty segments are skipped and do not move `end`.
        if (segment.length == 0) continue;
        const char* name = SEGMENT_NAMES[i];
        if (segment.load_address < header.start_address) {
            Output("invalid file format: %s segment lies below the start address!\r\n", name);
            return 0;
        }
        if (segment.load_address < end) {
            Output("invalid file format: %s segment overlaps or comes before the segment ahead of it!\r\n", name);
            return 0;
        }
        if (uint64_t{segment.file_offset} + segment.length > file_size) {
            Output("invalid file format: %s segment runs past the end of the file!\r\n", name);
            return 0;
        }
        end = uint64_t{segment.load_address} + segment.length;
        any = true;
    }
    if (!any) {
        Output("invalid file format: no segment!\r\n");
        return 0;
    }
    // Never 0 on success: a present segment has a length and lies at or above the start, so `end`
    // is above it.
    return end - header.start_address;
}

// Where the version text lies in the file, or -1 when it lies outside it.
// Families 3..5 give the text's load address in the third word of the text
// segment; the others may start the segment with a version header whose third
// word holds the text's offset.
int64_t FindVersionText(const SegmentedHeader& header, const uint8_t* file, size_t file_size) {
    const SegmentDescriptor& text = header.segments[SEGMENT_TEXT];
    int64_t position = text.file_offset;
    const bool header_readable = uint64_t{text.file_offset} + VERSION_HEADER_TEXT_PTR + 4 <= file_size;
    if (IsFamily3to5()) {
        if (!header_readable) return -1;
        // For families 3..5 the big-endian word is a load address. Its distance from the text load
        // address, rounded down to a word, is added to the file offset: with load 0x1000 and word
        // 0x1236, 0x234 is added.
        int64_t delta = int64_t{LoadBE32(file + position + VERSION_HEADER_TEXT_PTR)} - text.load_address;
        if (delta < 0) return -1;
        position += delta & ~int64_t{3};
    } else if (header_readable && (file[position] >> VERSION_HEADER_ID_SHIFT) == VERSION_HEADER_ID &&
               LoadBE32(file + position + 4) == 0) {
        // For other families, a version header is recognised by the ID in the top bits of its
        // first byte and a zero second word. The low 16 bits of its third word, rounded down to a
        // word, give the text's offset; without such a header the text starts the segment.
        position += (LoadBE32(file + position + VERSION_HEADER_TEXT_PTR) & 0xFFFF) & ~uint32_t{3};
    }
    // Only the start is checked against the file; the caller bounds the text by the bytes that
    // remain.
    return position < static_cast<int64_t>(file_size) ? position : -1;
}

uint32_t CodeLenWord(uint32_t type, uint64_t bytes, uint32_t target, int mark) {
    // The type goes in the top bits, masked and shifted, and the length in words goes in the low
    // bits. Callers keep `bytes` at or below MAX_IMAGE_BYTES, so the words fit.
    uint32_t code_len = ((type & CODE_LEN_TYPE_MASK) << CODE_LEN_TYPE_SHIFT) | static_cast<uint32_t>(bytes / 4);
    // With `mark` set, one of two mark bits is added, chosen by whether the target is
    // TARGET_SELECTOR_1.
    if (mark) code_len |= target == TARGET_SELECTOR_1 ? CODE_LEN_MARK_TARGET1 : CODE_LEN_MARK_OTHER;
    return code_len;
}

uint32_t WriteEntry(uint32_t index, uint32_t sram_start, uint32_t code_len, uint32_t code_start) {
    // The entry words are built big-endian in one buffer and written in a single call.
    uint8_t entry[DIR_ENTRY_SIZE];
    StoreBE32(entry + DIR_SRAM_START, sram_start);
    StoreBE32(entry + DIR_CODE_LEN, code_len);
    StoreBE32(entry + DIR_CODE_START, code_start);
    if (WriteNvramOrReport(DirEntryOffset(index), entry, DIR_ENTRY_SIZE / 4) != 0) return NVLIB_WRITE_FAILED;
    return NVLIB_OK;
}

// Refuses to write `image` at `offset` and record it in entry `index`
// unless the NVRAM that leaves reads back. `before` is the NVRAM as it was
// before room was made: images moved for it are put back on a refusal.
uint32_t CheckPlacement(const std::vector<uint8_t>& before, const std::vector<uint8_t>& image, uint32_t offset,
                        uint32_t index, uint32_t sram_start, uint32_t code_len) {
    std::vector<uint8_t> current;
    // The NVRAM is read again here because DirFindSpace may have moved images since `before` was
    // taken.
    if (!ReadAdapterNvram(&current)) {
        Output("Failed to read NVRAM!\r\n");
        return NVLIB_READ_FAILED;
    }
    // Keeps the copy below within the buffer; the sum is 64-bit, so offset plus size cannot wrap.
    if (uint64_t{offset} + image.size() > current.size()) {
        Output("Failed to find space in NVRAM!\r\n");
        return NVLIB_NO_SPACE;
    }
    std::vector<uint8_t> target = current;
    std::copy(image.begin(), image.end(), target.begin() + offset);
    uint8_t* entry = target.data() + DirEntryOffset(index);
    StoreBE32(entry + DIR_SRAM_START, sram_start);
    StoreBE32(entry + DIR_CODE_LEN, code_len);
    StoreBE32(entry + DIR_CODE_START, offset);
    // The identity is judged against `before`, the NVRAM as it was before any move.
    const uint32_t status = RefuseUnlessReadsBack(before, target);
    // The NVRAM differs from `before` only when images were moved; in that case they are put back
    // and the outcome is printed.
    if (status != NVLIB_OK && current != before) {
        uint32_t first = 0;
        bool moved = false;
        const uint64_t differing = PutNvramBack(before, &first, &moved);
        Output("Images moved to make room%s.\r\n", PutBackText(differing, first).c_str());
    }
    return status;
}

// A zeroed buffer for an image of `length` bytes; false when there is no memory.
bool AllocateImage(std::vector<uint8_t>* image, uint64_t length) {
    try {
        // Zero-filled, so the padding of a raw image is zero bytes.
        image->assign(length, 0);
        return true;
    } catch (const std::bad_alloc&) {
        Output("memory allocation error.\r\n");
        return false;
    }
}

}  // namespace

void TraceImageHeader(const uint8_t* file, size_t file_size) {
    // Files too short for the header are not traced, and only the first three descriptors are
    // traced.
    if (file_size < SEGMENTED_HEADER_SIZE) return;
    SegmentedHeader header = ReadHeader(file);
    Trace("magic   = 0x%08x\r\n", header.magic);
    Trace("Version = %d.%d\r\n", static_cast<int>(header.version_major), static_cast<int>(header.version_minor));
    Trace("Start   = 0x%08x\r\n", header.start_address);
    const SegmentDescriptor* s = header.segments;
    Trace("Text    = 0x%08x (offset = 0x%x len = 0x%x)\r\n", s[0].load_address, s[0].file_offset, s[0].length);
    Trace("RO Data = 0x%08x (offset = 0x%x len = 0x%x)\r\n", s[1].load_address, s[1].file_offset, s[1].length);
    Trace("Data    = 0x%08x (offset = 0x%x len = 0x%x)\r\n", s[2].load_address, s[2].file_offset, s[2].length);
}

uint32_t PlaceSegment(const char* name, uint32_t* position, uint32_t start_address, uint32_t nvram_offset,
                      const uint8_t* file, size_t file_size, const SegmentDescriptor& segment,
                      uint8_t* destination, size_t capacity) {
    // An empty segment changes nothing, not even *position.
    if (segment.length == 0) return NVLIB_OK;
    if (segment.load_address < start_address) return NVLIB_BAD_IMAGE_FILE;
    // `relative` is the segment's place in the image, measured from the start address, and its end
    // must fit in 32 bits.
    const uint64_t relative = uint64_t{segment.load_address} - start_address;
    const uint64_t end = relative + segment.length;
    if (end > UINT32_MAX) return NVLIB_BAD_IMAGE_FILE;
    // With a null destination only *position advances, without the file and capacity checks.
    // Otherwise `destination` points at the image byte for *position, and `capacity` is the room
    // left from there.
    if (destination != nullptr) {
        if (relative < *position || uint64_t{segment.file_offset} + segment.length > file_size ||
            end - *position > capacity)
            return NVLIB_BAD_IMAGE_FILE;
        Trace("length=%08X, address=%08X, offset=%08X\r\n", segment.length, segment.load_address,
              segment.file_offset);
        // With *position at 0x100 and a 0x40-byte segment at relative 0x180, 0x80 pattern bytes
        // fill the gap, the data lands at image offset 0x180, and *position becomes 0x1C0.
        const uint64_t gap = relative - *position;
        if (gap > 0) {
            FillGap(destination, gap);
            Trace("Filling %08X-%08X with %08x\r\n", U(nvram_offset + *position), U(nvram_offset + relative - 1),
                  SEGMENT_FILL_PATTERN);
        }
        Trace("Programming %d bytes %s segment to eeprom offset %08X\r\n", static_cast<int>(segment.length), name,
              U(nvram_offset + relative));
        std::memcpy(destination + gap, file + segment.file_offset, segment.length);
    }
    *position = static_cast<uint32_t>(end);
    return NVLIB_OK;
}

uint32_t ProgramSegmentedImage(uint32_t type, const uint8_t* file, size_t file_size, uint32_t target, int mark) {
    DirectoryCopy directory{};
    uint32_t index = 0;
    // With reuse set, an existing entry of this type is taken over, and its old space counts as
    // free in the copy.
    uint32_t status = DirFindEntry(directory, type, &index, 1);
    if (status != NVLIB_OK) return status;

    Output("Programming...");
    // The size check comes first because ReadHeader reads the whole header without bounds.
    if (file_size < SEGMENTED_HEADER_SIZE || LoadLE32(file + SEG_HDR_MAGIC) != SEGMENTED_IMAGE_MAGIC) {
        Output("invalid file format!\r\n");
        return NVLIB_BAD_IMAGE_FILE;
    }
    const SegmentedHeader header = ReadHeader(file);
    const uint64_t span = CheckSegments(header, file_size);
    if (span == 0) return NVLIB_BAD_IMAGE_FILE;
    // Segments whose lengths leave the image off a word boundary are padded
    // with the gap pattern, so that the CRC and the image end on whole words.
    const uint64_t padded = RoundUpToWord(span);
    // A span of 0x20E is padded to 0x210, and the CRC brings the length to 0x214.
    const uint64_t length = padded + CRC_BYTES;
    if (length > MAX_IMAGE_BYTES) {
        Output("invalid file format: the image spans 0x%lX bytes, more than an NVRAM image can hold!\r\n",
               static_cast<unsigned long>(span));
        return NVLIB_BAD_IMAGE_FILE;
    }

    const int64_t text = FindVersionText(header, file, file_size);
    if (text < 0) {
        Output("invalid file format: the version text lies outside the file!\r\n");
        return NVLIB_BAD_IMAGE_FILE;
    }
    const char* version = reinterpret_cast<const char*>(file + text);
    // The text is printed only up to its NUL or the end of the file, whichever comes first.
    Output("version %.*s\r\n", static_cast<int>(strnlen(version, file_size - static_cast<size_t>(text))), version);

    std::vector<uint8_t> before;
    // The NVRAM is read before DirFindSpace, whose compaction may move images, so that
    // CheckPlacement can put them back.
    if (!ReadAdapterNvram(&before)) {
        Output("Failed to read NVRAM!\r\n");
        return NVLIB_READ_FAILED;
    }
    uint32_t offset = 0;
    status = DirFindSpace(directory, &offset, static_cast<uint32_t>(length), 1);
    if (status != NVLIB_OK) {
        Output("Failed to find space in NVRAM!\r\n");
        return status;
    }
    TraceImageHeader(file, file_size);

    uint32_t position = 0;
    for (uint32_t i = 0; i < SEGMENT_COUNT; i++)
        PlaceSegment(SEGMENT_NAMES[i], &position, header.start_address, offset, file, file_size, header.segments[i],
                     nullptr, 0);

    std::vector<uint8_t> image;
    if (!AllocateImage(&image, length)) return NVLIB_NO_MEMORY;
    position = 0;
    // CheckSegments has ordered the segments and bounded their end by `span`, so each placement
    // starts at or beyond *position and ends within `padded`.
    for (uint32_t i = 0; i < SEGMENT_COUNT; i++) {
        status = PlaceSegment(SEGMENT_NAMES[i], &position, header.start_address, offset, file, file_size,
                              header.segments[i], image.data() + position, padded - position);
        if (status != NVLIB_OK) return status;
    }
    // Fills the 0..3 bytes between the last segment's end and `padded`; the CRC over the padded
    // bytes follows, little-endian.
    FillGap(image.data() + position, padded - position);
    StoreLE32(image.data() + padded, NvramCrc32(image.data(), static_cast<uint32_t>(padded)));

    const uint32_t code_len = CodeLenWord(type, length, target, mark);
    // Target 1 loads at TARGET1_SRAM_START, and any other target at the file's start address.
    const uint32_t sram_start = target == TARGET_SELECTOR_1 ? TARGET1_SRAM_START : header.start_address;
    // None of the image is written until the whole result has passed the read-back check.
    status = CheckPlacement(before, image, offset, index, sram_start, code_len);
    if (status != NVLIB_OK) return status;
    const uint32_t words = static_cast<uint32_t>(length / 4);
    {
        // One library call: the line says what is under way while it runs.
        ProgressPhase progress("writing the image", words);
        if (WriteNvramOrReport(offset, image.data(), words) != 0) return NVLIB_WRITE_FAILED;
        progress.Advance(words);
    }

    Output("Updating Directory...\r\n");
    Output("code_len image     = %08x\r\n", code_len);
    Output("code len           = %08x\r\n", U(length));
    Output("sram_start_address = %08x\r\n", sram_start);
    Output("code_start_address = %08x\r\n", offset);
    // The entry is written last, after the image data.
    return WriteEntry(index, sram_start, code_len, offset);
}

uint32_t ProgramImageFile(uint32_t type, const char* path, uint32_t target, int mark) {
    // The file size limit depends on IsFamily3to5().
    const uint32_t limit = IsFamily3to5() ? SEGMENTED_FILE_LIMIT_FAMILY3TO5 : SEGMENTED_FILE_LIMIT;
    uint32_t size = 0;
    std::vector<uint8_t> contents;
    if (!UtilReadFileMemAlloc(path, 0, 0, limit, &size, &contents)) {
        Output("Failed to read file (%s) into memory!\r\n", path);
        return NVLIB_FILE_READ_FAILED;
    }
    Output("Programming %s\r\n", path);
    return ProgramSegmentedImage(type, contents.data(), size, target, mark);
}

uint32_t ProgramRawImage(uint32_t type, const uint8_t* data, uint32_t size, uint32_t sram_start, uint32_t target,
                         int mark) {
    DirectoryCopy directory{};
    uint32_t index = 0;
    uint32_t status = DirFindEntry(directory, type, &index, 1);
    if (status != NVLIB_OK) return status;

    // The data is padded with zeros to whole words; a raw image has no CRC or segment layout.
    const uint64_t length = RoundUpToWord(size);
    if (length > MAX_IMAGE_BYTES) {
        Output("Image of %lu bytes is larger than an NVRAM image can be!\r\n", static_cast<unsigned long>(size));
        return NVLIB_NO_SPACE;
    }
    std::vector<uint8_t> before;
    if (!ReadAdapterNvram(&before)) {
        Output("Failed to read NVRAM!\r\n");
        return NVLIB_READ_FAILED;
    }
    uint32_t offset = 0;
    status = DirFindSpace(directory, &offset, static_cast<uint32_t>(length), 1);
    if (status != NVLIB_OK) return status;

    // The caller's data padded to whole words.
    std::vector<uint8_t> image;
    if (!AllocateImage(&image, length)) return NVLIB_NO_MEMORY;
    // An empty image copies nothing, so `data` is not read when `size` is 0.
    if (size != 0) std::memcpy(image.data(), data, size);
    const uint32_t code_len = CodeLenWord(type, length, target, mark);
    status = CheckPlacement(before, image, offset, index, sram_start, code_len);
    if (status != NVLIB_OK) return status;

    Output("Programming %lu bytes to eeprom offset 0x%08X\r\n", static_cast<unsigned long>(size), offset);
    if (WriteNvramOrReport(offset, image.data(), static_cast<uint32_t>(length / 4)) != 0) return NVLIB_WRITE_FAILED;

    Output("Updating Directory...\r\n");
    Output("code len           = 0x%08X\r\n", U(length));
    Output("sram_start_address = 0x%08X\r\n", sram_start);
    Output("code_start_address = 0x%08X\r\n", offset);
    return WriteEntry(index, sram_start, code_len, offset);
}
