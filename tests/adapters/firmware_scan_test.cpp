// The scan of installed images: directory formats, image tags, management
// and UMP versions, and NVRAM content that points where it must not.
#include <gtest/gtest.h>

#include "adapters/firmware_scan.h"
#include "adapters/nvram_info.h"
#include "images/nvram_contents.h"
#include "images/nvram_layout.h"
#include "sim/sim_control.h"
#include "tests/support/in_process.h"

namespace telvar::test::adapters {
namespace {

using fixture::ConfSet;
using fixture::RomEntry;
using fixture::RomKind;

// Fixture whose adapter is built from setup_ when Scan or AddAdapter runs, so every change to
// setup_ must come before that call; the adapter lands in g_inventory[0], which holds the scan's
// results.
class ScanTest : public support::MachineTest {
protected:
    // Configuration text and NVRAM spec of the simulated adapter; each looping test reassigns it
    // per case so that no case sees the previous case's boot code, family or entries.
    support::AdapterSetup setup_ = support::DefaultAdapter();

    // Adds the adapter described by setup_, scans it and returns what the
    // scan printed.
    std::string Scan(int expected_status = 0) {
        AddAdapter("eth0", setup_);
        SelectAdapter(0);
        // The status is checked inside the capture, so the returned text is only what the scan
        // printed; a successful scan in this file always prints nothing.
        return support::CaptureOutput(
            [&] { EXPECT_EQ(ScanInstalledFirmware(g_inventory[0]), expected_status); });
    }
    const AdapterInventory& Inventory() const { return g_inventory[0]; }
    void SetBootCode(uint8_t major, uint8_t minor) {
        setup_.nvram_spec.bc_major = major;
        setup_.nvram_spec.bc_minor = minor;
    }
    // The family is written into asic_rev from bit 12 up, so family 5 becomes the value 0x5000
    // before it is turned into hex text.
    void SetAsicFamily(uint32_t family) { ConfSet(setup_.conf, "asic_rev", fixture::HexText(family << 12)); }
};

TEST_F(ScanTest, TypedDirectoryYieldsEveryImage) {
    // Boot code 3.12 is at or above 2.6, so the directory is read by type and the management entry
    // is examined.
    SetBootCode(3, 12);
    setup_.nvram_spec.entries = {RomEntry(RomKind::Pxe, {1, 2, 3}), fixture::ManagementEntry("ASFIPMI 6.05"),
                                 RomEntry(RomKind::Clp, {4, 5, 6})};
    EXPECT_EQ(Scan(), "");
    const AdapterInventory& inv = Inventory();
    // INV_BOOTCODE appears with the image bits in every successful scan here, even when the spec
    // adds no boot code entry.
    EXPECT_EQ(inv.flags, INV_BOOTCODE | INV_PXE | INV_IPMI | INV_CLP);
    EXPECT_EQ(inv.installed[FIRMWARE_BOOT_CODE].major, 3u);
    EXPECT_EQ(inv.installed[FIRMWARE_BOOT_CODE].minor, 12u);
    // Each kind of option ROM has its own version.
    EXPECT_EQ(std::vector<uint32_t>({inv.installed[FIRMWARE_PXE].major, inv.installed[FIRMWARE_PXE].minor,
                                     inv.installed[FIRMWARE_PXE].build}),
              std::vector<uint32_t>({1, 2, 3}));
    EXPECT_EQ(inv.installed[FIRMWARE_CLP].major, 4u);
    EXPECT_EQ(inv.installed[FIRMWARE_CLP].build, 6u);
    // "ASFIPMI 6.05" gives 6 and 5: the minor is read as a number, so its leading zero drops.
    EXPECT_EQ(inv.installed[FIRMWARE_IPMI].major, 6u);
    EXPECT_EQ(inv.installed[FIRMWARE_IPMI].minor, 5u);
}

TEST_F(ScanTest, TypeZeroTagsTellTheImagesApart) {
    struct Case {
        const char* name;
        fixture::Bytes image;
        uint32_t flags;
    };
    // Each broken image changes one byte of the area that tells the kinds apart, so it matches no
    // kind, sets no flag and writes no version.
    fixture::Bytes iscsi_bad = fixture::RomImage(RomKind::Iscsi, {7, 8, 9});
    iscsi_bad[43] = 'X';
    fixture::Bytes clp_bad = fixture::RomImage(RomKind::Clp, {7, 8, 9});
    clp_bad[42] = 'X';
    fixture::Bytes untagged = fixture::RomImage(RomKind::Pxe, {7, 8, 9});
    untagged[32] = 'X';
    const Case cases[] = {
        {"pxe", fixture::RomImage(RomKind::Pxe, {7, 8, 9}), INV_PXE},
        {"iscsi", fixture::RomImage(RomKind::Iscsi, {7, 8, 9}), INV_ISCSI},
        {"clp", fixture::RomImage(RomKind::Clp, {7, 8, 9}), INV_CLP},
        {"iscsi with a non-zero byte 43", iscsi_bad, 0},
        {"clp without DR", clp_bad, 0},
        {"no UNDI", untagged, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown and SetUp reset the machine and g_inventory between cases, so flags and
        // versions from one case cannot leak into the next.
        TearDown();
        SetUp();
        setup_ = support::DefaultAdapter();
        // Every image is filed as IMAGE_TYPE_PXE; only the tag bytes inside the image decide which
        // flag and version field it fills.
        setup_.nvram_spec.entries = {fixture::RawEntry(IMAGE_TYPE_PXE, c.image)};
        EXPECT_EQ(Scan(), "");
        EXPECT_EQ(Inventory().flags, INV_BOOTCODE | c.flags);
        // Only the field of the image's own kind is written.
        EXPECT_EQ(Inventory().installed[FIRMWARE_PXE].major, c.flags & INV_PXE ? 7u : 0u);
        EXPECT_EQ(Inventory().installed[FIRMWARE_ISCSI].major, c.flags & INV_ISCSI ? 7u : 0u);
        EXPECT_EQ(Inventory().installed[FIRMWARE_CLP].major, c.flags & INV_CLP ? 7u : 0u);
        EXPECT_EQ(Inventory().installed[FIRMWARE_CLP].build, c.flags & INV_CLP ? 9u : 0u);
    }
}

// The scan and the reader of backups (and of the boot code images the
// upgrade compares with) find the same versions in the same bytes: a
// restore is described as the report shows it afterwards.
TEST_F(ScanTest, TheScanAndTheBackupReaderAgree) {
    using fixture::ManagementEntry;
    // Overwriting byte 32 leaves a signed image without its tag, the same change the "no UNDI"
    // case makes above.
    fixture::Bytes untagged = fixture::RomImage(RomKind::Pxe, {7, 8, 9});
    untagged[32] = 'X';
    struct Case {
        const char* name;
        std::vector<fixture::DirEntrySpec> entries;
    };
    const Case cases[] = {
        {"PXE then CLP", {RomEntry(RomKind::Pxe, {12, 4, 7}), RomEntry(RomKind::Clp, {1, 2, 3})}},
        {"CLP then PXE then iSCSI",
         {RomEntry(RomKind::Clp, {1, 2, 3}), RomEntry(RomKind::Pxe, {12, 4, 7}), RomEntry(RomKind::Iscsi, {2, 0, 1})}},
        {"an untagged image after PXE", {RomEntry(RomKind::Pxe, {12, 4, 7}), fixture::RawEntry(IMAGE_TYPE_PXE, untagged)}},
        {"ASFIPMI without a minor version", {ManagementEntry("ASFIPMI 7")}},
        {"ASFIPMI without a version", {ManagementEntry("ASFIPMI")}},
        {"another name's numbers carried over", {ManagementEntry("OTHER 5.01"), ManagementEntry("ASFIPMI 7")}},
        {"a version past the text field", {ManagementEntry("ASFIPMI firmwar 9.99")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        setup_ = support::DefaultAdapter();
        SetBootCode(3, 12);
        setup_.nvram_spec.entries = c.entries;
        EXPECT_EQ(Scan(), "");
        FirmwareContents backup;
        // Building the NVRAM bytes again from the same spec gives the reader what the simulated
        // adapter holds, so both sides see identical bytes.
        const fixture::Bytes bytes = fixture::BuildNvram(setup_.nvram_spec);
        ASSERT_TRUE(ReadFirmwareContents(bytes.data(), static_cast<uint32_t>(bytes.size()), &backup));
        // The inventory is converted into the same structure as the backup, so presence and
        // version can be compared component by component.
        const FirmwareContents installed = InstalledContents(Inventory());
        for (const ComponentRow& row : COMPONENTS) {
            if (row.component == FIRMWARE_UMP) continue;  // not in the NVRAM
            SCOPED_TRACE(row.names.key);
            EXPECT_EQ(installed.components[row.component].present, backup.components[row.component].present);
            EXPECT_EQ(installed.components[row.component].version, backup.components[row.component].version);
        }
    }
}

TEST_F(ScanTest, DirectoryFormatFollowsBootCodeVersionOrHeader) {
    struct Case {
        uint8_t major, minor;
        bool version_header;
        bool typed;
    };
    // 3.0 is typed although its minor 0 is below 6, and 1.9 is not although its minor 9 is above
    // 6, so the major is compared first; a version header makes 2.5 typed as well.
    const Case cases[] = {{2, 5, false, false}, {2, 5, true, true}, {2, 6, false, true},
                          {1, 9, false, false}, {0, 3, false, false}, {3, 0, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << " header " << c.version_header);
        TearDown();
        SetUp();
        setup_ = support::DefaultAdapter();
        SetBootCode(c.major, c.minor);
        setup_.nvram_spec.boot.version_header = c.version_header;
        fixture::Bytes plain = fixture::RomImage(RomKind::Pxe, {1, 1, 1});
        // A zero first byte removes the option-ROM signature, so only a scan that trusts the
        // type-0 directory entry reports this image.
        plain[0] = 0;  // no option-ROM signature
        // Entry 0: an unsigned type 0 image; entry 1: a PXE image of an
        // unknown type; entry 2: management firmware.
        setup_.nvram_spec.entries = {fixture::RawEntry(IMAGE_TYPE_PXE, plain),
                                     fixture::RawEntry(12, fixture::RomImage(RomKind::Pxe, {2, 2, 2})),
                                     fixture::ManagementEntry("ASFIPMI 6.05")};
        EXPECT_EQ(Scan(), "");
        if (c.typed) {
            // Type 0 read without a signature; type 12 skipped; IPMI found.
            EXPECT_EQ(Inventory().flags, INV_BOOTCODE | INV_PXE | INV_IPMI);
            // Major 1 comes from the unsigned type-0 entry; in the other branch major 2 comes from
            // the signed entry whose type 12 is ignored.
            EXPECT_EQ(Inventory().installed[FIRMWARE_PXE].major, 1);
        } else {
            // Only the signed image counts, whatever its type; no IPMI.
            EXPECT_EQ(Inventory().flags, INV_BOOTCODE | INV_PXE);
            EXPECT_EQ(Inventory().installed[FIRMWARE_PXE].major, 2);
        }
    }
}

TEST_F(ScanTest, ManagementImageNeedsHeaderNameAndVersion) {
    struct Case {
        const char* name;
        std::string text;
        uint8_t header_last;
        bool found;
        uint32_t major, minor;
    };
    // The major is the single digit just before the dot, so "10.01" gives 0.1. A text without the
    // ASFIPMI name, or with a header ending in 4 instead of 3, sets neither the flag nor the
    // numbers.
    const Case cases[] = {
        {"version", "ASFIPMI 6.05", 3, true, 6, 5},
        {"two-digit major keeps one digit", "ASFIPMI 10.01", 3, true, 0, 1},
        {"header 0E 00 00 04", "ASFIPMI 6.05", 4, false, 0, 0},
        {"other name", "OTHERFW 6.05", 3, false, 0, 0},
        // An ASFIPMI text marks IPMI as installed even without a readable
        // number: the pair is what the scan holds, 0.0 here.
        {"no dot", "ASFIPMI 605", 3, true, 0, 0},
        {"no number at all", "ASFIPMI", 3, true, 0, 0},
        {"letter before the dot", "ASFIPMI v.05", 3, true, 0, 0},
        {"only the major number", "ASFIPMI 7.x", 3, true, 7, 0},
        {"nothing before the dot", ".05ASFIPMI", 3, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        setup_ = support::DefaultAdapter();
        fixture::Bytes image = fixture::ManagementImage(c.text);
        // Byte 3 is the last header byte; every case expected to be found uses 3.
        image[3] = c.header_last;
        setup_.nvram_spec.entries = {fixture::RawEntry(IMAGE_TYPE_FW_CPUB, image)};
        EXPECT_EQ(Scan(), "");
        EXPECT_EQ((Inventory().flags & INV_IPMI) != 0, c.found);
        // Without a found ASFIPMI entry both fields stay 0, even when the text holds a version, as
        // "OTHERFW 6.05" shows.
        EXPECT_EQ(Inventory().installed[FIRMWARE_IPMI].major, c.major);
        EXPECT_EQ(Inventory().installed[FIRMWARE_IPMI].minor, c.minor);
    }
}

TEST_F(ScanTest, ManagementNumbersCarryOverBetweenEntries) {
    // A text of another name still sets the numbers; the ASFIPMI text after it
    // only replaces the numbers it spells out.
    setup_.nvram_spec.entries = {fixture::ManagementEntry("OTHER 4.07"), fixture::ManagementEntry("ASFIPMI 5.")};
    EXPECT_EQ(Scan(), "");
    EXPECT_NE(Inventory().flags & INV_IPMI, 0u);
    // 5 comes from "ASFIPMI 5."; the minor 7 is left over from "OTHER 4.07" because no digits
    // follow the dot.
    EXPECT_EQ(Inventory().installed[FIRMWARE_IPMI].major, 5u);
    EXPECT_EQ(Inventory().installed[FIRMWARE_IPMI].minor, 7u);
}

TEST_F(ScanTest, IpmiWithoutANumberKeepsThePairOfEarlierEntries) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        uint32_t major, minor;
    };
    const Case cases[] = {
        {"numbers of another name carry over", {"OTHER 4.07", "ASFIPMI"}, 4, 7},
        {"an earlier ASFIPMI pair stays", {"ASFIPMI 6.05", "ASFIPMI no version"}, 6, 5},
        {"no earlier numbers: 0.0", {"ASFIPMI", "OTHERFW"}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        setup_ = support::DefaultAdapter();
        for (const std::string& text : c.texts) setup_.nvram_spec.entries.push_back(fixture::ManagementEntry(text));
        EXPECT_EQ(Scan(), "");
        // A later entry of another name does not clear the flag set by an ASFIPMI entry.
        EXPECT_EQ(Inventory().flags, INV_BOOTCODE | INV_IPMI);
        EXPECT_EQ(Inventory().installed[FIRMWARE_IPMI].major, c.major);
        EXPECT_EQ(Inventory().installed[FIRMWARE_IPMI].minor, c.minor);
    }
}

TEST_F(ScanTest, UmpVersionComesFromTheLibraryOnCapableFamilies) {
    struct Case {
        uint32_t family;
        const char* text;  // nullptr: no ASF table
        bool found;
        uint32_t major, minor;
    };
    // Families 5 and 8 are read and 1, 4 and 9 are not. Every found text has its dot as the second
    // character; "12345" and ".1234" do not and are rejected.
    const Case cases[] = {
        {5, "5.02abc", true, 5, 2}, {8, "1.4 fw", true, 1, 4},    {9, "1.4x", false, 0, 0},
        {5, "12345", false, 0, 0},  {5, ".1234", false, 0, 0},   {5, nullptr, false, 0, 0},
        {4, "5.02abc", false, 0, 0}, {1, "5.02abc", false, 0, 0},
        // The one version text parse: "%02d" skips white space; a number
        // that cannot be read counts as 0.
        {5, "5. 3 fw", true, 5, 3}, {5, "5.x fw", true, 5, 0}, {5, "v.07 fw", true, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " text " << (c.text ? c.text : "(none)"));
        TearDown();
        SetUp();
        setup_ = support::DefaultAdapter();
        SetAsicFamily(c.family);
        // With no asf_version setting, the library has no ASF table to return, the nullptr case.
        if (c.text) ConfSet(setup_.conf, "asf_version", c.text);
        AddAdapter("eth0", setup_);
        SelectAdapter(0);
        // Rejected cases expect 0, so these values show the scan clears the UMP fields before it
        // tries the library.
        g_inventory[0].installed[FIRMWARE_UMP].major = 77;  // stale values are reset
        g_inventory[0].installed[FIRMWARE_UMP].minor = 77;
        // The scan is called directly rather than through Scan because the inventory has to be
        // edited between adding the adapter and scanning it.
        EXPECT_EQ(ScanInstalledFirmware(g_inventory[0]), 0);
        EXPECT_EQ((g_inventory[0].flags & INV_UMP) != 0, c.found);
        EXPECT_EQ(g_inventory[0].installed[FIRMWARE_UMP].major, c.major);
        EXPECT_EQ(g_inventory[0].installed[FIRMWARE_UMP].minor, c.minor);
    }
}

TEST_F(ScanTest, OldFormatLeavesUmpFieldsAlone) {
    // 2.5 without a version header is the untyped format, where, unlike the typed scan above, the
    // UMP fields are not reset.
    SetBootCode(2, 5);
    SetAsicFamily(5);
    ConfSet(setup_.conf, "asf_version", "5.02abc");
    AddAdapter("eth0", setup_);
    SelectAdapter(0);
    g_inventory[0].installed[FIRMWARE_UMP].major = 3;
    EXPECT_EQ(ScanInstalledFirmware(g_inventory[0]), 0);
    // The old value 3 survives although family 5 and "5.02abc" would be read in the typed format.
    EXPECT_EQ(g_inventory[0].installed[FIRMWARE_UMP].major, 3u);
    EXPECT_EQ(g_inventory[0].flags & INV_UMP, 0u);
}

TEST_F(ScanTest, VersionPointerIsFollowedWithinSixteenBits) {
    // The image at 0x1000 with pointer 0xEFE8 puts its record at 0x10004:
    // the bytes are read from offset 4, the boot code SRAM start address.
    setup_.nvram_spec.size = 0x20000;
    fixture::DirEntrySpec entry = RomEntry(RomKind::Pxe, {1, 1, 1}, 0xEFE8);
    entry.offset = 0x1000;
    setup_.nvram_spec.entries = {entry};
    setup_.nvram_spec.boot.sram_start = 0x00332211;
    EXPECT_EQ(Scan(), "");
    // Build 0x00, minor 0x33 and major 0x22 are bytes of the SRAM start address 0x00332211, not
    // the image's own {1, 1, 1}.
    EXPECT_EQ(Inventory().installed[FIRMWARE_PXE].build, 0x00);
    EXPECT_EQ(Inventory().installed[FIRMWARE_PXE].minor, 0x33);
    EXPECT_EQ(Inventory().installed[FIRMWARE_PXE].major, 0x22);
}

TEST_F(ScanTest, BootCodeExtensionLengthensTheBootRegion) {
    setup_.nvram_spec.boot.length = 256;
    setup_.nvram_spec.boot.extension_bytes = 40;
    AddAdapter("eth0", setup_);
    SelectAdapter(0);
    // GetNVRAMInfo has to run before the boot code look-up; it returns 1 here.
    ASSERT_EQ(GetNVRAMInfo(), 1);  // enters diagnostic mode
    uint32_t start = 0, length = 0, extension = 0;
    ASSERT_EQ(DirNVRAMGetBootStartandLen(&start, &length, &extension), 0);
    EXPECT_EQ(start, setup_.nvram_spec.boot.offset);
    // The reported length is the boot length plus the extension bytes plus 8 more: 256 + 40 + 8 =
    // 304.
    EXPECT_EQ(length, 256u + 40u + 8u);
    EXPECT_EQ(extension, 1u);
}

TEST_F(ScanTest, BadPointersInTheNvramFailTheScanCleanly) {
    struct Case {
        const char* name;
        uint32_t code_start;
        uint16_t pointer;
        const char* message;  // nullptr: the scan succeeds
    };
    // A 64 KiB NVRAM, so each bad offset below can be compared against its end.
    constexpr uint32_t SIZE = 64 * 1024;
    const Case cases[] = {
        {"image past the NVRAM", SIZE + 64, 0x40, "Failed to read NVRAM!\r\n"},
        {"image near 4 GiB", 0xFFFFFFF0u, 0x40, "Failed to read NVRAM!\r\n"},
        {"image whose tag word is past the end", SIZE - 12, 0, "Failed to read NVRAM2!\r\n"},
        {"pointer 0xFFFF", 0x1000, 0xFFFF, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        setup_ = support::DefaultAdapter();
        fixture::DirEntrySpec entry = RomEntry(RomKind::Pxe, {1, 2, 3});
        entry.content[ROM_VERSION_POINTER] = static_cast<uint8_t>(c.pointer);
        entry.content[ROM_VERSION_POINTER + 1] = static_cast<uint8_t>(c.pointer >> 8);
        // Images that fit after 0x1000 are really placed in the NVRAM; any other start is written
        // only into the directory's code-start field, pointing at nothing.
        if (c.code_start + 4 <= SIZE && c.code_start >= 0x1000) {
            entry.offset = c.code_start;
            // For SIZE - 12 the content is cut to the 12 bytes that remain, so the image exists
            // but its tag word lies past the end.
            entry.content.resize(std::min<size_t>(entry.content.size(), SIZE - c.code_start));
        } else {
            entry.code_start = c.code_start;
        }
        setup_.nvram_spec.entries = {entry};
        // A failing case must both return NVRAM_STATUS_INVALID and print its message; pointer
        // 0xFFFF must scan without error or output.
        EXPECT_EQ(Scan(c.message ? NVRAM_STATUS_INVALID : 0), c.message ? c.message : "");
    }
}

TEST_F(ScanTest, BootCodeOutsideTheNvramIsReported) {
    // This boot code offset lies far past the end of the default NVRAM.
    setup_.nvram_spec.boot.offset_field = 0x7FFFFFF0;
    EXPECT_EQ(Scan(NVRAM_STATUS_INVALID), "Failed to get boot code information!\r\n");
}

TEST_F(ScanTest, FlashTypeQueryFailureIsStatus33) {
    // Reading the validated area takes six register reads (size detection
    // and the boot code look-up); the seventh, the flash test made while
    // locating the boot code, fails.
    ConfSet(setup_.conf, "chip_rev", fixture::HexText(1 << 12));
    // The injected failure hits MivoReadNicMem on its seventh call, the flash test named above.
    ConfSet(setup_.conf, "fail.MivoReadNicMem@7", "6");
    AddAdapter("eth0", setup_);
    SelectAdapter(0);
    std::string out = support::CaptureOutput([&] {
        EXPECT_EQ(ScanInstalledFirmware(g_inventory[0]), NVRAM_STATUS_FLASH_QUERY);
    });
    // The printed message matches a boot code outside the NVRAM; only the returned status tells
    // the two failures apart.
    EXPECT_EQ(out, "Failed to get boot code information!\r\n");
    // Exactly seven calls show that the scan stops at the failed read and issues no further reads.
    EXPECT_EQ(MivoSimCallCount("MivoReadNicMem"), 7u);
}

}  // namespace

}  // namespace telvar::test::adapters
