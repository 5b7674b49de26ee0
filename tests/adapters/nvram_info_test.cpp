// Reading, validating and caching the bootstrap area; NVRAM kind and size.
#include <gtest/gtest.h>

#include "adapters/nvram_info.h"
#include "sim/sim_control.h"
#include "tests/support/in_process.h"

namespace telvar::test::adapters {
namespace {

using fixture::ConfSet;
using fixture::HexText;

// Each test builds adapters on the simulated machine, selects one and calls the NVRAM functions.
// Table-driven tests call TearDown and SetUp between rows, so every row starts with a single
// adapter at index 0.
class NvramInfoTest : public support::MachineTest {
protected:
    // One adapter with the given family codes and register value.
    void AddFamilyAdapter(uint32_t chip_family, uint32_t asic_family, uint32_t cfg, uint16_t size_kb = 0,
                          fixture::Bytes nvram = {}) {
        // The default adapter is the base, and its image is replaced by `nvram`. `size_kb` is the
        // size stored inside the NVRAM, which only matters where the register sends detection
        // there.
        support::AdapterSetup setup = support::DefaultAdapter();
        setup.nvram_spec.nvram_size_kb = size_kb;
        setup.nvram = std::move(nvram);
        // Family codes are shifted left by 12 into the revision words, so chip family 1 is written
        // as 0x1000.
        ConfSet(setup.conf, "chip_rev", HexText(chip_family << 12));
        ConfSet(setup.conf, "asic_rev", HexText(asic_family << 12));
        ConfSet(setup.conf, "flash_cfg", HexText(cfg));
        AddAdapter("eth0", setup);
    }
};

TEST_F(NvramInfoTest, KindAndSizeFollowFamilyAndRegister) {
    // One shared expectation for every row that falls back to EEPROM probing, so those rows differ
    // only in which family or register pattern sends them there.
    constexpr uint32_t EEPROM_PROBED = 65536;
    struct Case {
        uint32_t chip_family, asic_family, cfg;
        uint16_t size_kb;
        uint32_t size;  // 0: detection fails
        uint32_t paged;
    };
    // The same register value can mean different things. 0x02000003 falls back to probing on chip
    // family 7, but gives paged 128 KiB (0x20000) flash on chip 1, asic 5. The register counts
    // only where the families lead to it.
    const Case cases[] = {
        {0, 0, 0x00000003, 0, EEPROM_PROBED, 0},        // no register: never read
        {7, 5, 0x02000003, 0, EEPROM_PROBED, 0},
        {1, 1, 0x80000003, 0, EEPROM_PROBED, 0},        // legacy serial EEPROM access
        {1, 1, 0x00000003, 0, 0x20000, 1},              // buffered flash
        {1, 1, 0x00000001, 0, 0x20000, 0},              // unbuffered flash
        {1, 1, 0x00000002, 0, EEPROM_PROBED, 0},
        {1, 4, 0x80000003, 0, EEPROM_PROBED, 0},
        {1, 5, 0x02000003, 0, 0x20000, 1},
        {1, 4, 0x01000003, 512, 512 * 1024, 0},         // size stored in the NVRAM
        {1, 4, 0x01000003, 0, 0, 0},                    // ... as zero
        {1, 5, 0x00000003, 0, 0x10000, 0},
        {1, 4, 0x03000001, 256, 256 * 1024, 0},
        {1, 4, 0x00000001, 0, EEPROM_PROBED, 0},        // any other pattern
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chip " << c.chip_family << " asic " << c.asic_family << " cfg 0x"
                                        << std::hex << c.cfg);
        // Restarting the machine for each row keeps one row's adapter and image from leaking into
        // the next.
        TearDown();
        SetUp();
        AddFamilyAdapter(c.chip_family, c.asic_family, c.cfg, c.size_kb);
        SelectAdapter(0);
        std::string out = support::CaptureOutput([&] { EXPECT_EQ(GetNVRAMInfo(), c.size != 0 ? 1 : 0); });
        EXPECT_EQ(CurrentAdapter().nvram_size, c.size);
        EXPECT_EQ(CurrentAdapter().flash_page_addressing, c.paged);
        EXPECT_EQ(out, c.size != 0 ? "" : "Failed to get NVRAM size!\r\n");
        // The area was valid before the size was looked for.
        EXPECT_EQ(CurrentAdapter().nvram_state, NVRAM_STATE_VALID);
        // Families 0 and 7 decide without touching the register, so no NIC memory read may happen
        // at all.
        if (c.chip_family == 0 || c.chip_family == 7) {
            EXPECT_EQ(MivoSimCallCount("MivoReadNicMem"), 0u);
        }
    }
}

// With chip family 0 the size is probed. The 8192-byte image is aliased so its content repeats,
// and the probe must stop at that repeat rather than report a larger part.
TEST_F(NvramInfoTest, SmallEepromIsSizedWhereItsContentRepeats) {
    fixture::NvramSpec spec = support::DefaultAdapter().nvram_spec;
    spec.size = 8192;
    AddFamilyAdapter(0, 0, 0, 0, fixture::AliasedEeprom(fixture::BuildNvram(spec)));
    SelectAdapter(0);
    EXPECT_EQ(GetNVRAMInfo(), 1);
    EXPECT_EQ(CurrentAdapter().nvram_size, 8192u);
}

TEST_F(NvramInfoTest, InvalidBootstrapAreaIsReportedAndNotCached) {
    struct Case {
        const char* name;
        void (*spoil)(fixture::NvramSpec&);
        const char* message;
    };
    // Each spoiler breaks one part of the image, and the message names that part. A CRC written in
    // big-endian order counts as a bad checksum, just like a wrong one.
    const Case cases[] = {
        {"magic", [](fixture::NvramSpec& s) { s.patches.push_back({0, {0x66, 0x99, 0x55, 0xAB}}); },
         "Bootstrap bad magic value!\r\n"},
        {"crc stored big-endian", [](fixture::NvramSpec& s) { s.bootstrap_crc = fixture::CrcMode::BigEndian; },
         "Bootstrap bad checksum!\r\n"},
        {"crc wrong", [](fixture::NvramSpec& s) { s.bootstrap_crc = fixture::CrcMode::Corrupt; },
         "Bootstrap bad checksum!\r\n"},
        {"manufacturing crc", [](fixture::NvramSpec& s) { s.mfg_crc = fixture::CrcMode::Corrupt; },
         "Manufactory block bad checksum!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        support::AdapterSetup setup = support::DefaultAdapter();
        c.spoil(setup.nvram_spec);
        AddAdapter("eth0", setup);
        SelectAdapter(0);
        EXPECT_EQ(support::CaptureOutput([] { EXPECT_EQ(GetNVRAMInfo(), 0); }), c.message);
        // A state of 0 means the area is not marked valid, so nothing was cached for the failed
        // read.
        EXPECT_EQ(CurrentAdapter().nvram_state, 0u);
        // Not cached: the next call reads and fails again.
        EXPECT_EQ(support::CaptureOutput([] { EXPECT_EQ(GetNVRAMInfo(), 0); }), c.message);
    }
}

// LearnAdapterNvramSize reports a finding and the size. A valid area gives Valid whatever
// `damaged_ok` says. An invalid area is NotValid unless damage is allowed; then it is
// PartReported, with the part's own size or the stated one (256 × 1024 = 262144).
TEST_F(NvramInfoTest, WholeNvramSizeIsLearntByOneRule) {
    const auto spoil = [](fixture::NvramSpec& s) { s.bootstrap_crc = fixture::CrcMode::Corrupt; };
    struct Case {
        const char* name;
        uint32_t asic_family, cfg;
        uint16_t size_kb;
        bool spoilt, damaged_ok;
        NvramSizeFinding finding;
        uint32_t size;  // expected on Valid and PartReported
    };
    const Case cases[] = {
        {"valid area", 1, 0x00000001, 0, false, false, NvramSizeFinding::Valid, 0x20000},
        {"valid area, damage allowed", 1, 0x00000001, 0, false, true, NvramSizeFinding::Valid, 0x20000},
        {"invalid area refused", 1, 0x00000001, 0, true, false, NvramSizeFinding::NotValid, 0},
        {"invalid area, the part's size", 1, 0x00000001, 0, true, true, NvramSizeFinding::PartReported, 0x20000},
        {"invalid area, stated size", 4, 0x01000003, 256, true, true, NvramSizeFinding::PartReported, 256 * 1024},
        // A stated size of 0 leaves no room for the bootstrap area.
        {"invalid area, stated size 0", 4, 0x01000003, 0, true, true, NvramSizeFinding::Unknown, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        support::AdapterSetup setup = support::DefaultAdapter();
        setup.nvram_spec.nvram_size_kb = c.size_kb;
        if (c.spoilt) spoil(setup.nvram_spec);
        ConfSet(setup.conf, "chip_rev", HexText(1u << 12));
        ConfSet(setup.conf, "asic_rev", HexText(c.asic_family << 12));
        ConfSet(setup.conf, "flash_cfg", HexText(c.cfg));
        AddAdapter("eth0", setup);
        SelectAdapter(0);
        CurrentAdapter().nvram_size = 7;  // a stale value, never a learnt one
        uint32_t size = 0;
        support::CaptureOutput([&] { EXPECT_EQ(LearnAdapterNvramSize(c.damaged_ok, &size), c.finding); });
        // A size of 0 in the table marks the NotValid and Unknown rows, where the out value must
        // stay 0.
        if (c.size != 0) {
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(CurrentAdapter().nvram_size, c.size);
        } else {
            EXPECT_EQ(size, 0u);
        }
    }
}

// Two adapters fail at different steps. A failed MivoInitDiag on eth0 returns 0 silently and
// leaves diagnostic mode closed. A failed MivoReadFirmware on eth1 prints the read message.
TEST_F(NvramInfoTest, LibraryFailuresFailQuietlyOrWithReadMessage) {
    support::AdapterSetup setup = support::DefaultAdapter();
    ConfSet(setup.conf, "fail.MivoInitDiag", "9");
    AddAdapter("eth0", setup);
    setup = support::DefaultAdapter();
    ConfSet(setup.conf, "fail.MivoReadFirmware", "9");
    AddAdapter("eth1", setup);

    SelectAdapter(0);
    EXPECT_EQ(support::CaptureOutput([] { EXPECT_EQ(GetNVRAMInfo(), 0); }), "");
    EXPECT_EQ(CurrentAdapter().diag_open, 0u);
    // Switches to eth1, the second adapter added.
    g_currentAdapter = 1;
    EXPECT_EQ(support::CaptureOutput([] { EXPECT_EQ(GetNVRAMInfo(), 0); }), "Failed to read NVRAM!\r\n");
    EXPECT_EQ(CurrentAdapter().diag_open, 1u);  // left in diagnostic mode for the caller
}

// The buffered-flash register skips size probing, so the only firmware reads are of the area and
// the boot code.
TEST_F(NvramInfoTest, BootstrapAreaIsReadOnceUntilMarkedDirty) {
    AddFamilyAdapter(1, 1, 0x00000003);  // buffered flash: no size probing
    SelectAdapter(0);
    ASSERT_EQ(GetNVRAMInfo(), 1);
    // One 128-word read of the area and one 3-word look at the boot code.
    EXPECT_EQ(MivoSimCallCount("MivoReadFirmware"), 2u);
    // 128 words for the area plus 3 for the boot code gives 131.
    EXPECT_EQ(MivoSimWordCount("MivoReadFirmware"), 131u);

    uint32_t nic_reads = MivoSimCallCount("MivoReadNicMem");
    // A second call with the cache valid adds no firmware or NIC memory reads.
    ASSERT_EQ(GetNVRAMInfo(), 1);
    EXPECT_EQ(MivoSimCallCount("MivoReadFirmware"), 2u);
    EXPECT_EQ(MivoSimCallCount("MivoReadNicMem"), nic_reads);

    // Marking the area dirty makes the next calls read again. The two calls after it raise the
    // firmware read count from 2 to 6.
    CurrentAdapter().nvram_dirty = 1;
    ASSERT_EQ(GetNVRAMInfo(), 1);
    ASSERT_EQ(GetNVRAMInfo(), 1);
    EXPECT_EQ(MivoSimCallCount("MivoReadFirmware"), 6u);
}

// A header is accepted with first byte 0x0C or 0x0F but not 0x10. Its second word must be zero,
// and its text must lie inside the NVRAM. A page-addressed boot code offset must still lead to the
// header.
TEST_F(NvramInfoTest, BootVersionHeaderIsRecognised) {
    struct Case {
        const char* name;
        uint8_t first_byte;
        uint32_t second_word;
        uint32_t text_offset;
        bool paged;
        bool expected;
    };
    const Case cases[] = {
        {"header", 0x0C, 0, 16, false, true},
        {"header 0x0F", 0x0F, 0, 16, false, true},
        {"first byte 0x10", 0x10, 0, 16, false, false},
        {"second word set", 0x0C, 1, 16, false, false},
        {"text beyond the NVRAM", 0x0C, 0, 0x100000, false, false},
        {"page-addressed boot code offset", 0x0C, 0, 16, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        support::AdapterSetup setup = support::DefaultAdapter();
        fixture::NvramSpec& spec = setup.nvram_spec;
        spec.size = 0x20000;
        // Offset 528 is stored as page 2 when `physical_offset` is set, so the reader has to
        // translate it before looking for the header.
        spec.boot.offset = 528;  // page 2 on page-addressed flash
        spec.boot.physical_offset = c.paged;
        spec.boot.version_header = true;
        spec.boot.header_first_byte = c.first_byte;
        if (c.text_offset < spec.boot.length) {
            spec.boot.version_text_offset = c.text_offset;
        } else {
            // Instead of a text offset inside the image, the word at boot offset + 8 is
            // overwritten to point past the 0x20000-byte image.
            spec.patches.push_back({spec.boot.offset + 8, {0x00, 0x20, 0x00, 0x00}});  // far away
        }
        if (c.second_word) spec.patches.push_back({spec.boot.offset + 4, {0, 0, 0, 1}});
        ConfSet(setup.conf, "chip_rev", HexText(1 << 12));
        ConfSet(setup.conf, "asic_rev", HexText(1 << 12));
        // 0x3 gives page-addressed flash and 0x1 unbuffered flash, as in the first table.
        ConfSet(setup.conf, "flash_cfg", HexText(c.paged ? 0x3 : 0x1));
        AddAdapter("eth0", setup);
        SelectAdapter(0);
        EXPECT_EQ(support::CaptureOutput([] { EXPECT_EQ(GetNVRAMInfo(), 1); }), "");
        EXPECT_EQ((CurrentAdapter().boot_info_flags & BOOT_VERSION_IN_IMAGE) != 0, c.expected);
    }
}

}  // namespace

}  // namespace telvar::test::adapters
