// Raw and segmented image programming on simulated adapters that take writes.
#include <gtest/gtest.h>

#include "images/nvram_layout.h"
#include "nvramlib/directory.h"
#include "nvramlib/image_program.h"
#include "run/state.h"
#include "tests/nvramlib/nvramlib_test_support.h"

namespace {

using fixture::Bytes;
using nvtest::EntryAt;
using nvtest::Slice;
using nvtest::Word;

class RawImageTest : public nvtest::NvramLibTest {};

TEST_F(RawImageTest, WritesTheDataAndRecordsItsEntry) {
    struct Case {
        uint32_t target;
        int mark;
        uint32_t mark_bits;
    };
    const Case cases[] = {{1, 1, CODE_LEN_MARK_TARGET1}, {2, 1, CODE_LEN_MARK_OTHER}, {1, 0, 0}, {0, 1, CODE_LEN_MARK_OTHER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.target << " mark " << c.mark);
        TearDown();
        SetUp();
        setup_.nvram_spec.entries = {EntryAt(IMAGE_TYPE_PXE, 0x400, 0x40, 1)};
        Prepare();
        const Bytes before = Nvram();
        const Bytes data = nvtest::TaggedImage(9, 0x41);  // padded to 0x44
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
        std::copy(data.begin(), data.end(), expected.begin() + 0x300);
        std::fill_n(expected.begin() + 0x341, 3, 0);
        uint8_t* entry = expected.data() + DirEntryOffset(1);
        StoreBE32(entry + DIR_SRAM_START, 0x08001000);
        StoreBE32(entry + DIR_CODE_LEN, (IMAGE_TYPE_FW_CPUB << 24) | 0x11 | c.mark_bits);
        StoreBE32(entry + DIR_CODE_START, 0x300);
        EXPECT_EQ(Nvram(), expected);
        EXPECT_EQ(CurrentAdapter().nvram_dirty, 1u);
    }
}

TEST_F(RawImageTest, ReplacesTheEntryOfItsTypeInTheSpaceItFrees) {
    setup_.nvram_spec.entries = {EntryAt(IMAGE_TYPE_FW_CPUB, 0x1000, 0x40, 1), EntryAt(IMAGE_TYPE_BOOTP, 0x1100, 0x40, 2),
                                 EntryAt(IMAGE_TYPE_PXE, 0x300, 0x100, 3)};
    Prepare();
    const Bytes data = nvtest::TaggedImage(4, 0x80);
    std::string printed = Printed([&] { EXPECT_EQ(ProgramRawImage(IMAGE_TYPE_PXE, data.data(), 0x80, 0, 2, 0), NVLIB_OK); });
    const Bytes nvram = Nvram();
    EXPECT_EQ(Slice(nvram, 0x300, 0x80), data);
    EXPECT_EQ(Word(nvram, DirEntryOffset(2) + DIR_CODE_LEN), 0x20u);
    EXPECT_EQ(Word(nvram, DirEntryOffset(2) + DIR_CODE_START), 0x300u);
    EXPECT_EQ(Word(nvram, DirEntryOffset(3) + DIR_CODE_LEN), 0u) << "no second entry";
}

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
        if (c.full_directory)
            for (uint32_t i = 0; i < DIR_ENTRIES; i++)
                setup_.nvram_spec.entries.push_back(EntryAt(i, 0x1000 + 0x40 * i, 0x40, 1));
        if (c.failing_write) SetConf("fail.MivoWriteFirmware@" + std::to_string(c.failing_write), "7");
        Prepare();
        const Bytes before = Nvram();
        const Bytes data = nvtest::TaggedImage(5, 0x40);
        uint32_t status = 99;
        std::string printed = Printed([&] { status = ProgramRawImage(IMAGE_TYPE_UNKNOWN, data.data(), 0x40, 0, 1, 1); });
        EXPECT_EQ(status, c.status);
        Bytes expected = before;
        if (c.image_written) std::copy(data.begin(), data.end(), expected.begin() + 0x300);
        EXPECT_EQ(Nvram(), expected);
        if (c.failing_write) {
            EXPECT_NE(printed.find("Failed to write NVRAM!\r\nPlease use 'restorenvram' command"), std::string::npos);
        } else {
            EXPECT_EQ(printed, "No dirtory space (Max=8)\r\n");
        }
    }
}

}  // namespace
