// The shared NVRAM reading layer: memory and adapter sources, the bootstrap
// area and boot code, the directory walker with the scan's and the file
// identification's options, and the one version text parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapters/chip_family.h"
#include "adapters/library_session.h"
#include "adapters/nvram_info.h"
#include "images/bootstrap.h"
#include "adapters/file_info.h"
#include "images/image_directory.h"
#include "images/nvram_source.h"
#include "images/version_text.h"
#include "sim/tool/nvram_builder.h"
#include "tests/support/in_process.h"

namespace telvar::test::images {
namespace {

using fixture::Bytes;
using fixture::RomEntry;
using fixture::RomKind;

// Walks the directory of an in-memory NVRAM, with the same buffer given both as a memory source
// and directly. It returns whatever images were collected even when the status is not the expected
// one, so a test can still look at the entries.
std::vector<DirImage> Walk(const Bytes& nvram, const DirectoryWalk& walk, int expected_status = 0) {
    std::vector<DirImage> images;
    EXPECT_EQ(WalkImageDirectory(MemoryNvram(nvram.data(), static_cast<uint32_t>(nvram.size())), nvram.data(),
                                 walk, &images),
              expected_status);
    return images;
}

// The memory source fills every byte past the data's end with zero and returns 0. It does so for a
// word that straddles the end, a read that begins at the end and an offset beyond 32 bits.
TEST(NvramSource, MemoryReadsZeroPastTheEndAndNeverFails) {
    const Bytes data = {1, 2, 3, 4, 5, 6};
    NvramSource source = MemoryNvram(data.data(), static_cast<uint32_t>(data.size()));
    struct Case {
        uint64_t offset;
        uint32_t words;
        Bytes expected;
    };
    const Case cases[] = {
        {0, 1, {1, 2, 3, 4}},
        {4, 1, {5, 6, 0, 0}},
        {6, 1, {0, 0, 0, 0}},
        {2, 2, {3, 4, 5, 6, 0, 0, 0, 0}},
        {0xFFFFFFFFFFull, 1, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // The 0xEE fill shows that every byte of the buffer is written, the zero padding included.
        Bytes buffer(c.words * 4, 0xEE);
        EXPECT_EQ(NvramSourceRead(source, c.offset, buffer.data(), c.words), 0u);
        EXPECT_EQ(buffer, c.expected);
    }
    // Holds takes a byte count: 5 + 1 = 6 fits the six bytes, while 5 + 2 and 6 + 1 each run one
    // byte past.
    EXPECT_TRUE(source.Holds(5, 1));
    EXPECT_FALSE(source.Holds(5, 2));
    EXPECT_FALSE(source.Holds(6, 1));
    EXPECT_TRUE(AdapterNvram().Holds(1ull << 40, 4)) << "a device knows no end of its own";
}

// Every entry kind, and the format deciding what an entry is.
TEST(ImageDirectory, EntryKindsFollowTheFormat) {
    // Five entries: a PXE ROM, a management image, raw CPUA firmware, a CLP ROM under the unknown
    // type 12, and an empty slot.
    fixture::NvramSpec spec;
    spec.entries = {RomEntry(RomKind::Pxe, {1, 2, 3}),
                    fixture::ManagementEntry("ASFIPMI 6.05"),
                    fixture::RawEntry(IMAGE_TYPE_FW_CPUA, Bytes(8, 0x11)),
                    fixture::RawEntry(12, fixture::RomImage(RomKind::Clp, {4, 5, 6})),
                    {}};
    const Bytes nvram = fixture::BuildNvram(spec);

    std::vector<DirImage> typed = Walk(nvram, FileWalk(true));
    // The walk yields one image for every directory slot, not just for the entries the spec
    // filled.
    ASSERT_EQ(typed.size(), DIR_ENTRIES);
    const DirImageKind typed_kinds[] = {DirImageKind::Rom,  DirImageKind::Management, DirImageKind::Other,
                                        DirImageKind::UnknownType, DirImageKind::Free};
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(typed[i].kind, typed_kinds[i]) << i;
    // Slot 7 lies beyond the five given entries and still comes back, as Free.
    EXPECT_EQ(typed[7].kind, DirImageKind::Free);
    EXPECT_EQ(typed[3].type, 12u);
    EXPECT_STREQ(ImageTypeName(typed[3].type), "Unknown");
    // The start and the length come straight from the directory fields, the length as the stored
    // word count times 4.
    EXPECT_EQ(typed[0].code_start, DirCodeStart(nvram.data(), 0));
    EXPECT_EQ(typed[0].length, CodeLenWords(DirCodeLen(nvram.data(), 0)) * 4);
    EXPECT_TRUE(typed[0].rom.has_version);
    EXPECT_EQ(+typed[0].rom.major, 1);
    EXPECT_FALSE(typed[0].rom.signature_checked) << "typed: type 0 needs no signature";
    EXPECT_TRUE(typed[1].management.is_ipmi);
    EXPECT_EQ(typed[1].management.text, "ASFIPMI 6.05");
    EXPECT_EQ(typed[1].management.version.major, 6u);
    EXPECT_EQ(typed[1].management.version.minor, 5u);

    // Old format: every entry in use is a possible option ROM; only signed
    // ones have a version.
    std::vector<DirImage> old = Walk(nvram, FileWalk(false));
    // In the old format the signature is checked on each entry in use. Only entries 0 and 3 hold
    // ROM images, so only they are signed and carry a version.
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(old[i].kind, DirImageKind::Rom);
        EXPECT_TRUE(old[i].rom.signature_checked);
        bool is_signed = i == 0 || i == 3;
        EXPECT_EQ(old[i].rom.is_signed, is_signed);
        EXPECT_EQ(old[i].rom.has_version, is_signed);
    }
    // Entry 3's CLP image is read for its version even though it sits under type 12.
    EXPECT_EQ(+old[3].rom.major, 4);
    EXPECT_EQ(old[3].rom.tag, RomTag::NotRead) << "the old format has no tags";
}

// Each option of the walk, shown on one image where the scan and the file
// identification part ways.
TEST(ImageDirectory, EachOptionChangesOnlyWhatItSays) {
    // A 128 KiB NVRAM, so that entry 3 can start exactly at its end.
    constexpr uint32_t SIZE = 0x20000;
    fixture::NvramSpec spec;
    spec.size = SIZE;
    // These are the bytes a record offset cut to 16 bits lands on; the check at entry 2 reads them
    // back as the version.
    spec.boot.sram_start = 0x00332211;
    Bytes wrong_header = fixture::ManagementImage("ASFIPMI 6.05");
    // Changing byte 3 of the management header fails the header check but leaves the text where a
    // walk that skips the check still finds it.
    wrong_header[3] = 0x04;
    // Record at 0x1000 + 28 + 0xEFE8 = 0x10004: within 16 bits, offset 4.
    fixture::DirEntrySpec far_record = RomEntry(RomKind::Pxe, {7, 8, 9}, 0xEFE8);
    far_record.offset = 0x1000;
    // Entry 3 starts at SIZE, the first byte past the NVRAM, with 0x10 bytes of code.
    fixture::DirEntrySpec outside;
    outside.code_len = 0x10;
    outside.code_start = SIZE;
    spec.entries = {fixture::RawEntry(IMAGE_TYPE_FW_CPUB, wrong_header),
                    RomEntry(RomKind::Iscsi, {1, 2, 3}),
                    far_record,
                    outside,
                    fixture::ManagementEntry("ASFIPMI long name 7.01")};
    const Bytes nvram = fixture::BuildNvram(spec);

    // Both walks use the typed format, so any difference between them comes from the options
    // alone.
    const DirectoryWalk scan = ScanWalk(true);
    const DirectoryWalk file = FileWalk(true);
    std::vector<DirImage> s = Walk(nvram, scan);
    std::vector<DirImage> f = Walk(nvram, file);

    // check_management_header
    EXPECT_FALSE(s[0].management.header_ok);
    EXPECT_FALSE(s[0].management.has_text);
    EXPECT_TRUE(f[0].management.has_text);
    EXPECT_EQ(f[0].management.version.major, 6u);
    // read_rom_tags
    EXPECT_EQ(s[1].rom.tag, RomTag::Iscsi);
    EXPECT_EQ(f[1].rom.tag, RomTag::NotRead);
    EXPECT_EQ(+s[1].rom.major, 1);
    EXPECT_EQ(+f[1].rom.major, 1);
    // rom_record_in_16_bits: bytes 4..6, the SRAM start address 00 33 22 11.
    EXPECT_EQ(+s[2].rom.build, 0x00);
    EXPECT_EQ(+s[2].rom.minor, 0x33);
    EXPECT_EQ(+s[2].rom.major, 0x22);
    EXPECT_EQ(+f[2].rom.build, 9);
    EXPECT_EQ(+f[2].rom.major, 7);
    // skip_outside_data (the memory source reads zeros for the scan)
    EXPECT_EQ(s[3].kind, DirImageKind::Rom);
    EXPECT_TRUE(s[3].rom.has_version);
    EXPECT_EQ(f[3].kind, DirImageKind::OutsideData);
    EXPECT_FALSE(f[3].rom.has_version);
    // management_text_to_end: the 16-byte field cuts the text before its dot.
    EXPECT_EQ(s[4].management.text, "ASFIPMI long nam");
    EXPECT_FALSE(s[4].management.version.has_dot);
    EXPECT_EQ(f[4].management.text, "ASFIPMI long name 7.01");
    EXPECT_EQ(f[4].management.version.major, 7u);
    EXPECT_EQ(f[4].management.version.minor, 1u);

    // Switching one option of the file walk changes only its own entry.
    DirectoryWalk tags = file;
    tags.read_rom_tags = true;
    std::vector<DirImage> t = Walk(nvram, tags);
    EXPECT_EQ(t[1].rom.tag, RomTag::Iscsi);
    EXPECT_EQ(t[2].rom.tag, RomTag::Pxe);
    EXPECT_EQ(+t[2].rom.major, 7);
    EXPECT_EQ(t[4].management.text, f[4].management.text);
}

class AdapterWalkTest : public support::MachineTest {};

// The same bytes read through the library and from memory walk alike.
TEST_F(AdapterWalkTest, DeviceAndMemoryGiveTheSameWalk) {
    // The memory copy is built from the same spec the adapter is set up with, so both walks see
    // the same bytes.
    support::AdapterSetup setup = support::DefaultAdapter();
    setup.nvram_spec.entries = {RomEntry(RomKind::Clp, {4, 5, 6}), fixture::ManagementEntry("ASFIPMI 6.05"),
                                RomEntry(RomKind::Pxe, {1, 2, 3})};
    const Bytes nvram = fixture::BuildNvram(setup.nvram_spec);
    AddAdapter("eth0", setup);
    SelectAdapter(0);
    // The device reads go through the library only after entering diagnostic mode, so the test
    // stops here if that fails.
    ASSERT_TRUE(EnterDiagnosticMode());

    // Both the typed and the old format are compared, field by field, for every slot.
    for (bool typed : {true, false}) {
        SCOPED_TRACE(typed);
        std::vector<DirImage> device;
        EXPECT_EQ(WalkImageDirectory(AdapterNvram(), nvram.data(), ScanWalk(typed), &device), 0);
        std::vector<DirImage> memory = Walk(nvram, ScanWalk(typed));
        ASSERT_EQ(device.size(), memory.size());
        for (size_t i = 0; i < device.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(device[i].kind, memory[i].kind);
            EXPECT_EQ(device[i].rom.tag, memory[i].rom.tag);
            EXPECT_EQ(+device[i].rom.major, +memory[i].rom.major);
            EXPECT_EQ(device[i].rom.has_version, memory[i].rom.has_version);
            EXPECT_EQ(device[i].management.text, memory[i].management.text);
        }
    }
    EXPECT_TRUE(LeaveDiagnosticMode());
    // Leaving diagnostic mode brings the adapter's open count back to zero.
    EXPECT_EQ(g_adapters[0].diag_open, 0u);
}

// A failed device read ends the walk on the entry it failed in.
TEST_F(AdapterWalkTest, FailedDeviceReadEndsTheWalk) {
    support::AdapterSetup setup = support::DefaultAdapter();
    // Two PXE entries, so the failure falls in the second one after the first has been read in
    // full.
    setup.nvram_spec.entries = {RomEntry(RomKind::Pxe, {1, 2, 3}), RomEntry(RomKind::Pxe, {4, 5, 6})};
    const Bytes nvram = fixture::BuildNvram(setup.nvram_spec);
    // Entry 0 reads its pointer, version, tag and the second tag word (a PXE
    // agent's 'I' goes through the iSCSI test); the pointer of entry 1 fails.
    fixture::ConfSet(setup.conf, "fail.MivoReadFirmware@5", "9");
    AddAdapter("eth0", setup);
    SelectAdapter(0);
    ASSERT_TRUE(EnterDiagnosticMode());
    std::vector<DirImage> images;
    // The failed read prints exactly one line, and the walk returns NVRAM_STATUS_INVALID.
    std::string out = support::CaptureOutput([&] {
        EXPECT_EQ(WalkImageDirectory(AdapterNvram(), nvram.data(), ScanWalk(true), &images), NVRAM_STATUS_INVALID);
    });
    EXPECT_EQ(out, "Failed to read NVRAM!\r\n");
    // The walk stops at the failed entry, so only two images come back instead of DIR_ENTRIES.
    ASSERT_EQ(images.size(), 2u);
    // Entry 0 is complete and keeps its tag, while entry 1 is flagged as failed and has no
    // version.
    EXPECT_FALSE(images[0].read_failed);
    EXPECT_EQ(images[0].rom.tag, RomTag::Pxe);
    EXPECT_TRUE(images[1].read_failed);
    EXPECT_FALSE(images[1].rom.has_version);
}

TEST(Bootstrap, ValidityAndIdentity) {
    struct Case {
        const char* name;
        fixture::CrcMode bootstrap_crc, mfg_crc;
        bool bad_magic;
        BootstrapFault fault;
    };
    // Each case spoils one thing and expects its own fault. A big-endian bootstrap CRC counts as a
    // bad header CRC.
    const Case cases[] = {
        {"valid", fixture::CrcMode::Correct, fixture::CrcMode::Correct, false, BootstrapFault::None},
        {"bootstrap CRC big-endian", fixture::CrcMode::BigEndian, fixture::CrcMode::Correct, false,
         BootstrapFault::BadHeaderCrc},
        {"manufacturing CRC corrupt", fixture::CrcMode::Correct, fixture::CrcMode::Corrupt, false,
         BootstrapFault::BadMfgCrc},
        {"bad magic", fixture::CrcMode::Correct, fixture::CrcMode::Correct, true, BootstrapFault::BadMagic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::NvramSpec spec;
        spec.size = 4096;
        spec.bootstrap_crc = c.bootstrap_crc;
        spec.mfg_crc = c.mfg_crc;
        spec.mac = {0x02, 0xAB, 0xCD, 0x0E, 0xF1, 0x09};
        spec.bc_major = 2;
        spec.bc_minor = 6;
        // Overwrites the four magic bytes at offset 0 with a different value.
        if (c.bad_magic) spec.patches = {{0, {0x66, 0x99, 0x55, 0xAB}}};
        Bytes nvram = fixture::BuildNvram(spec);
        BootstrapInfo info;
        // Parsing still succeeds when the area is faulty: the fault is reported in info.fault, and
        // the identity fields are filled all the same.
        ASSERT_TRUE(ParseBootstrapArea(nvram.data(), static_cast<uint32_t>(nvram.size()), &info));
        EXPECT_EQ(info.fault, c.fault);
        // CheckBootstrapArea, given only the first BOOTSTRAP_SIZE bytes, reaches the same verdict
        // as the full parse.
        EXPECT_EQ(CheckBootstrapArea(nvram.data(), BOOTSTRAP_SIZE), c.fault);
        EXPECT_EQ(info.magic_ok, !c.bad_magic);
        // The MAC is rendered as twelve uppercase hex digits with no separators.
        EXPECT_STREQ(info.mac_text, "02ABCD0EF109");
        EXPECT_EQ(info.vendor_id, spec.vendor_id);
        EXPECT_EQ(info.subsys_device_id, spec.subsys_device_id);
        EXPECT_TRUE(info.typed_by_version);
        EXPECT_EQ(info.bc_length_words, spec.boot.length / 4);
    }
    Bytes nvram = fixture::BuildNvram(fixture::NvramSpec{});
    BootstrapInfo untouched;
    untouched.bc_major = 77;
    // One byte short of the fixed manufacturing fields, the parse fails and leaves the output
    // untouched, so bc_major stays 77.
    EXPECT_FALSE(ParseBootstrapArea(nvram.data(), MFG_FIXED_FIELDS_END - 1, &untouched));
    EXPECT_EQ(untouched.bc_major, 77);
    // At exactly MFG_FIXED_FIELDS_END bytes the parse succeeds but reports TooShort.
    EXPECT_TRUE(ParseBootstrapArea(nvram.data(), MFG_FIXED_FIELDS_END, &untouched));
    EXPECT_EQ(untouched.fault, BootstrapFault::TooShort);
    EXPECT_STREQ(BootstrapFaultName(BootstrapFault::BadMfgCrc), "bad manufacturing CRC");
}

TEST(Bootstrap, BootCodeOffsetHeaderAndExtension) {
    // With page addressing, 0x400 is page 2 of 264-byte pages, so 2 × 264 = 528. Without it, the
    // offset is used as it stands.
    EXPECT_EQ(BootCodeLinearOffset(0x400, true), 528u);
    EXPECT_EQ(BootCodeLinearOffset(0x400, false), 0x400u);

    fixture::NvramSpec spec;
    spec.boot.offset = 0x300;
    spec.boot.version_header = true;
    spec.boot.version_text = "BC v3.05";
    spec.boot.extension_bytes = 40;
    Bytes nvram = fixture::BuildNvram(spec);
    NvramSource source = MemoryNvram(nvram.data(), static_cast<uint32_t>(nvram.size()));

    BootVersionHeader header;
    // Looking at the boot code's own offset finds the version header, and the text's offset is the
    // code offset plus the header's text offset.
    EXPECT_EQ(ReadBootVersionHeader(source, 0x300, spec.boot.sram_start, &header), 0u);
    EXPECT_TRUE(header.present);
    EXPECT_TRUE(header.text_read);
    EXPECT_EQ(header.text_offset, 0x300u + spec.boot.version_text_offset);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.text)), "BC v3.05");

    BootVersionHeader none;
    // Four bytes further on there is no header, yet the read still returns 0 and only marks it
    // absent.
    EXPECT_EQ(ReadBootVersionHeader(source, 0x304, spec.boot.sram_start, &none), 0u);
    EXPECT_FALSE(none.present);

    BootCodeRegion region;
    // Given the right word count, the region covers the code, the extension header and the
    // extension's 40 bytes.
    EXPECT_EQ(ReadBootCodeRegion(source, 0x300, spec.boot.length / 4, &region), 0u);
    EXPECT_EQ(region.start, 0x300u);
    EXPECT_EQ(region.length, spec.boot.length + 40 + BC_EXTENSION_HEADER_LEN);
    EXPECT_TRUE(region.has_extension);
    // One word short, the extension header is looked for at the wrong place and is not found, so
    // the region is just the shorter code.
    EXPECT_EQ(ReadBootCodeRegion(source, 0x300, spec.boot.length / 4 - 1, &region), 0u);
    EXPECT_FALSE(region.has_extension);
    EXPECT_EQ(region.length, spec.boot.length - 4);
}

// The word count and the extension's byte count are the NVRAM's: a region
// they make longer than 4 GiB stays that long (at most UINT32_MAX) and is
// never wrapped round to a small one.
TEST(Bootstrap, BootCodeRegionBeyondTheAddressSpace) {
    fixture::NvramSpec spec;
    spec.boot.offset = 0x300;
    spec.boot.extension_bytes = 4;
    // The extension's byte count is the second word of the extension header, which starts right
    // after the boot code.
    const uint32_t count_at = 0x300 + spec.boot.length + NVRAM_WORD_SIZE;
    struct Case {
        uint32_t extension_count;
        uint32_t region_length;
    };
    // Here the bare code plus the extension header come to 0x108 bytes, so 0xFFFFFEF0 + 0x108 =
    // 0xFFFFFFF8. From 0xFFFFFEF8 on the sum reaches 2^32 and is held at UINT32_MAX.
    const Case cases[] = {
        {0xFFFFFEF0u, 0xFFFFFFF8u},  // still fits
        {0xFFFFFEF7u, UINT32_MAX},   // just fits
        {0xFFFFFEF8u, UINT32_MAX},   // 4 GiB: would wrap to 0
        {0xFFFFFFF8u, UINT32_MAX},   // would wrap to the bare boot code's length
        {UINT32_MAX, UINT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension_count);
        Bytes nvram = fixture::BuildNvram(spec);
        // Only the count word is overwritten; everything else stays as built.
        StoreBE32(nvram.data() + count_at, c.extension_count);
        NvramSource source = MemoryNvram(nvram.data(), static_cast<uint32_t>(nvram.size()));
        BootCodeRegion region;
        EXPECT_EQ(ReadBootCodeRegion(source, 0x300, spec.boot.length / 4, &region), 0u);
        EXPECT_TRUE(region.has_extension);
        EXPECT_EQ(region.start, 0x300u);
        EXPECT_EQ(region.length, c.region_length);
    }

    // A word count whose byte count needs 33 bits: the extension header is
    // looked for 4 GiB further on (a memory source reads zeros there), not
    // at the wrapped offset where this NVRAM has one.
    Bytes nvram = fixture::BuildNvram(spec);
    NvramSource source = MemoryNvram(nvram.data(), static_cast<uint32_t>(nvram.size()));
    BootCodeRegion region;
    // 0x40000000 words add 2^32 bytes, which puts the extension header past the data, where zeros
    // are read.
    EXPECT_EQ(ReadBootCodeRegion(source, 0x300, 0x40000000u + spec.boot.length / 4, &region), 0u);
    EXPECT_FALSE(region.has_extension);
    EXPECT_EQ(region.length, UINT32_MAX);
}

TEST(VersionTextParser, OneParseForEveryText) {
    struct Case {
        std::string data;
        size_t start;
        bool has_dot, has_major, has_minor;
        uint32_t major, minor;
    };
    const Case cases[] = {
        {"ASFIPMI 6.05", 0, true, true, true, 6, 5},
        {"3.123", 0, true, true, true, 3, 12},
        {"6. 5", 0, true, true, true, 6, 5},    // "%02d" skips white space
        {"6.+5", 0, true, true, true, 6, 5},    // and takes a sign
        {"6.-5", 0, true, true, false, 6, 0},   // a negative minor does not count
        {"6.x", 0, true, true, false, 6, 0},
        {"v.05", 0, true, false, true, 0, 5},   // the minor is judged all the same
        {".05", 0, false, false, false, 0, 0},  // nothing in front of the '.'
        {"7.05", 1, true, true, true, 7, 5},    // the byte in front of the window
        {"A.B 6.05", 0, true, false, false, 0, 0},
        {std::string("5\0.05", 5), 0, false, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        VersionText v = ParseVersionText(reinterpret_cast<const uint8_t*>(c.data.data()), c.start, c.data.size());
        EXPECT_EQ(v.has_dot, c.has_dot);
        EXPECT_EQ(v.has_major, c.has_major);
        EXPECT_EQ(v.has_minor, c.has_minor);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        // Matched is 0 without a major, 1 with only a major and 2 with both. So "v.05" counts 0
        // even though its minor parsed.
        EXPECT_EQ(v.Matched(), !c.has_major ? 0 : c.has_minor ? 2 : 1);
    }
    // The end bounds the digits read.
    const uint8_t text[] = {'1', '.', '2', '3'};
    // An end of 3 leaves only "2" after the dot, not "23".
    VersionText cut = ParseVersionText(text, 0, 3);
    EXPECT_EQ(cut.minor, 2u);
}

TEST(FirmwareFileKinds, FirstBytesDecide) {
    struct Case {
        Bytes data;
        FirmwareFileKind kind;
    };
    // A full image needs all four magic bytes, and three of them are Unknown. 55 AA alone is a
    // bare PXE image, and an empty buffer is Unknown.
    const Case cases[] = {
        {{0x66, 0x99, 0x55, 0xAA}, FirmwareFileKind::FullImage},
        {{0x66, 0x99, 0x55}, FirmwareFileKind::Unknown},
        {{0x55, 0xAA}, FirmwareFileKind::BarePxe},
        {fixture::ManagementFile("ASFIPMI 6.05"), FirmwareFileKind::Management},
        {fixture::UmpFile("UMP 1.07"), FirmwareFileKind::Ump},
        {{'A', 'S', 'F', 0x1A, 0, 0, 0, 1}, FirmwareFileKind::Unknown},
        {{}, FirmwareFileKind::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirmwareFileKindOf(c.data.data(), static_cast<uint32_t>(c.data.size())), c.kind)
            << FirmwareFileKindName(c.kind);
}

}  // namespace

}  // namespace telvar::test::images
