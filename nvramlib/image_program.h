// Writing an image into the current adapter's NVRAM and recording it in the
// image directory: a ready image as raw bytes, or a segmented image file laid
// out by its segments' load addresses and closed with a CRC-32. Room is found
// with DirFindSpace (nvramlib/directory.h); GetNVRAMInfo must have run first.
// Status codes are the NVLIB_* codes of nvramlib/directory.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Segmented image file: a little-endian header, then the segment bytes.
constexpr uint32_t SEGMENTED_IMAGE_MAGIC = 0x45901011;
constexpr uint32_t SEG_HDR_MAGIC = 0;
constexpr uint32_t SEG_HDR_VERSION_MAJOR = 4;
constexpr uint32_t SEG_HDR_VERSION_MINOR = 8;
constexpr uint32_t SEG_HDR_START_ADDRESS = 12;  // load address of the image's first byte
constexpr uint32_t SEG_HDR_SEGMENTS = 16;       // five descriptors of three words
constexpr uint32_t SEGMENT_COUNT = 5;
constexpr uint32_t SEGMENT_DESCRIPTOR_SIZE = 12;
constexpr uint32_t SEGMENTED_HEADER_SIZE = SEG_HDR_SEGMENTS + SEGMENT_COUNT * SEGMENT_DESCRIPTOR_SIZE;  // 76
constexpr uint32_t SEGMENT_TEXT = 0;  // the first descriptor: the code, with the version text

// The names of the five segments, in descriptor order.
extern const char* const SEGMENT_NAMES[SEGMENT_COUNT];

// Gaps between segments are filled with this word, stored least significant
// byte first (AA 55 AA 55).
constexpr uint32_t SEGMENT_FILL_PATTERN = 0x55AA55AA;

// Target selector 1 runs the image at this SRAM address and marks its entry
// with bit 22; any other selector marks with bit 23.
constexpr uint32_t TARGET_SELECTOR_1 = 1;
constexpr uint32_t TARGET1_SRAM_START = 0xC0034000;

// Largest segmented image file read, by chip family.
constexpr uint32_t SEGMENTED_FILE_LIMIT_FAMILY3TO5 = 0x8000;
constexpr uint32_t SEGMENTED_FILE_LIMIT = 0x20000;

// One segment descriptor of the file header.
struct SegmentDescriptor {
    uint32_t file_offset;
    uint32_t load_address;
    uint32_t length;  // 0: the segment is absent
};

// Reads the file at `path` (within the family's size limit) and programs it
// as a segmented image of directory type `type`. 0, 13, or the status of
// ProgramSegmentedImage.
uint32_t ProgramImageFile(uint32_t type, const char* path, uint32_t target, int mark);

// Programs the segmented image `file` of `file_size` bytes: replaces the entry
// of `type` or takes a free one, lays the segments out with filler and a
// CRC-32, writes the image where DirFindSpace finds room and records it.
// Files that are no segmented image, whose segments lie below the start
// address, out of order, overlapping or past the file end, or whose version
// text lies outside the file, are refused with 26 before anything is written.
// Returns 0, 4, 18, 25, 26, 27, 33 or 34.
uint32_t ProgramSegmentedImage(uint32_t type, const uint8_t* file, size_t file_size, uint32_t target, int mark);

// Writes `size` bytes of `data` unchanged (padded with zero bytes to whole
// words) into room found by DirFindSpace and records them as an image of
// `type` running at `sram_start`, replacing the entry of that type or taking
// a free one. Returns 0, 4, 18, 25, 27, 33 or 34.
// Kept as part of the programming library's documented interface, though
// no program of this system calls it.
uint32_t ProgramRawImage(uint32_t type, const uint8_t* data, uint32_t size, uint32_t sram_start, uint32_t target,
                         int mark);

// Places one segment of the image that starts at load address
// `start_address` and is written at NVRAM offset `nvram_offset`. Absent
// segments are skipped. With a destination (the layout buffer at *position,
// with `capacity` bytes left) the gap up to the segment is filled with the
// pattern and the segment's bytes copied from `file`; without one only
// *position moves, to the segment's end relative to the start address.
// Returns 0, or 26 when the segment does not lie behind *position, inside the
// file and, with a destination, inside the buffer (nothing is written then).
uint32_t PlaceSegment(const char* name, uint32_t* position, uint32_t start_address, uint32_t nvram_offset,
                      const uint8_t* file, size_t file_size, const SegmentDescriptor& segment,
                      uint8_t* destination, size_t capacity);

// Traces the header of a segmented image file (nothing for a shorter file).
void TraceImageHeader(const uint8_t* file, size_t file_size);
