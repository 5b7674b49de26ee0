// Saving the NVRAM, data files, the word dump, the device descriptions, the
// PXE version word, configuration bits, switching adapters and predicates.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "mivo/mivo.h"
#include "adapters/nvram_info.h"
#include "images/nvram_layout.h"
#include "nvramlib/directory.h"
#include "nvramlib/image_program.h"
#include "nvramlib/nvram_device.h"
#include "nvramlib/nvram_files.h"
#include "run/state.h"
#include "sim/sim_control.h"
#include "tests/nvramlib/nvramlib_test_support.h"

namespace telvar::test::nvramlib {
namespace {

using fixture::Bytes;
using fixture::HexText;
using nvramlib::Slice;

// SetUp clears the umask and TearDown restores it. File modes the library requests are then seen
// unmasked, so the exact 0600 checks depend only on the library.
class ServiceTest : public nvramlib::NvramLibTest {
protected:
    void SetUp() override {
        nvramlib::NvramLibTest::SetUp();
        saved_umask_ = umask(0);
    }
    void TearDown() override {
        umask(saved_umask_);
        nvramlib::NvramLibTest::TearDown();
    }
    void Fresh() {
        TearDown();
        SetUp();
    }
    // Selects the adapter in diagnostic mode without reading its NVRAM, for
    // register values that make no valid NVRAM geometry.
    void SelectInDiagnosticMode() {
        // The adapter is selected and MivoInitDiag must return 0. Setting `diag_open` by hand then
        // stands in for the NVRAM reads a full Prepare would make.
        AddAdapter("eth0", setup_);
        SelectAdapter(0);
        ASSERT_EQ(MivoInitDiag(CurrentAdapter().phy_nic.handle), 0u);
        CurrentAdapter().diag_open = 1;
    }
    void SetFamilies(uint32_t chip_family, uint32_t asic_family, uint32_t cfg) {
        // The family codes go in bits 12 and up of `chip_rev` and `asic_rev`. `flash_cfg` takes
        // the raw register word.
        SetConf("chip_rev", HexText(chip_family << 12));
        SetConf("asic_rev", HexText(asic_family << 12));
        SetConf("flash_cfg", HexText(cfg));
    }
    std::string Path(const std::string& name) const { return machine_dir_ + "/" + name; }
    // NVRAM reads the selection and the bootstrap read make.
    uint32_t ReadsToPrepare() {
        // Prepare is run only to count its MivoReadFirmware calls, and Fresh then discards that
        // state. A caller can use the count to aim a failure at a read that comes after
        // preparation.
        Prepare();
        uint32_t reads = MivoSimCallCount("MivoReadFirmware");
        Fresh();
        return reads;
    }
    mode_t saved_umask_ = 0;
};

mode_t FileMode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Masking with 07777 keeps only the permission, set-id and sticky bits and drops the file
    // type.
    return st.st_mode & 07777;
}

// The 0x10000-byte NVRAM is saved with 16 reads of 16384 / 16 = 1024 words each, or 4 KiB per
// read.
TEST_F(ServiceTest, CreateFileSavesTheWholeNvramInChunks) {
    Prepare();
    const uint32_t reads = MivoSimCallCount("MivoReadFirmware");
    const uint64_t words = MivoSimWordCount("MivoReadFirmware");
    const std::string path = Path("saved.bin");
    uint32_t status = 99;
    EXPECT_EQ(Printed([&] { status = CreateFile(path.c_str()); }), "Save complete! size=0x00010000\r\n");
    EXPECT_EQ(status, NVLIB_OK);
    EXPECT_EQ(fixture::ReadBinaryFile(path), Nvram());
    EXPECT_EQ(FileMode(path), 0600u);
    EXPECT_EQ(MivoSimCallCount("MivoReadFirmware") - reads, 16u);
    EXPECT_EQ(MivoSimWordCount("MivoReadFirmware") - words, 16384u);
}

TEST_F(ServiceTest, CreateFileTruncatesALongerFileAndMakesItPrivate) {
    Prepare();
    const std::string path = Path("saved.bin");
    // An older file that others may read: open() alone would keep its mode.
    fixture::WriteBinaryFile(path, Bytes(100 * 1024, 0xEE));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(Printed([&] { EXPECT_EQ(CreateFile(path.c_str()), NVLIB_OK); }), "Save complete! size=0x00010000\r\n");
    EXPECT_EQ(fixture::ReadBinaryFile(path), Nvram()) << "nothing of the old file behind the NVRAM";
    EXPECT_EQ(FileMode(path), 0600u);
}

// The names in a directory, one a line.
std::string EntryNames(const std::string& dir) {
    // The names include "." and "..". A directory that cannot be opened gives an empty string.
    std::string names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) names += std::string(e->d_name) + "\n";
        closedir(d);
    }
    return names;
}

TEST_F(ServiceTest, CreateFileFailures) {
    const uint32_t reads = ReadsToPrepare();
    struct Case {
        const char* name;
        std::string path;  // "%s" in the machine directory
        int failing_read;  // 0: none
        uint32_t status;
        const char* printed;
        size_t file_size;  // what is left of the file
    };
    // A save that fails part-way leaves an existing file as it was.
    const Bytes earlier(100, 0x5A);
    // Writes to /dev/full fail, so the file opens but the write is refused. The failing read is
    // the third one after preparation, so two 4 KiB chunks have already been read.
    const Case cases[] = {
        {"directory missing", "%s/no/such/dir/saved.bin", 0, NVLIB_FILE_NOT_CREATED,
         "Failed to create file %s/no/such/dir/saved.bin!\r\n", 0},
        {"file cannot be written", "/dev/full", 0, NVLIB_FILE_WRITE_FAILED, "Failed to write file /dev/full!\r\n", 0},
        {"third chunk unreadable", "%s/saved.bin", 3, NVLIB_READ_FAILED, "Failed to read NVRAM!\r\n",
         earlier.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // The index is counted from the first read of the whole run, so `reads` from preparation
        // is added to reach the chunk read.
        if (c.failing_read) SetConf("fail.MivoReadFirmware@" + std::to_string(reads + c.failing_read), "6");
        Prepare();
        // Replaces only the first "%s" with the machine directory. Text without one is returned
        // unchanged.
        auto expand = [this](std::string text) {
            size_t at = text.find("%s");
            if (at != std::string::npos) text.replace(at, 2, machine_dir_);
            return text;
        };
        const std::string path = expand(c.path);
        // Only the case that keeps its file pre-creates one, so the survival check has something
        // to compare.
        if (c.file_size) fixture::WriteBinaryFile(path, earlier);
        uint32_t status = 99;
        EXPECT_EQ(Printed([&] { status = CreateFile(path.c_str()); }), expand(c.printed));
        EXPECT_EQ(status, c.status);
        if (c.file_size) {
            EXPECT_EQ(fixture::ReadBinaryFile(path), earlier);
            // No name starting with "saved.bin." may remain in the directory after the failure.
            EXPECT_EQ(EntryNames(machine_dir_).find("saved.bin."), std::string::npos) << "no temporary file stays";
        }
    }
}

TEST_F(ServiceTest, DataFilesRoundTripAndRefuseWhatDoesNotMatch) {
    const std::string path = Path("data.bin");
    const Bytes data = nvramlib::TaggedImage(3, 10);
    EXPECT_EQ(Printed([&] { EXPECT_EQ(SaveDataFile(path.c_str(), data.data(), 10), NVLIB_OK); }),
              "Data saved to file " + path + "\r\n");
    // A saved data file holds the length 10 in its first byte, zeros in the next three, then the
    // 10 data bytes.
    Bytes stored(4 + data.size(), 0);
    stored[0] = 10;
    std::copy(data.begin(), data.end(), stored.begin() + 4);
    EXPECT_EQ(fixture::ReadBinaryFile(path), stored);
    EXPECT_EQ(FileMode(path), 0600u);
    // Saved over a file that others may read, it is private again.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(Printed([&] { EXPECT_EQ(SaveDataFile(path.c_str(), data.data(), 10), NVLIB_OK); }),
              "Data saved to file " + path + "\r\n");
    EXPECT_EQ(fixture::ReadBinaryFile(path), stored);
    EXPECT_EQ(FileMode(path), 0600u);

    Bytes loaded(10, 0);
    EXPECT_EQ(Printed([&] { EXPECT_EQ(LoadDataFile(path.c_str(), loaded.data(), 10), NVLIB_OK); }), "");
    EXPECT_EQ(loaded, data);

    // Another stored length, a file that ends early, no file: refused, silently.
    Bytes untouched(12, 0x55);
    // The stored length 10 does not match the 12 asked for, so the call fails and leaves the
    // buffer untouched. It prints nothing, like the short-file and missing-file cases.
    EXPECT_EQ(LoadDataFile(path.c_str(), untouched.data(), 12), NVLIB_DATA_FILE_FAILED);
    EXPECT_EQ(untouched, Bytes(12, 0x55));
    // This file claims 12 bytes but holds only 3 after the length.
    Bytes short_file = {12, 0, 0, 0, 1, 2, 3};
    fixture::WriteBinaryFile(path, short_file);
    EXPECT_EQ(Printed([&] { EXPECT_EQ(LoadDataFile(path.c_str(), untouched.data(), 12), NVLIB_DATA_FILE_FAILED); }),
              "");
    EXPECT_EQ(LoadDataFile(Path("none.bin").c_str(), loaded.data(), 10), NVLIB_DATA_FILE_FAILED);

    // A file that cannot be opened or written is no success.
    const std::string missing = Path("no/data.bin");
    EXPECT_EQ(Printed([&] { EXPECT_EQ(SaveDataFile(missing.c_str(), data.data(), 10), NVLIB_DATA_FILE_FAILED); }),
              "Failed to open file " + missing + "\r\n");
    EXPECT_EQ(Printed([&] { EXPECT_EQ(SaveDataFile("/dev/full", data.data(), 10), NVLIB_DATA_FILE_FAILED); }),
              "Failed to write file /dev/full!\r\n");
}

// Rows show eight words that start on a 0x20-byte boundary, and `last` is the address of the last
// word printed. A range inside one row starts its line at `first`. A range crossing a row pads the
// first row from its boundary with one nine-character blank per missing word, so 0xABCDE4 gets one
// blank after ABCDE0. A short buffer ends the dump early: 8 bytes give two words.
TEST(DumpWordsTest, Formats) {
    support::ResetRunState();
    Bytes data(0x100);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    const std::string filler = "         ";
    struct Case {
        uint32_t first, last;
        size_t data_size;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {8, 0x3C, 0x100,
         "000000:" + filler + filler + " 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F\r\n"
         "000020: 20212223 24252627 28292A2B 2C2D2E2F 30313233 34353637 38393A3B 3C3D3E3F\r\n"},
        {8, 0x10, 0x100, "000008: 08090A0B 0C0D0E0F 10111213\r\n"},
        {8, 0x1C, 0x100, "000008: 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F\r\n"},
        {0, 0x1C, 0x100, "000000: 00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F\r\n"},
        {0, 0x20, 0x100,
         "000000: 00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F\r\n"
         "000020: 20212223\r\n"},
        {0xABCDE4, 0xABCE04, 0x100,
         "ABCDE0:" + filler + " 00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B\r\n"
         "abce00: 1C1D1E1F 20212223\r\n"},
        {0, 0x1C, 8, "000000: 00010203 04050607\r\n"},  // the data ends first
        {0xFFFFFFFC, 0xFFFFFFFC, 4, "fffffffc: 00010203\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << ".." << c.last);
        // The data's first word is the word at `first`: the bytes count up from
        // the address, or from 0 for the high addresses.
        const size_t skip = c.first < data.size() ? c.first : 0;
        const uint8_t* words = data.data() + skip;
        const size_t size = std::min(c.data_size, data.size() - skip);
        EXPECT_EQ(support::CaptureOutput([&] { EXPECT_EQ(DumpWords(c.first, c.last, words, size), 0u); }), c.printed);
    }
}

// The same `flash_cfg` word names different parts on different families. For example, 0x01000001
// is ST on family 1 and M25Pxx on family 5. Flash sizes print in bits: 131072 bytes is 1 Mbit, and
// 131071 bytes is 1048568 bits, printed as 1023 Kbit and rounded down.
TEST_F(ServiceTest, FlashDeviceDescriptions) {
    struct Case {
        uint32_t asic_family, cfg, size;
        const char* printed;
    };
    const Case cases[] = {
        {1, 0x00000000, 32768, "Current mode: New NVRAM Access, Auto\r\ndevice: EEPROM - 32 Kbytes\r\n"},
        {1, 0x00000005, 131072, "Current mode: New NVRAM Access, passthru\r\ndevice: Flash - SST (no buffer) - 1Mbit\r\n"},
        {1, 0x0000000F, 131072,
         "Current mode: New NVRAM Access, bitbang\r\ndevice: Flash - ATMEL (with buffer) - 1Mbit\r\n"},
        {1, 0x01000001, 131072, "Current mode: New NVRAM Access, Auto\r\ndevice: Flash - ST - 1Mbit\r\n"},
        {4, 0x03000001, 131072, "Current mode: New NVRAM Access, Auto\r\ndevice: Flash - ST M45PEx0 - 1Mbit\r\n"},
        {4, 0x01000003, 65536, "Current mode: New NVRAM Access, Auto\r\ndevice: Flash - SA25F0x0 - 512Kbit\r\n"},
        {5, 0x01000001, 524288, "Current mode: New NVRAM Access, Auto\r\ndevice: Flash - M25Pxx - 4Mbit\r\n"},
        {5, 0x01000001, 131071, "Current mode: New NVRAM Access, Auto\r\ndevice: Flash - M25Pxx - 1023Kbit\r\n"},
        {4, 0x00000003, 65536, "Current mode: New NVRAM Access, Auto\r\ndevice: Flash - ATMEL (no buffer) - 512Kbit\r\n"},
        {5, 0x02000003, 131072, "Current mode: New NVRAM Access, Auto\r\ndevice: Flash - ATMEL (with buffer) - 1Mbit\r\n"},
        {4, 0x00000001, 65536, "Current mode: New NVRAM Access, Auto\r\ndevice: Flash - SST (no buffer) - 512Kbit\r\n"},
        {4, 0x02000001, 131072, "Current mode: New NVRAM Access, Auto\r\ndevice: Flash - SST (no buffer) - 1Mbit\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.asic_family << " cfg 0x" << std::hex << c.cfg);
        Fresh();
        SetFamilies(1, c.asic_family, c.cfg);
        SelectInDiagnosticMode();
        // The size is set directly because diagnostic mode here never reads the NVRAM to learn it.
        CurrentAdapter().nvram_size = c.size;
        EXPECT_EQ(Printed([] { EXPECT_EQ(ShowFlashDevice(), NVLIB_OK); }), c.printed);
    }
}

TEST_F(ServiceTest, NvramModeIsLegacyOrTheFlashDevice) {
    const std::string legacy = "Current Mode: Legacy SEEPROM - 64 Kbytes\r\n";
    struct Case {
        const char* name;
        uint32_t chip_family, asic_family, cfg;
        bool register_fails;
        uint32_t status;
        std::string printed;
    };
    // Family 0, family 6, chip family 7 and bit 31 of `flash_cfg` all give the legacy line. A
    // failing register read returns NVLIB_FLASH_QUERY and prints nothing.
    const std::vector<Case> cases = {
        {"old family", 0, 0, 0, false, NVLIB_OK, legacy},
        {"a family outside the new access ones", 6, 6, 0x00000001, false, NVLIB_OK, legacy},
        {"no flash register", 7, 1, 0, false, NVLIB_OK, legacy},
        {"legacy access bit", 1, 1, 0x80000000, false, NVLIB_OK, legacy},
        {"new access", 1, 8, 0x00000000, false, NVLIB_OK,
         "Current mode: New NVRAM Access, Auto\r\ndevice: EEPROM - 64 Kbytes\r\n"},
        {"register unreadable", 1, 1, 0, true, NVLIB_FLASH_QUERY, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        SetFamilies(c.chip_family, c.asic_family, c.cfg);
        if (c.register_fails) SetConf("fail.MivoReadNicMem", "3");
        SelectInDiagnosticMode();
        CurrentAdapter().nvram_size = 65536;
        uint32_t status = 99;
        EXPECT_EQ(Printed([&] { status = ShowNvramMode(); }), c.printed);
        EXPECT_EQ(status, c.status);
        if (c.register_fails) {
            EXPECT_EQ(ShowFlashDevice(), NVLIB_FLASH_QUERY);
        }
    }
}

// The EFI-style ROM stores 0x10 at byte 24 and 0x21 at byte 38. 0x10 + 0x21 = 0x31, and the
// version bytes 7, 8, 9, 10 sit 4 past that, at 0x35. Read little-endian, they become 0x0A090807.
TEST_F(ServiceTest, PxeVersionWord) {
    Bytes efi(0x60, 0);
    efi[0] = ROM_SIGNATURE_0;
    efi[1] = ROM_SIGNATURE_1;
    const uint8_t mark[4] = {0xF1, 0x0E, 0x00, 0x00};
    std::copy(mark, mark + 4, efi.begin() + 4);
    StoreLE16(efi.data() + 24, 0x10);
    StoreLE16(efi.data() + 38, 0x21);  // the version at 0x31 + 4, off a word boundary
    const uint8_t version[4] = {7, 8, 9, 10};
    std::copy(version, version + 4, efi.begin() + 0x35);
    Bytes unsigned_rom = fixture::RomImage(fixture::RomKind::Pxe, {4, 5, 6});
    // Zeroing the first byte removes the ROM signature, so only an image that still has it can
    // count as signed.
    unsigned_rom[0] = 0;

    struct Case {
        const char* name;
        uint8_t bc_major, bc_minor;
        std::vector<fixture::DirEntrySpec> entries;
        uint32_t result, word;
    };
    // With bootcode 3.0 only a type-0 image is looked at. With 2.5 the first signed image counts
    // whatever its type, skipping the unsigned PXE entry. A result of 0 leaves the word at 0.
    const std::vector<Case> cases = {
        {"typed: the first type 0 image", 3, 0,
         {fixture::ManagementEntry("ASFIPMI 6.05"), fixture::RomEntry(fixture::RomKind::Pxe, {1, 2, 3}),
          fixture::RomEntry(fixture::RomKind::Pxe, {4, 5, 6})},
         1, 0x00010203},
        {"typed: an EFI-style image", 3, 0, {fixture::RawEntry(IMAGE_TYPE_PXE, efi)}, 1, 0x0A090807},
        {"typed: no type 0 image", 3, 0, {fixture::ManagementEntry("ASFIPMI 6.05")}, 0, 0},
        {"old: the first signed image, whatever its type", 2, 5,
         {fixture::RawEntry(IMAGE_TYPE_PXE, unsigned_rom),
          fixture::RawEntry(IMAGE_TYPE_FW_CPUB, fixture::RomImage(fixture::RomKind::Pxe, {1, 2, 3}))},
         1, 0x00010203},
        {"old: no signed image", 2, 5, {fixture::RawEntry(IMAGE_TYPE_PXE, unsigned_rom)}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        setup_.nvram_spec.bc_major = c.bc_major;
        setup_.nvram_spec.bc_minor = c.bc_minor;
        setup_.nvram_spec.entries = c.entries;
        Prepare();
        g_inventory.clear();  // as in a program without the inventory step
        uint32_t word = 0, result = 99;
        EXPECT_EQ(Printed([&] { result = GetPxeVersionWord(&word); }), "");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(word, c.word);
    }

    // An NVRAM that does not validate answers 0 with the reason.
    Fresh();
    // With a corrupt bootstrap CRC the adapter is only added and selected, not prepared. The call
    // itself then fails validation and prints why.
    setup_.nvram_spec.bootstrap_crc = fixture::CrcMode::Corrupt;
    AddAdapter("eth0", setup_);
    SelectAdapter(0);
    uint32_t word = 0;
    EXPECT_EQ(Printed([&] { EXPECT_EQ(GetPxeVersionWord(&word), 0u); }),
              "Bootstrap bad checksum!\r\nFailed to get NVRAM information!\r\nPlease make sure no other applications "
              "are excersizing the same NIC.\r\n");
}

// The value is shifted to the mask's lowest set bit and merged into one config word. For 0x0F00
// and 5: (0x11223344 & ~0x0F00) | 0x500 = 0x11223544. Bits of the value above the mask's width are
// dropped, so 0x1F with mask 0x0F00 gives 0xF00. The second word is used only on families where
// UsesSecondConfigWord applies.
TEST_F(ServiceTest, ConfigBitsChangeTheWordInUseWithItsCrc) {
    constexpr uint32_t CONFIG1 = 0x11223344, CONFIG2 = 0xAABBCCDD;
    struct Case {
        const char* name;
        uint32_t asic_family, feature_bits, value, mask;
        uint32_t config1, config2;  // expected afterwards
    };
    const Case cases[] = {
        {"first word", 1, 0, 0x5, 0x0F00, 0x11223544, CONFIG2},
        {"second word on family 2", 2, 0x4, 0x1, 0x00F0, CONFIG1, 0xAABBCC1D},
        {"second word on a UMP family", 8, 0x4, 0x0, 0xFF000000, CONFIG1, 0x00BBCCDD},
        {"family 2 without the feature bit", 2, 0x0, 0x3, 0x3, 0x11223347, CONFIG2},
        {"feature bit on family 1", 1, 0x4, 0x1, 0x1, 0x11223345, CONFIG2},
        {"bits beyond the mask are dropped", 1, 0, 0x1F, 0x0F00, 0x11223F44, CONFIG2},
        {"nothing to change", 1, 0, 0x3, 0x0F00, CONFIG1, CONFIG2},
        {"no mask", 1, 0, 0x3, 0, CONFIG1, CONFIG2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        SetConf("asic_rev", HexText(c.asic_family << 12));
        SetConf("feature_bits", HexText(c.feature_bits));
        Bytes words(4);
        StoreBE32(words.data(), CONFIG1);
        setup_.nvram_spec.patches.push_back({MFG_CONFIG1, words});
        StoreBE32(words.data(), CONFIG2);
        setup_.nvram_spec.patches.push_back({MFG_CONFIG2, words});
        Prepare();
        const Bytes before = Nvram();
        // An unchanged result means no write. For example, 3 shifted into 0x0F00 is 0x300, which
        // the first word already holds.
        const bool changes = c.config1 != CONFIG1 || c.config2 != CONFIG2;
        uint32_t status = 99;
        EXPECT_EQ(Printed([&] { status = SetNvramConfigBits(c.value, c.mask); }),
                  changes ? "Updating NVRAM ... \r\n" : "");
        EXPECT_EQ(status, NVLIB_OK);
        if (!changes) {
            EXPECT_EQ(Writes(), 0u);
            continue;
        }
        Bytes expected = before;
        StoreBE32(expected.data() + MFG_CONFIG1, c.config1);
        StoreBE32(expected.data() + MFG_CONFIG2, c.config2);
        // After a change the CRC over MFG_CRC_LEN bytes from MFG_OFFSET is rewritten,
        // little-endian, at MFG_CRC.
        StoreLE32(expected.data() + MFG_CRC, NvramCrc32(expected.data() + MFG_OFFSET, MFG_CRC_LEN));
        EXPECT_EQ(Nvram(), expected);
        EXPECT_EQ(CurrentAdapter().nvram_dirty, 1u);
        EXPECT_EQ(Printed([] { EXPECT_EQ(GetNVRAMInfo(), 1); }), "") << "the new area validates";
    }
}

TEST_F(ServiceTest, ConfigBitsRefusals) {
    // Discovery passes over adapters without a driver; the record says so here.
    Prepare();
    CurrentAdapter().phy_nic.driver_loaded = 0;
    EXPECT_EQ(Printed([] { EXPECT_EQ(SetNvramConfigBits(1, 1), NVLIB_DRIVER_NOT_LOADED); }), "Driver is not loaded!\r\n");

    Fresh();
    SetConf("fail.MivoWriteFirmware", "9");
    Prepare();
    const Bytes before = Nvram();
    uint32_t status = 99;
    std::string printed;
    std::string traced = Traced([&] { printed = Printed([&] { status = SetNvramConfigBits(1, 1); }); });
    EXPECT_EQ(status, NVLIB_WRITE_FAILED);
    EXPECT_EQ(printed,
              "Updating NVRAM ... \r\nFailed to write NVRAM!\r\nPlease use 'restorenvram' command to restore the "
              "original NVRAM content!\r\n");
    // The write is refused, so the NVRAM keeps its contents, yet the dirty flag is still set to 1.
    EXPECT_EQ(traced, "MivoWriteFirmware() failed 9, offset 0, len 512\r\n");
    EXPECT_EQ(Nvram(), before);
    EXPECT_EQ(CurrentAdapter().nvram_dirty, 1u);
}

TEST_F(ServiceTest, SwitchAdapterMovesDiagnosticMode) {
    struct Case {
        const char* name;
        uint32_t index;
        bool init_fails;
        uint32_t status, current;
        uint32_t diag0, diag1;
    };
    // A failed MivoInitDiag still makes adapter 1 current, with neither adapter in diagnostic
    // mode. Index 2, past both adapters, changes nothing and leaves adapter 0 open.
    const Case cases[] = {
        {"to the second adapter", 1, false, NVLIB_OK, 1, 0, 1},
        {"entering fails", 1, true, NVLIB_DIAG_FAILED, 1, 0, 0},
        {"no such adapter", 2, false, NVLIB_DIAG_FAILED, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        support::AdapterSetup second = support::DefaultAdapter();
        second.nvram_spec.mac[5] = 2;
        second.conf = fixture::IdentityConf(second.nvram_spec);
        // The failure is set in the second adapter's own configuration, so the first adapter's
        // diagnostic entry during Prepare succeeds.
        if (c.init_fails) fixture::ConfSet(second.conf, "fail.MivoInitDiag", "4");
        AddAdapter("eth1", second);
        Prepare();
        ASSERT_EQ(CurrentAdapter().diag_open, 1u);
        uint32_t status = 99;
        std::string traced = Traced([&] { status = SwitchAdapter(c.index); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(g_currentAdapter, c.current);
        EXPECT_EQ(g_adapters[0].diag_open, c.diag0);
        EXPECT_EQ(g_adapters[1].diag_open, c.diag1);
        if (c.init_fails) {
            EXPECT_EQ(traced, "MivoInitDiag() failed 4\r\n");
        }
    }
}

TEST(FamilyPredicatesTest, FollowTheFamilyCode) {
    support::ResetRunState();
    g_adapters.assign(1, AdapterRecord{});
    g_adapterCount = 1;
    struct Case {
        uint32_t family;
        int f0, f1, f2, f3, f3to5, new_access, known;
    };
    const Case cases[] = {
        {0, 1, 0, 0, 0, 0, 0, 1}, {1, 0, 1, 0, 0, 0, 1, 1}, {2, 0, 0, 1, 0, 0, 1, 1}, {3, 0, 0, 0, 1, 1, 1, 1},
        {4, 0, 0, 0, 0, 1, 1, 1}, {5, 0, 0, 0, 0, 1, 1, 1}, {6, 0, 0, 0, 0, 0, 0, 0}, {7, 0, 0, 0, 0, 0, 0, 0},
        {8, 0, 0, 0, 0, 0, 1, 1}, {9, 0, 0, 0, 0, 0, 1, 1}, {10, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        // Only bits 12 and up decide the family. The low 0x123 must not change any answer. Family
        // 3 answers true to both IsFamily3 and IsFamily3to5. Families 6, 7 and 10 are unknown and
        // not new-access.
        g_adapters[0].phy_nic.asic_rev = (c.family << 12) | 0x123;
        EXPECT_EQ(IsFamily0(), c.f0);
        EXPECT_EQ(IsFamily1(), c.f1);
        EXPECT_EQ(IsFamily2(), c.f2);
        EXPECT_EQ(IsFamily3(), c.f3);
        EXPECT_EQ(IsFamily3to5(), c.f3to5);
        EXPECT_EQ(IsNewAccessFamily(), c.new_access);
        EXPECT_EQ(IsKnownFamily(), c.known);
        g_adapters[0].nic_info.feature_bits = 0x4;
        // With feature bit 0x4 set, families 2, 5, 8 and 9 return 4 rather than 1. Clearing that
        // bit with 0xFB returns 0 on every family.
        EXPECT_EQ(UsesSecondConfigWord(), c.family == 2 || c.family == 5 || c.family == 8 || c.family == 9 ? 4 : 0);
        g_adapters[0].nic_info.feature_bits = 0xFB;
        EXPECT_EQ(UsesSecondConfigWord(), 0);
    }
    // Only the two listed IDs qualify. Both 0x1660 and 0 answer false.
    for (uint32_t device : {LISTED_DEVICE_ID_A, LISTED_DEVICE_ID_B, 0x1660u, 0u}) {
        g_adapters[0].phy_nic.device_id = device;
        EXPECT_EQ(IsListedDevice(), device == LISTED_DEVICE_ID_A || device == LISTED_DEVICE_ID_B) << device;
    }
}

// Spaces and tabs are skipped and the pointer is left on the next character. That character is
// returned as a plain char, so 0xE9 comes back as 233 - 256 = -23, and an empty string returns its
// NUL, 0.
TEST(SkipBlanksTest, StopsAtTheFirstOtherCharacter) {
    const char* text = " \t x";
    EXPECT_EQ(SkipBlanks(&text), 'x');
    EXPECT_STREQ(text, "x");
    const char* high = "\t\xE9";
    EXPECT_EQ(SkipBlanks(&high), -23) << "sign-extended";
    const char* empty = "";
    EXPECT_EQ(SkipBlanks(&empty), 0);
}

}  // namespace

}  // namespace telvar::test::nvramlib
