// Directory entries, first-fit allocation, compaction and shifting on
// simulated adapters that take writes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "adapters/firmware_scan.h"
#include "adapters/nvram_info.h"
#include "images/nvram_layout.h"
#include "nvramlib/directory.h"
#include "run/state.h"
#include "sim/sim_control.h"
#include "tests/nvramlib/nvramlib_test_support.h"

namespace telvar::test::nvramlib {
namespace {

using fixture::Bytes;
using fixture::DirEntrySpec;
using nvramlib::EntryAt;
using nvramlib::Slice;
using nvramlib::Word;

// 0x20000 bytes is 131072, i.e. 128 KiB, the NVRAM size used by both flash setups below.
constexpr uint32_t KIB128 = 0x20000;
// Expected as the last text printed after a failed write; the check at the end of the
// write-failure test uses sizeof minus one so the terminating NUL is not counted.
constexpr char WRITE_FAILURE[] =
    "Failed to write NVRAM!\r\nPlease use 'restorenvram' command to restore the original NVRAM content!\r\n";

// A free entry whose words are not all zero.
DirEntrySpec FreeEntryOfType(uint32_t type, uint32_t start) {
    // Only type bits are set and the word count stays zero, so the directory treats the entry as
    // free even though its code_len and code_start words are non-zero.
    DirEntrySpec entry;
    entry.code_len = type << CODE_LEN_TYPE_SHIFT;
    entry.code_start = start;
    return entry;
}

// An entry that says what it is told, without image bytes behind it.
DirEntrySpec RawWords(uint32_t type, uint32_t start, uint32_t bytes) {
    DirEntrySpec entry;
    // The low bits hold the length in words, so 0x100 bytes become 0x40. No image bytes are
    // written, which lets a start be unaligned or lie past the NVRAM.
    entry.code_len = (type << CODE_LEN_TYPE_SHIFT) | (bytes / 4);
    entry.code_start = start;
    return entry;
}

// Adds flash setups and a per-case reset to the shared NVRAM test fixture; every setter must run
// before Prepare() builds the simulated NVRAM.
class DirectoryTest : public nvramlib::NvramLibTest {
protected:
    // A 128 KiB linear flash with the boot code at 512..767 and no images.
    void UseLinearFlash128() {
        setup_.nvram_spec.size = KIB128;
        for (const fixture::ConfEntry& e : fixture::FlashConf(1, 1, fixture::FlashKind::Unbuffered))
            SetConf(e.key, e.value);
    }
    void UsePagedFlash128() {
        setup_.nvram_spec.size = KIB128;
        // On page-addressed flash the bootstrap header holds the boot code offset in page form
        // rather than as a plain byte offset.
        setup_.nvram_spec.boot.physical_offset = true;
        for (const fixture::ConfEntry& e : fixture::FlashConf(1, 1, fixture::FlashKind::Buffered))
            SetConf(e.key, e.value);
    }
    // Table-driven tests call this at the top of each loop so that setup_ and the conf entries
    // from the previous case do not carry over.
    void Fresh() {
        TearDown();
        SetUp();
    }
};

TEST_F(DirectoryTest, FindEntryTakesReusesOrRefuses) {
    struct Case {
        const char* name;
        uint32_t type;
        // Non-zero lets DirFindEntry return an entry that already has the type; zero makes such an
        // entry an error.
        int reuse;
        uint32_t status, index;
        bool cleared;  // the found entry's code_len is zero in the copy
    };
    // Directory: index 0 is PXE, index 1 is FW_CPUB, and index 2 is free but still carries the TPM
    // type. The last two cases show that index 2 is handed out as free, and is never matched by
    // type.
    const Case cases[] = {
        {"existing type, reuse", IMAGE_TYPE_FW_CPUB, 1, NVLIB_OK, 1, true},
        {"existing type, no reuse", IMAGE_TYPE_FW_CPUB, 0, NVLIB_ENTRY_EXISTS, 1, false},
        {"new type takes the first free entry", IMAGE_TYPE_BOOTP, 1, NVLIB_OK, 2, false},
        {"a free entry of the type does not count", IMAGE_TYPE_TPM, 0, NVLIB_OK, 2, false},
    };
    setup_.nvram_spec.entries = {EntryAt(IMAGE_TYPE_PXE, 0x400, 0x40, 1), EntryAt(IMAGE_TYPE_FW_CPUB, 0x500, 0x40, 2),
                                 FreeEntryOfType(IMAGE_TYPE_TPM, 0x600)};
    Prepare();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryCopy directory{};
        // Starting the index at 99 shows whether the call wrote it, since no expected index is 99.
        uint32_t index = 99, status = 0;
        EXPECT_EQ(Printed([&] { status = DirFindEntry(directory, c.type, &index, c.reuse); }), "");
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(index, c.index);
        const Bytes nvram = Nvram();
        // Every entry's code_len in the copy is compared with flash. Only the reused entry
        // differs, because it is zeroed in the copy and never on the NVRAM.
        for (uint32_t i = 0; i < DIR_ENTRIES; i++) {
            uint32_t expected = Word(nvram, DirEntryOffset(i) + DIR_CODE_LEN);
            if (c.cleared && i == c.index) expected = 0;
            EXPECT_EQ(LoadBE32(directory.data() + DIR_ENTRY_SIZE * i + DIR_CODE_LEN), expected) << "entry " << i;
        }
    }
    // DirFindEntry changes only the caller's copy, so not one case reaches the flash.
    EXPECT_EQ(Writes(), 0u);
}

TEST_F(DirectoryTest, FullDirectoryHasNoRoomForANewType) {
    // Entry i gets type i, so every entry is taken and type 5 sits at index 5.
    for (uint32_t i = 0; i < DIR_ENTRIES; i++) setup_.nvram_spec.entries.push_back(EntryAt(i, 0x400 + 0x40 * i, 0x40, 1));
    Prepare();
    DirectoryCopy directory{};
    uint32_t index = 99, status = 0;
    EXPECT_EQ(Printed([&] { status = DirFindEntry(directory, IMAGE_TYPE_UNKNOWN, &index, 1); }),
              "No dirtory space (Max=8)\r\n");
    EXPECT_EQ(status, NVLIB_NO_FREE_ENTRY);
    // An existing type is still found.
    EXPECT_EQ(DirFindEntry(directory, 5, &index, 0), NVLIB_ENTRY_EXISTS);
    EXPECT_EQ(index, 5u);
}

TEST_F(DirectoryTest, FindAndEraseEntries) {
    // Index 1 is free but typed FW_CPUB. DirFind skips it and returns index 2, where the live
    // FW_CPUB entry is.
    setup_.nvram_spec.entries = {EntryAt(IMAGE_TYPE_PXE, 0x400, 0x40, 1), FreeEntryOfType(IMAGE_TYPE_FW_CPUB, 0x700),
                                 EntryAt(IMAGE_TYPE_FW_CPUB, 0x500, 0x40, 2)};
    Prepare();
    const Bytes before = Nvram();
    uint32_t index = 99;
    EXPECT_EQ(DirFind(IMAGE_TYPE_FW_CPUB, &index), NVLIB_OK);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(DirFind(IMAGE_TYPE_BOOTP, &index), NVLIB_NO_SUCH_ENTRY);
    // Erasing a type that is absent fails before any write.
    EXPECT_EQ(DirEraseEntry(IMAGE_TYPE_BOOTP), NVLIB_NO_SUCH_ENTRY);
    EXPECT_EQ(Writes(), 0u);

    uint32_t status = 0;
    // The erase writes the whole entry, DIR_ENTRY_SIZE bytes of zeros, so type, start and length
    // are all cleared.
    EXPECT_EQ(Traced([&] { status = DirEraseEntry(IMAGE_TYPE_FW_CPUB); }), "Erase directory 2...OK\r\n");
    EXPECT_EQ(status, NVLIB_OK);
    // A successful erase marks the adapter's NVRAM as changed.
    EXPECT_EQ(CurrentAdapter().nvram_dirty, 1u);
    Bytes expected = before;
    std::fill_n(expected.begin() + DirEntryOffset(2), DIR_ENTRY_SIZE, 0);
    EXPECT_EQ(Nvram(), expected);
}

TEST_F(DirectoryTest, UnreadableDirectory) {
    Prepare();
    // Taken after the first preparation. "@reads+1" in the failure conf then hits the first read
    // after each case's own Prepare(), which relies on Prepare() making the same reads every time.
    const uint32_t reads = MivoSimCallCount("MivoReadFirmware");
    struct Case {
        const char* name;
        std::function<uint32_t()> call;
        const char* traced;
    };
    DirectoryCopy directory{};
    uint32_t index = 0;
    const Case cases[] = {
        {"DirFindEntry", [&] { return DirFindEntry(directory, 0, &index, 1); },
         "DirFindEntry() MivoReadFirmware() failed 6\r\n"},
        {"DirFind", [&] { return DirFind(0, &index); }, "DirFind() MivoReadFirmware() failed 6\r\n"},
        {"DirEraseEntry", [&] { return DirEraseEntry(0); }, "DirFind() MivoReadFirmware() failed 6\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        SetConf("fail.MivoReadFirmware@" + std::to_string(reads + 1), "6");
        Prepare();
        uint32_t status = 99;
        std::string printed;
        // The trace and the printed console output are captured apart, so each can be checked
        // against its own expected text.
        EXPECT_EQ(Traced([&] { printed = Printed([&] { status = c.call(); }); }), c.traced);
        EXPECT_EQ(printed, "Failed to read NVRAM!\r\n");
        EXPECT_EQ(status, NVLIB_READ_FAILED);
        EXPECT_EQ(Writes(), 0u);
    }
}

TEST_F(DirectoryTest, FirstFitSkipsBootCodeAndImagesBelowTheLimit) {
    struct Case {
        const char* name;
        uint32_t boot_length;
        std::optional<uint32_t> extension;
        std::vector<DirEntrySpec> entries;
        uint32_t size;
        int include_boot;
        uint32_t offset;
    };
    // Default boot code is 0x200..0x2FF. With length 8192 it ends at 512+8192=8704. With an image
    // at 0x400 the gap 0x300..0x3FF holds exactly 0x100; 0x104 or 0x101 (rounded to 0x104) go past
    // the image to 0x500. After the extension the gap starts at 0x348, so 0xB8 reaches 0x400 and
    // 0xBC does not. An image ending at 0x402 rounds up to 0x404. An entry past the NVRAM is
    // ignored.
    const std::vector<Case> cases = {
        {"behind a long boot code", 8192, {}, {}, 100, 1, 8704},
        {"a gap that fits exactly", 256, {}, {EntryAt(0, 0x400, 0x100, 1)}, 0x100, 1, 0x300},
        {"one word too many", 256, {}, {EntryAt(0, 0x400, 0x100, 1)}, 0x104, 1, 0x500},
        {"rounded up to whole words", 256, {}, {EntryAt(0, 0x400, 0x100, 1)}, 0x101, 1, 0x500},
        {"behind the boot code extension", 256, 0x40, {EntryAt(0, 0x400, 0x100, 1)}, 0xB8, 1, 0x348},
        {"extension leaves too little", 256, 0x40, {EntryAt(0, 0x400, 0x100, 1)}, 0xBC, 1, 0x500},
        {"boot code not included", 256, {}, {EntryAt(0, 0x400, 0x100, 1)}, 0x100, 0, 0x200},
        {"below a type 8 image", 256, {},
         {EntryAt(IMAGE_TYPE_TPM, 0x18000, 0x1000, 2), EntryAt(0, 0x1000, 0x100, 1)}, 0x16000, 1, 0x1100},
        {"a free type 8 entry limits nothing", 256, {}, {FreeEntryOfType(IMAGE_TYPE_TPM, 0x1000)}, 0x1F000, 1, 0x300},
        {"an unaligned image end", 256, {}, {RawWords(0, 0x302, 0x100)}, 4, 1, 0x404},
        {"an entry past the NVRAM", 256, {}, {RawWords(0, 0xFFFFFF00, 0x400)}, 4, 1, 0x300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        UseLinearFlash128();
        setup_.nvram_spec.boot.length = c.boot_length;
        setup_.nvram_spec.boot.extension_bytes = c.extension;
        setup_.nvram_spec.entries = c.entries;
        Prepare();
        DirectoryCopy directory{};
        uint32_t index = 0, offset = 0, status = 99;
        // Loads the directory copy and claims a free entry, because DirFindSpace works on that
        // copy.
        ASSERT_EQ(DirFindEntry(directory, IMAGE_TYPE_BOOTP, &index, 1), NVLIB_OK);
        // include_boot=0 lets the search start at 0x200 over the boot code, as the "boot code not
        // included" case shows.
        EXPECT_EQ(Printed([&] { status = DirFindSpace(directory, &offset, c.size, c.include_boot); }), "");
        EXPECT_EQ(status, NVLIB_OK);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(Writes(), 0u);
    }
}

// Boot code at 0x400..0x4FF and a 0x1F000-byte image at 0x800 on a 128 KiB
// flash: 0xC00 bytes fit nowhere until both are moved down.
class CompactionTest : public DirectoryTest {
protected:
    // The layout leaves 0x300 bytes free at 0x500..0x7FF and 0x800 bytes after the image ends at
    // 0x1F800. Neither holds 0xC00, so DirFindSpace must compact before it can answer.
    static constexpr uint32_t BOOT = 0x400, IMAGE = 0x800, IMAGE_LENGTH = 0x1F000, SIZE = 0xC00;

    void Build(bool paged) {
        if (paged)
            UsePagedFlash128();
        else
            UseLinearFlash128();
        setup_.nvram_spec.boot.offset = BOOT;
        setup_.nvram_spec.entries = {EntryAt(IMAGE_TYPE_FW_CPUB, IMAGE, IMAGE_LENGTH, 7)};
    }
    // The NVRAM after the first `writes` writes of the compaction.
    Bytes After(const Bytes& original, int writes, bool paged) const {
        Bytes nvram = original;
        if (writes >= 1) std::copy_n(original.begin() + BOOT, 0x100, nvram.begin() + 0x200);
        if (writes >= 2) {
            // On page-addressed flash the header expects the page form of 0x200; linear flash
            // stores the byte offset as is.
            StoreBE32(nvram.data() + BS_BC_OFFSET, paged ? FlashLogicalToPhysicalAddress(0x200) : 0x200);
            BootstrapUpdateCrcs(nvram.data());
        }
        if (writes >= 3) std::copy_n(original.begin() + IMAGE, IMAGE_LENGTH, nvram.begin() + 0x300);
        if (writes >= 4) StoreBE32(nvram.data() + DirEntryOffset(0) + DIR_CODE_START, 0x300);
        return nvram;
    }
    uint32_t Allocate(uint32_t* offset) {
        DirectoryCopy directory{};
        uint32_t index = 0;
        EXPECT_EQ(DirFindEntry(directory, IMAGE_TYPE_BOOTP, &index, 1), NVLIB_OK);
        // include_boot=1 keeps the boot code in the layout, so it is moved down with the image and
        // not overwritten.
        return DirFindSpace(directory, offset, SIZE, 1);
    }
};

TEST_F(CompactionTest, MovesBootCodeAndImagesDown) {
    for (bool paged : {true, false}) {
        SCOPED_TRACE(paged ? "page-addressed flash" : "linear flash");
        Fresh();
        Build(paged);
        Prepare();
        const Bytes original = Nvram();
        uint32_t offset = 0, status = 99;
        EXPECT_EQ(Printed([&] { status = Allocate(&offset); }),
                  "Running NVRAM gap cleanning routine...\r\n"
                  "Moving image size 0x00000100 from offset 0x00000400 to 0x00000200\r\n"
                  "Reading data from 0x00000400...\r\n"
                  "Writing data to 0x00000200...\r\n"
                  "Updating directory...\r\n"
                  "Moving image size 0x0001F000 from offset 0x00000800 to 0x00000300\r\n"
                  "Reading data from 0x00000800...\r\n"
                  "Writing data to 0x00000300...\r\n"
                  "Updating directory...\r\n");
        EXPECT_EQ(status, NVLIB_OK);
        // After compaction the image spans 0x300..0x1F2FF. The free room at 0x1F300..0x1FFFF is
        // 0xD00 bytes, so the 0xC00 request fits there.
        EXPECT_EQ(offset, 0x1F300u);
        const Bytes nvram = Nvram();
        EXPECT_EQ(nvram, After(original, 4, paged));
        // On page-addressed flash the header holds the page form: page 1, byte 248.
        EXPECT_EQ(Word(nvram, BS_BC_OFFSET), paged ? 0x2F8u : 0x200u);

        // The rewritten bootstrap header is valid and leads to the moved boot code.
        EXPECT_EQ(CurrentAdapter().nvram_dirty, 1u);
        // Re-reading the NVRAM info proves the rewritten header and CRCs are accepted.
        EXPECT_EQ(Printed([] { EXPECT_EQ(GetNVRAMInfo(), 1); }), "");
        uint32_t start = 0, length = 0, extension = 0;
        // The boot start reads back as 0x200 on both flash kinds, even though the paged header
        // stores a different word.
        EXPECT_EQ(DirNVRAMGetBootStartandLen(&start, &length, &extension), 0);
        EXPECT_EQ(start, 0x200u);
        EXPECT_EQ(length, 0x100u);
    }
}

TEST_F(CompactionTest, WriteFailureAtEachWriteLeavesWhatWasWritten) {
    struct Case {
        int failing_write;
        uint32_t offset, length;  // of the failing write
    };
    // Offset and length of each write: the boot code copy, the 20-byte header, the image copy,
    // then the 4-byte code_start word of entry 0.
    const Case cases[] = {{1, 0x200, 0x100}, {2, 0, 20}, {3, 0x300, IMAGE_LENGTH}, {4, DirEntryOffset(0) + 8, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing_write);
        Fresh();
        Build(true);
        SetConf("fail.MivoWriteFirmware@" + std::to_string(c.failing_write), "5");
        Prepare();
        const Bytes original = Nvram();
        uint32_t offset = 0, status = 99;
        std::string printed;
        std::string traced = Traced([&] { printed = Printed([&] { status = Allocate(&offset); }); });
        EXPECT_EQ(status, NVLIB_WRITE_FAILED);
        // Writes made before the failing one stay in flash and nothing is rolled back, so the
        // state matches After() with one write fewer.
        EXPECT_EQ(Nvram(), After(original, c.failing_write - 1, true));
        EXPECT_NE(printed.find(WRITE_FAILURE), std::string::npos) << printed;
        EXPECT_EQ(printed.size() - printed.rfind(WRITE_FAILURE), sizeof WRITE_FAILURE - 1) << "ends the output";
        char expected_trace[100];
        std::snprintf(expected_trace, sizeof expected_trace, "MivoWriteFirmware() failed 5, offset %u, len %u\r\n",
                      c.offset, c.length);
        EXPECT_EQ(traced, expected_trace);
        // The NVRAM is marked changed even when a write fails, because earlier writes already
        // altered it.
        EXPECT_EQ(CurrentAdapter().nvram_dirty, 1u);
    }
}

TEST_F(DirectoryTest, CompactionStopsBelowTypeEightAndRefusesWhatCannotFit) {
    struct Case {
        const char* name;
        std::vector<DirEntrySpec> entries;
        uint32_t size;
        uint32_t status, offset;
        const char* printed;  // nullptr: not compared
    };
    // The TPM image fixes the upper limit at 0x18000. Moving image 1 from 0x1000 to 0x300 frees
    // 0x400..0x17FFF, which is 0x17C00 bytes. So 0x17000 fits at 0x400, but 0x17C01 rounds to
    // 0x17C04 and fails. The overlap (0x1000+0x100 past 0x1080) and the end past 0x20000 are
    // refused before any move.
    const std::vector<Case> cases = {
        {"moves below the type 8 image",
         {EntryAt(IMAGE_TYPE_TPM, 0x18000, 0x1000, 2), EntryAt(0, 0x1000, 0x100, 1)},
         0x17000, NVLIB_OK, 0x400, nullptr},
        {"one word more than is left",
         {EntryAt(IMAGE_TYPE_TPM, 0x18000, 0x1000, 2), EntryAt(0, 0x1000, 0x100, 1)},
         0x17C01, NVLIB_NO_SPACE, 0,
         "Insufficent NVRAM space.\r\nNeeded 0x00017C04 (97284) bytes, but only 0x00017C00 (97280) left.\r\n"},
        {"overlapping images are not moved",
         {EntryAt(0, 0x1000, 0x100, 1), RawWords(3, 0x1080, 0x100)},
         0x1F000, NVLIB_READ_FAILED, 0,
         "The NVRAM directory is inconsistent: images overlap or lie outside the NVRAM!\r\n"},
        {"an image past the NVRAM end is not moved",
         {EntryAt(0, 0x1000, 0x100, 1), RawWords(3, 0x1FF00, 0x200)},
         0x1F000, NVLIB_READ_FAILED, 0,
         "The NVRAM directory is inconsistent: images overlap or lie outside the NVRAM!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        UseLinearFlash128();
        setup_.nvram_spec.entries = c.entries;
        Prepare();
        const Bytes original = Nvram();
        DirectoryCopy directory{};
        uint32_t index = 0, offset = 0, status = 99;
        ASSERT_EQ(DirFindEntry(directory, IMAGE_TYPE_BOOTP, &index, 1), NVLIB_OK);
        std::string printed = Printed([&] { status = DirFindSpace(directory, &offset, c.size, 1); });
        EXPECT_EQ(status, c.status);
        if (c.printed) {
            EXPECT_EQ(printed, c.printed);
        }
        // Refused cases must leave the flash untouched, so the rest of the checks apply only to a
        // successful compaction.
        if (c.status != NVLIB_OK) {
            EXPECT_EQ(Writes(), 0u);
            continue;
        }
        EXPECT_EQ(offset, c.offset);
        const Bytes nvram = Nvram();
        EXPECT_EQ(Word(nvram, DirEntryOffset(1) + DIR_CODE_START), 0x300u);
        EXPECT_EQ(Slice(nvram, 0x300, 0x100), nvramlib::TaggedImage(1, 0x100));
        // Compaction leaves the type 8 image and its directory entry where they were.
        EXPECT_EQ(Slice(nvram, 0x18000, 0x1000), Slice(original, 0x18000, 0x1000)) << "type 8 image untouched";
        EXPECT_EQ(Word(nvram, DirEntryOffset(0) + DIR_CODE_START), 0x18000u);
    }
}

TEST_F(DirectoryTest, ShiftMovesImagesUpUnlessTheBootCodeIsInTheWay) {
    struct Case {
        const char* name;
        uint32_t boot_offset;
        uint32_t size;
        uint32_t status;
        const char* printed;
    };
    // The images are shifted up by size and must end at or below the boot code. Boot at 0x500 is
    // met exactly by 0x400+0x100, while 0x4FC is one word short. 0x1FE00 exceeds the 0x1FC00 bytes
    // available.
    const Case cases[] = {
        {"boot code at 512", 0x200, 0x200, NVLIB_NO_SPACE,
         "Cannot shift the images: they would overlap the boot code at 0x00000200!\r\n"},
        {"boot code right behind the shifted images", 0x500, 0x100, NVLIB_OK,
         "Running NVRAM gap cleanning routine...\r\n"
         "Reading PXE data from 0x00000200...\r\n"
         "Reading Advanced Fw CPUB data from 0x00000300...\r\n"
         "Writing PXE data to 00000300...\n"
         "Updating directory...\r\n"
         "Writing Advanced Fw CPUB data to 00000400...\n"
         "Updating directory...\r\n"},
        {"boot code one word into the shifted images", 0x4FC, 0x100, NVLIB_NO_SPACE,
         "Cannot shift the images: they would overlap the boot code at 0x000004FC!\r\n"},
        {"more than the NVRAM holds", 0x10000, 0x1FE00, NVLIB_NO_SPACE,
         "Insufficent NVRAM space.\r\nNeeded 0x0001FE00 (130560) bytes, but only 0x0001FC00 (130048) left.\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        UseLinearFlash128();
        setup_.nvram_spec.boot.offset = c.boot_offset;
        // The images sit where the boot code usually lies; the builder needs
        // the boot code placed apart from them.
        setup_.nvram_spec.entries = {EntryAt(IMAGE_TYPE_PXE, 0x200, 0x100, 1),
                                     EntryAt(IMAGE_TYPE_FW_CPUB, 0x300, 0x100, 2)};
        // Boot code at 0x200 would clash with images at 0x200 and 0x300, so in that case they
        // start one slot higher.
        if (c.boot_offset < 0x400) setup_.nvram_spec.entries = {EntryAt(IMAGE_TYPE_PXE, 0x300, 0x100, 1),
                                                                EntryAt(IMAGE_TYPE_FW_CPUB, 0x400, 0x100, 2)};
        Prepare();
        const Bytes original = Nvram();
        DirectoryCopy directory{};
        uint32_t index = 0, offset = 0, status = 99;
        ASSERT_EQ(DirFindEntry(directory, IMAGE_TYPE_BOOTP, &index, 1), NVLIB_OK);
        EXPECT_EQ(Printed([&] { status = DirShiftAllPrograms(directory, &offset, c.size); }), c.printed);
        EXPECT_EQ(status, c.status);
        if (status != NVLIB_OK) {
            EXPECT_EQ(Nvram(), original);
            EXPECT_EQ(Writes(), 0u);
            continue;
        }
        // The returned offset is the start of the room freed below the shifted images.
        EXPECT_EQ(offset, 0x200u);
        const Bytes nvram = Nvram();
        EXPECT_EQ(Slice(nvram, 0x300, 0x100), nvramlib::TaggedImage(1, 0x100));
        EXPECT_EQ(Slice(nvram, 0x400, 0x100), nvramlib::TaggedImage(2, 0x100));
        EXPECT_EQ(Word(nvram, DirEntryOffset(0) + DIR_CODE_START), 0x300u);
        EXPECT_EQ(Word(nvram, DirEntryOffset(1) + DIR_CODE_START), 0x400u);
        // The shift leaves the boot code at 0x500 as it was.
        EXPECT_EQ(Slice(nvram, 0x500, 0x100), Slice(original, 0x500, 0x100)) << "boot code untouched";
    }
}

TEST_F(DirectoryTest, ShiftWithRoomAlreadyAtTheStartWritesNothing) {
    UseLinearFlash128();
    setup_.nvram_spec.boot.offset = 0x10000;
    // 0x200..0x3FF is already free below the image at 0x400, so 0x200 bytes fit without moving
    // anything.
    setup_.nvram_spec.entries = {EntryAt(IMAGE_TYPE_PXE, 0x400, 0x100, 1)};
    Prepare();
    DirectoryCopy directory{};
    uint32_t index = 0, offset = 0;
    ASSERT_EQ(DirFindEntry(directory, IMAGE_TYPE_BOOTP, &index, 1), NVLIB_OK);
    EXPECT_EQ(Printed([&] { EXPECT_EQ(DirShiftAllPrograms(directory, &offset, 0x200), NVLIB_OK); }), "");
    EXPECT_EQ(offset, 0x200u);
    EXPECT_EQ(Writes(), 0u);
}

TEST(DirTypeNameTest, NamesEveryType) {
    // Types 0, 3 and 8 have names; 9, 12 and 31 all fall back to "Unknown".
    const std::pair<uint32_t, const char*> cases[] = {{0, "PXE"},  {3, "Advanced Fw CPUB"}, {8, "TPM"},
                                                      {9, "Unknown"}, {12, "Unknown"},       {31, "Unknown"}};
    for (const auto& c : cases) EXPECT_STREQ(DirTypeName(c.first), c.second) << c.first;
}

}  // namespace

}  // namespace telvar::test::nvramlib
