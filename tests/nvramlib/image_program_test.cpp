// Raw and segmented image programming on simulated adapters that take writes.
#include <gtest/gtest.h>

#include "images/nvram_layout.h"
#include "nvramlib/directory.h"
#include "nvramlib/image_program.h"
#include "run/state.h"
#include "tests/nvramlib/nvramlib_test_support.h"

namespace telvar::test::nvramlib {
namespace {

using fixture::Bytes;
using nvramlib::EntryAt;
using nvramlib::Slice;
using nvramlib::Word;

class RawImageTest : public nvramlib::NvramLibTest {};

// Each case programs a 0x41-byte image on a fresh adapter whose directory already holds one entry.
// The image lands at NVRAM offset 0x300 and its entry goes into directory entry 1, the next one
// after the existing entry. The code length field counts 4-byte words: 0x41 rounds up to 0x44
// bytes, and 0x44 / 4 = 0x11.
TEST_F(RawImageTest, WritesTheDataAndRecordsItsEntry) {
    struct Case {
        uint32_t target;
        int mark;
        uint32_t mark_bits;
    };
    // Mark 1 with target 1 adds the target-1 mark bits, and mark 1 with target 2 or 0 adds the
    // other mark bits. Mark 0 adds no bits, whatever the target.
    const Case cases[] = {{1, 1, CODE_LEN_MARK_TARGET1}, {2, 1, CODE_LEN_MARK_OTHER}, {1, 0, 0}, {0, 1, CODE_LEN_MARK_OTHER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.target << " mark " << c.mark);
        // Tearing down and setting up again gives every case its own simulated adapter and NVRAM,
        // so one case's writes never reach the next case's `before` snapshot.
        TearDown();
        SetUp();
        setup_.nvram_spec.entries = {EntryAt(IMAGE_TYPE_PXE, 0x400, 0x40, 1)};
        Prepare();
        const Bytes before = Nvram();
        const Bytes data = nvramlib::TaggedImage(9, 0x41);  // padded to 0x44
        // 99 is no status the library returns, so a lambda that never assigned `status` fails the
        // check below.
        uint32_t status = 99;
        EXPECT_EQ(Printed([&] {
                      status = ProgramRawImage(IMAGE_TYPE_FW_CPUB, data.data(), 0x41, 0x08001000, c.target, c.mark);
                  }),
                  "Programming 65 bytes to eeprom offset 0x00000300\r\n"
                  "Updating Directory...\r\n"
                  "code len           = 0x00000044\r\n"
                  "sram_start_address = 0x08001000\r\n"
                  "code_start_address = 0x00000300\r\n");
        EXPECT_EQ(status, NVLIB_OK);
        Bytes expected = before;
        // The expected NVRAM is the old contents with the 0x41 data bytes at 0x300, followed by
        // three zero bytes, 0x341 to 0x343, that pad the image to 0x44.
        std::copy(data.begin(), data.end(), expected.begin() + 0x300);
        std::fill_n(expected.begin() + 0x341, 3, 0);
        uint8_t* entry = expected.data() + DirEntryOffset(1);
        StoreBE32(entry + DIR_SRAM_START, 0x08001000);
        // The image type sits in the top byte of the length word. The length in words and the mark
        // bits fill the low bits.
        StoreBE32(entry + DIR_CODE_LEN, (IMAGE_TYPE_FW_CPUB << 24) | 0x11 | c.mark_bits);
        StoreBE32(entry + DIR_CODE_START, 0x300);
        EXPECT_EQ(Nvram(), expected);
        // A successful program leaves the adapter's dirty flag at exactly 1.
        EXPECT_EQ(CurrentAdapter().nvram_dirty, 1u);
    }
}

// The PXE entry is third in the list, at directory index 2, and its image occupies 0x300 to 0x3FF.
// Programming a new 0x80-byte PXE image reuses that space and that entry: its length is 0x80 / 4 =
// 0x20 words at 0x300. Index 3, the next free entry, stays zero.
TEST_F(RawImageTest, ReplacesTheEntryOfItsTypeInTheSpaceItFrees) {
    setup_.nvram_spec.entries = {EntryAt(IMAGE_TYPE_FW_CPUB, 0x1000, 0x40, 1), EntryAt(IMAGE_TYPE_BOOTP, 0x1100, 0x40, 2),
                                 EntryAt(IMAGE_TYPE_PXE, 0x300, 0x100, 3)};
    Prepare();
    const Bytes data = nvramlib::TaggedImage(4, 0x80);
    std::string printed = Printed([&] { EXPECT_EQ(ProgramRawImage(IMAGE_TYPE_PXE, data.data(), 0x80, 0, 2, 0), NVLIB_OK); });
    const Bytes nvram = Nvram();
    EXPECT_EQ(Slice(nvram, 0x300, 0x80), data);
    EXPECT_EQ(Word(nvram, DirEntryOffset(2) + DIR_CODE_LEN), 0x20u);
    EXPECT_EQ(Word(nvram, DirEntryOffset(2) + DIR_CODE_START), 0x300u);
    EXPECT_EQ(Word(nvram, DirEntryOffset(3) + DIR_CODE_LEN), 0u) << "no second entry";
}

// Each case ends in an error status with the directory bytes unchanged. Only the image bytes may
// differ, and only when the image write itself succeeded.
TEST_F(RawImageTest, FailuresLeaveTheDirectoryAsItWas) {
    struct Case {
        const char* name;
        int failing_write;  // 0: none
        bool full_directory;
        uint32_t status;
        bool image_written;
    };
    const Case cases[] = {
        {"no free entry", 0, true, NVLIB_NO_FREE_ENTRY, false},
        {"image write fails", 1, false, NVLIB_WRITE_FAILED, false},
        {"entry write fails", 2, false, NVLIB_WRITE_FAILED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // DIR_ENTRIES entries 0x40 bytes apart from 0x1000 leave the directory with no free entry
        // to take the new image.
        if (c.full_directory)
            for (uint32_t i = 0; i < DIR_ENTRIES; i++)
                setup_.nvram_spec.entries.push_back(EntryAt(i, 0x1000 + 0x40 * i, 0x40, 1));
        // The case's write number picks which MivoWriteFirmware call the simulator fails with 7:
        // call 1 is the image write and call 2 is the directory update, as `image_written` shows.
        if (c.failing_write) SetConf("fail.MivoWriteFirmware@" + std::to_string(c.failing_write), "7");
        Prepare();
        const Bytes before = Nvram();
        const Bytes data = nvramlib::TaggedImage(5, 0x40);
        uint32_t status = 99;
        std::string printed = Printed([&] { status = ProgramRawImage(IMAGE_TYPE_UNKNOWN, data.data(), 0x40, 0, 1, 1); });
        EXPECT_EQ(status, c.status);
        Bytes expected = before;
        // When only the directory update fails, the image is already in NVRAM at 0x300 while the
        // directory still describes the old layout.
        if (c.image_written) std::copy(data.begin(), data.end(), expected.begin() + 0x300);
        EXPECT_EQ(Nvram(), expected);
        // Both write failures print the restore advice inside longer output. A full directory
        // prints exactly one line and nothing else.
        if (c.failing_write) {
            EXPECT_NE(printed.find("Failed to write NVRAM!\r\nPlease use 'restorenvram' command"), std::string::npos);
        } else {
            EXPECT_EQ(printed, "No dirtory space (Max=8)\r\n");
        }
    }
}

}  // namespace

namespace {

// A text segment of `length` bytes that opens with a version header whose
// third word is `pointer` and holds `text` at `text_at`.
Bytes TextSegment(uint32_t length, uint32_t pointer, uint32_t text_at, const std::string& text) {
    // The tagged image supplies the body bytes. The first 8 bytes are then overwritten with 0x0C
    // and seven zeros, the big-endian `pointer` goes at byte 8, and `text` goes at `text_at`
    // followed by a NUL. The caller must keep `text_at + text.size()` below `length`.
    Bytes bytes = nvramlib::TaggedImage(0x7E, length);
    const uint8_t head[8] = {0x0C, 0, 0, 0, 0, 0, 0, 0};
    std::copy(head, head + 8, bytes.begin());
    StoreBE32(bytes.data() + 8, pointer);
    std::copy(text.begin(), text.end(), bytes.begin() + text_at);
    bytes[text_at + text.size()] = 0;
    return bytes;
}

// Repeats AA 55 AA 55 for `length` bytes, cutting the pattern off wherever the length ends. This
// is the gap fill that the trace reports as 55aa55aa.
Bytes Filler(size_t length) {
    const uint8_t pattern[4] = {0xAA, 0x55, 0xAA, 0x55};
    Bytes bytes(length);
    for (size_t i = 0; i < length; i++) bytes[i] = pattern[i % 4];
    return bytes;
}

// Appends the NvramCrc32 of every byte so far as four little-endian bytes, so the result is 4
// bytes longer than its input.
Bytes WithCrc(Bytes image) {
    uint8_t crc[4];
    StoreLE32(crc, NvramCrc32(image.data(), static_cast<uint32_t>(image.size())));
    image.insert(image.end(), crc, crc + 4);
    return image;
}

class SegmentedImageTest : public nvramlib::NvramLibTest {
protected:
    // Programs the file as an IMAGE_TYPE_FW_CPUA image and returns the status, storing what was
    // printed in `*printed`.
    uint32_t Program(const Bytes& file, uint32_t target, int mark, std::string* printed) {
        uint32_t status = 99;
        *printed = Printed([&] { status = ProgramSegmentedImage(IMAGE_TYPE_FW_CPUA, file.data(), file.size(), target, mark); });
        return status;
    }
};

// Text covers 0x10000 to 0x100FF, there is no read-only data, and the data covers 0x10200 to
// 0x1023F. In NVRAM the text goes at 0x300, the 0x100-byte hole at 0x400 to 0x4FF gets filler, the
// data goes at 0x500, and the CRC follows. That makes 0x100 + 0x100 + 0x40 + 4 = 0x244 bytes, or
// 0x91 words.
TEST_F(SegmentedImageTest, LaysOutTheSegmentsWithFillerAndCrc) {
    const Bytes text = TextSegment(0x100, 0x20, 0x20, "FW v1.2");
    const Bytes data = nvramlib::TaggedImage(0xDA, 0x40);
    const Bytes file = fixture::SegmentedImageFile(0x10000, {{0x10000, text}, {}, {0x10200, data}});
    struct Case {
        uint32_t target;
        int mark;
        uint32_t code_len, sram_start;
    };
    // Every length word carries 0x02 in its top byte and 0x91 words. Target selector 1 with mark 1
    // adds 0x00400000, target 2 with mark 1 adds 0x00800000, and mark 0 adds nothing. Target
    // selector 1 also swaps the file's start 0x10000 for TARGET1_SRAM_START.
    const Case cases[] = {
        {TARGET_SELECTOR_1, 1, 0x02400091, TARGET1_SRAM_START},
        {2, 1, 0x02800091, 0x10000},
        {TARGET_SELECTOR_1, 0, 0x02000091, TARGET1_SRAM_START},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.target << " mark " << c.mark);
        TearDown();
        SetUp();
        Prepare();
        const Bytes before = Nvram();
        std::string printed;
        uint32_t status = 99;
        std::string traced = Traced([&] { status = Program(file, c.target, c.mark, &printed); });
        EXPECT_EQ(status, NVLIB_OK);
        char expected_output[400];
        std::snprintf(expected_output, sizeof expected_output,
                      "Programming...version FW v1.2\r\n"
                      "Updating Directory...\r\n"
                      "code_len image     = %08x\r\n"
                      "code len           = 00000244\r\n"
                      "sram_start_address = %08x\r\n"
                      "code_start_address = 00000300\r\n",
                      c.code_len, c.sram_start);
        EXPECT_EQ(printed, expected_output);
        // In the file, the text starts at offset 0x4c and the data at 0x4c + 0x100 = 0x14c, one
        // after the other. Only in NVRAM is the address gap between them filled in.
        EXPECT_EQ(traced,
                  "magic   = 0x45901011\r\n"
                  "Version = 1.2\r\n"
                  "Start   = 0x00010000\r\n"
                  "Text    = 0x00010000 (offset = 0x4c len = 0x100)\r\n"
                  "RO Data = 0x00000000 (offset = 0x0 len = 0x0)\r\n"
                  "Data    = 0x00010200 (offset = 0x14c len = 0x40)\r\n"
                  "length=00000100, address=00010000, offset=0000004C\r\n"
                  "Programming 256 bytes Text segment to eeprom offset 00000300\r\n"
                  "length=00000040, address=00010200, offset=0000014C\r\n"
                  "Filling 00000400-000004FF with 55aa55aa\r\n"
                  "Programming 64 bytes Data segment to eeprom offset 00000500\r\n");

        // 0x100 bytes of text, 0x100 of filler, 0x40 of data, the CRC.
        Bytes image = text;
        const Bytes gap = Filler(0x100);
        image.insert(image.end(), gap.begin(), gap.end());
        image.insert(image.end(), data.begin(), data.end());
        image = WithCrc(image);
        ASSERT_EQ(image.size(), 0x244u);
        Bytes expected = before;
        std::copy(image.begin(), image.end(), expected.begin() + 0x300);
        uint8_t* entry = expected.data() + DirEntryOffset(0);
        StoreBE32(entry + DIR_SRAM_START, c.sram_start);
        StoreBE32(entry + DIR_CODE_LEN, c.code_len);
        StoreBE32(entry + DIR_CODE_START, 0x300);
        EXPECT_EQ(Nvram(), expected);
    }
}

// A 0x101-byte text gets three filler bytes to reach 0x104, then the CRC brings it to 0x108 bytes.
// That is 0x42 words, and target 2 with mark 0 adds no mark bits.
TEST_F(SegmentedImageTest, PadsAnImageThatEndsOffAWordBoundary) {
    const Bytes text = TextSegment(0x101, 0x20, 0x20, "odd");
    Prepare();
    std::string printed;
    EXPECT_EQ(Program(fixture::SegmentedImageFile(0x10000, {{0x10000, text}}), 2, 0, &printed), NVLIB_OK);
    Bytes image = text;
    const Bytes pad = Filler(3);
    image.insert(image.end(), pad.begin(), pad.end());
    image = WithCrc(image);
    const Bytes nvram = Nvram();
    EXPECT_EQ(Slice(nvram, 0x300, 0x108), image);
    EXPECT_EQ(Word(nvram, DirEntryOffset(0) + DIR_CODE_LEN), 0x02000042u);
}

TEST_F(SegmentedImageTest, FamiliesThreeToFiveFindTheTextByItsLoadAddress) {
    // The third word is the text's load address; 0x10022 rounds down to offset 0x20.
    Bytes text = TextSegment(0x100, 0x10022, 0x20, "CPU v9.1");
    // Zeroing the 0x0C byte shows these families read the version without that header byte.
    text[0] = 0;  // no version header needed on these families
    // The family number goes in `asic_rev` from bit 12 upward.
    SetConf("asic_rev", fixture::HexText(3 << 12));
    Prepare();
    std::string printed;
    EXPECT_EQ(Program(fixture::SegmentedImageFile(0x10000, {{0x10000, text}}), 2, 0, &printed), NVLIB_OK);
    // rfind at position 0 checks that the output begins with the version line; it accepts anything
    // after it.
    EXPECT_EQ(printed.rfind("Programming...version CPU v9.1\r\n", 0), 0u) << printed;
}

// Every case must be rejected with NVLIB_BAD_IMAGE_FILE and its exact message, with no NVRAM write
// attempted and the NVRAM left unchanged.
TEST_F(SegmentedImageTest, RefusesUnsoundFilesBeforeWritingAnything) {
    const Bytes text = TextSegment(0x100, 0x20, 0x20, "FW v1.2");
    const Bytes data = nvramlib::TaggedImage(0xDA, 0x40);
    Bytes past_end = fixture::SegmentedImageFile(0x10000, {{0x10000, text}, {}, {0x10200, data}});
    // The word 8 bytes into the third segment descriptor becomes 0x41, one more than the 0x40 data
    // bytes the file holds.
    StoreLE32(past_end.data() + SEG_HDR_SEGMENTS + 2 * SEGMENT_DESCRIPTOR_SIZE + 8, 0x41);
    Bytes huge_offset = fixture::SegmentedImageFile(0x10000, {{0x10000, text}});
    // A text file offset of 0xFFFFFFF0 plus the 0x100 length wraps to 0xF0 in 32 bits. The check
    // must still see that the segment runs past the end of the file.
    StoreLE32(huge_offset.data() + SEG_HDR_SEGMENTS, 0xFFFFFFF0);
    Bytes truncated = fixture::SegmentedImageFile(0x10000, {{0x10000, text}});
    truncated.resize(SEGMENTED_HEADER_SIZE - 1);
    struct Case {
        const char* name;
        Bytes file;
        uint32_t asic_family;
        const char* printed;
    };
    // In "segments too far apart", the span runs from 0x10000 to 0x20000040, which is 0x1FFF0040
    // bytes. For family 0 the version pointer is a segment offset, so 0xFFF0 lies outside a
    // 0x100-byte text. For family 4 it is a load address, so 0x100 lies below the text at 0x10000.
    const std::vector<Case> cases = {
        {"magic in the wrong byte order", fixture::SegmentedImageFile(0x10000, {{0x10000, text}}, 0x45901110), 0,
         "Programming...invalid file format!\r\n"},
        {"header cut short", truncated, 0, "Programming...invalid file format!\r\n"},
        {"segment below the start address", fixture::SegmentedImageFile(0x10000, {{0x10000, text}, {}, {0xFFC0, data}}), 0,
         "Programming...invalid file format: Data segment lies below the start address!\r\n"},
        {"segments out of order", fixture::SegmentedImageFile(0x10000, {{0x10200, text}, {}, {0x10000, data}}), 0,
         "Programming...invalid file format: Data segment overlaps or comes before the segment ahead of it!\r\n"},
        {"overlapping segments", fixture::SegmentedImageFile(0x10000, {{0x10000, text}, {0x100FC, data}}), 0,
         "Programming...invalid file format: Read-Only Data segment overlaps or comes before the segment ahead of "
         "it!\r\n"},
        {"length past the file end", past_end, 0,
         "Programming...invalid file format: Data segment runs past the end of the file!\r\n"},
        {"file offset near 4 GiB", huge_offset, 0,
         "Programming...invalid file format: Text segment runs past the end of the file!\r\n"},
        {"no segment", fixture::SegmentedImageFile(0x10000, {}), 0, "Programming...invalid file format: no segment!\r\n"},
        {"segments too far apart", fixture::SegmentedImageFile(0x10000, {{0x10000, text}, {}, {0x20000000, data}}), 0,
         "Programming...invalid file format: the image spans 0x1FFF0040 bytes, more than an NVRAM image can hold!\r\n"},
        {"version text past the file end", fixture::SegmentedImageFile(0x10000, {{0x10000, TextSegment(0x100, 0xFFF0, 0x20, "x")}}),
         0, "Programming...invalid file format: the version text lies outside the file!\r\n"},
        {"version text before the text segment", fixture::SegmentedImageFile(0x10000, {{0x10000, TextSegment(0x100, 0x100, 0x20, "x")}}),
         4, "Programming...invalid file format: the version text lies outside the file!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        SetConf("asic_rev", fixture::HexText(c.asic_family << 12));
        Prepare();
        const Bytes before = Nvram();
        std::string printed;
        EXPECT_EQ(Program(c.file, 2, 1, &printed), NVLIB_BAD_IMAGE_FILE);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(Writes(), 0u);
        EXPECT_EQ(Nvram(), before);
    }
}

// The large file is the small one padded with zeros to one byte over
// SEGMENTED_FILE_LIMIT_FAMILY3TO5. Family 3 refuses to read it, while family 1 reads and programs
// it. On family 5 the small file's version word 0x20 is taken as a load address below the text, so
// the file is refused as invalid.
TEST_F(SegmentedImageTest, ProgramImageFileReadsWithinTheFamilyLimit) {
    const Bytes text = TextSegment(0x100, 0x20, 0x20, "FW v1.2");
    const Bytes small = fixture::SegmentedImageFile(0x10000, {{0x10000, text}});
    Bytes large = small;
    large.resize(SEGMENTED_FILE_LIMIT_FAMILY3TO5 + 1, 0);
    struct Case {
        const char* name;
        uint32_t asic_family;
        const char* file;
        uint32_t status;
        const char* printed;  // "%s" stands for the path
    };
    const Case cases[] = {
        {"family 3, 32 KiB + 1", 3, "large.bin", NVLIB_FILE_READ_FAILED, "Failed to read file (%s) into memory!\r\n"},
        {"family 1, 32 KiB + 1", 1, "large.bin", NVLIB_OK, "Programming %s\r\nProgramming...version FW v1.2\r\n"},
        {"family 5, small", 5, "small.bin", NVLIB_BAD_IMAGE_FILE, "Programming %s\r\nProgramming...invalid"},
        {"missing file", 1, "none.bin", NVLIB_FILE_READ_FAILED, "Failed to read file (%s) into memory!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        fixture::WriteBinaryFile(machine_dir_ + "/small.bin", small);
        fixture::WriteBinaryFile(machine_dir_ + "/large.bin", large);
        const std::string path = machine_dir_ + "/" + c.file;
        SetConf("asic_rev", fixture::HexText(c.asic_family << 12));
        Prepare();
        uint32_t status = 99;
        std::string printed = Printed([&] { status = ProgramImageFile(IMAGE_TYPE_FW_CPUA, path.c_str(), 2, 0); });
        EXPECT_EQ(status, c.status);
        std::string expected = c.printed;
        // Each expected text has one "%s", which is replaced by the full path. A substring search
        // then lets the family-5 case match on just the start of the error line.
        expected.replace(expected.find("%s"), 2, path);
        EXPECT_NE(printed.find(expected), std::string::npos) << printed;
    }
}

}  // namespace

}  // namespace telvar::test::nvramlib
