// Reading candidate files into memory and identifying what they carry: file
// kinds, the directory of full images, version texts and the size limit.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/file_info.h"
#include "images/nvram_layout.h"
#include "sim/tool/nvram_builder.h"
#include "sim/tool/sim_machine.h"
#include "tests/support/in_process.h"

namespace telvar::test::adapters {
namespace {

using fixture::Bytes;
using fixture::DirEntrySpec;
using fixture::IpmiText;
using fixture::ManagementEntry;
using fixture::RomKind;
using fixture::RomVersion;

// Family codes set on the current adapter: UMP files are recognised for family 5 and not for
// family 4, as the cases below show.
constexpr uint32_t UMP_FAMILY = 5;
constexpr uint32_t PLAIN_FAMILY = 4;
// Length of every full image built here; the directory tests use it as the first offset past the
// image's data.
constexpr uint32_t IMAGE_SIZE = 16 * 1024;

struct Pair {
    uint32_t major, minor;
};

// The text's bytes with no terminating zero.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A record whose fields all hold values no test file carries, so that every
// write shows. The bits set are ones identification never touches.
ImageCandidate Sentinel() {
    ImageCandidate c;
    // Every byte, versions and paths included, starts at 0x5A, so any field identification writes
    // differs from the expected sentinel and fails ExpectRecord.
    std::memset(&c, 0x5A, sizeof c);
    // Flags identification never sets, so a cleared or added flag shows.
    c.flags = CAND_RESTORE | CAND_CLP_INFO;
    // A printable MAC text, so FieldText can compare it with the one identification would write.
    std::snprintf(c.mac, sizeof c.mac, "%s", "SENTINEL0MAC");
    return c;
}

// Compares only the fields identification can fill; the unary + makes a failing PXE field print as
// a number rather than as a character.
void ExpectRecord(const ImageCandidate& actual, const ImageCandidate& expected) {
    EXPECT_EQ(actual.flags, expected.flags);
    EXPECT_EQ(actual.offered[FIRMWARE_BOOT_CODE].major, expected.offered[FIRMWARE_BOOT_CODE].major);
    EXPECT_EQ(actual.offered[FIRMWARE_BOOT_CODE].minor, expected.offered[FIRMWARE_BOOT_CODE].minor);
    EXPECT_EQ(actual.device_id, expected.device_id);
    EXPECT_EQ(actual.vendor_id, expected.vendor_id);
    EXPECT_EQ(actual.subsys_device_id, expected.subsys_device_id);
    EXPECT_EQ(actual.subsys_vendor_id, expected.subsys_vendor_id);
    EXPECT_EQ(FieldText(actual.mac), FieldText(expected.mac));
    EXPECT_EQ(+actual.offered[FIRMWARE_PXE].major, +expected.offered[FIRMWARE_PXE].major);
    EXPECT_EQ(+actual.offered[FIRMWARE_PXE].minor, +expected.offered[FIRMWARE_PXE].minor);
    EXPECT_EQ(+actual.offered[FIRMWARE_PXE].build, +expected.offered[FIRMWARE_PXE].build);
    EXPECT_EQ(actual.offered[FIRMWARE_IPMI].major, expected.offered[FIRMWARE_IPMI].major);
    EXPECT_EQ(actual.offered[FIRMWARE_IPMI].minor, expected.offered[FIRMWARE_IPMI].minor);
    EXPECT_EQ(actual.offered[FIRMWARE_UMP].major, expected.offered[FIRMWARE_UMP].major);
    EXPECT_EQ(actual.offered[FIRMWARE_UMP].minor, expected.offered[FIRMWARE_UMP].minor);
    EXPECT_EQ(actual.offered[FIRMWARE_CLP].major, expected.offered[FIRMWARE_CLP].major);
    // Paths are compared byte for byte over IMAGE_PATH_SIZE, so any write into any path fails.
    for (int i = 0; i < FIRMWARE_COMPONENTS; i++)
        EXPECT_EQ(std::memcmp(actual.path[i], expected.path[i], IMAGE_PATH_SIZE), 0);
}

// Each setter adds the component's info flag and writes only the version fields identification is
// expected to fill, leaving the rest at the sentinel.
void SetPxe(ImageCandidate& c, RomVersion v) {
    c.flags |= CAND_PXE_INFO;
    c.offered[FIRMWARE_PXE].major = v.major;
    c.offered[FIRMWARE_PXE].minor = v.minor;
    c.offered[FIRMWARE_PXE].build = v.build;
}
void SetIpmi(ImageCandidate& c, Pair v) {
    c.flags |= CAND_IPMI_INFO;
    c.offered[FIRMWARE_IPMI].major = v.major;
    c.offered[FIRMWARE_IPMI].minor = v.minor;
}
void SetUmp(ImageCandidate& c, Pair v) {
    c.flags |= CAND_UMP_INFO;
    c.offered[FIRMWARE_UMP].major = v.major;
    c.offered[FIRMWARE_UMP].minor = v.minor;
}

// A full image with an identity whose every byte differs, and a MAC with
// hexadecimal letters.
fixture::NvramSpec ImageSpec(uint8_t bc_major, uint8_t bc_minor, std::vector<DirEntrySpec> entries = {}) {
    // Each identity byte differs from the others, so a swapped or byte-reversed field shows in
    // ExpectRecord.
    fixture::NvramSpec image;
    image.size = IMAGE_SIZE;
    image.bc_major = bc_major;
    image.bc_minor = bc_minor;
    image.mac = {0x02, 0xAB, 0xCD, 0x0E, 0xF1, 0x09};
    image.device_id = 0x16A7;
    image.vendor_id = 0x1E7A;
    image.subsys_device_id = 0x0102;
    image.subsys_vendor_id = 0x3C4D;
    image.entries = std::move(entries);
    return image;
}

// What a full image built from ImageSpec writes besides directory versions.
void SetIdentity(ImageCandidate& c, uint8_t bc_major, uint8_t bc_minor) {
    // Must agree with the values ImageSpec puts in the image.
    c.flags |= CAND_BC_INFO;
    c.offered[FIRMWARE_BOOT_CODE].major = bc_major;
    c.offered[FIRMWARE_BOOT_CODE].minor = bc_minor;
    c.device_id = 0x16A7;
    c.vendor_id = 0x1E7A;
    c.subsys_device_id = 0x0102;
    c.subsys_vendor_id = 0x3C4D;
    std::snprintf(c.mac, sizeof c.mac, "%s", "02ABCD0EF109");
}

// Directory entries.
DirEntrySpec Pxe(RomVersion v) { return fixture::RomEntry(RomKind::Pxe, v); }
// A valid PXE image filed under another directory type.
DirEntrySpec PxeOfType(uint32_t type, RomVersion v) {
    return fixture::RawEntry(type, fixture::RomImage(RomKind::Pxe, v));
}
// Overwrites the first two bytes of the image, the 55 AA signature the directory cases test.
DirEntrySpec PxeSignedWith(uint8_t first, uint8_t second, RomVersion v) {
    Bytes image = fixture::RomImage(RomKind::Pxe, v);
    image[0] = first;
    image[1] = second;
    return fixture::RawEntry(IMAGE_TYPE_PXE, image);
}
DirEntrySpec PxeAt(RomVersion v, uint32_t offset) {
    // The image is placed at a chosen offset in the built NVRAM.
    DirEntrySpec e = Pxe(v);
    e.offset = offset;
    return e;
}
// An entry in use whose image would start at `start`.
DirEntrySpec StartingAt(uint32_t type, uint32_t start) {
    DirEntrySpec e;
    // The type sits above CODE_LEN_TYPE_SHIFT and a length of 0x10 below; with no content, only
    // where the image would start is tested against the data.
    e.code_len = (type << CODE_LEN_TYPE_SHIFT) | 0x10;
    e.code_start = start;
    return e;
}
// A free entry: length zero, whatever the type and start say.
DirEntrySpec FreeEntry(uint32_t type, uint32_t start) {
    DirEntrySpec e;
    // The length bits are zero, which marks the entry free.
    e.code_len = type << CODE_LEN_TYPE_SHIFT;
    e.code_start = start;
    return e;
}
// A type 0 entry with the two marks and the uninterpreted top bits set.
DirEntrySpec PxeWithHighBits(RomVersion v) {
    DirEntrySpec e = Pxe(v);
    // The content's length rounded up to whole words: 10 bytes give 3 words.
    uint32_t words = static_cast<uint32_t>((e.content.size() + 3) / 4);
    // The type field is left zero while the top three bits and both marks are set, so reading the
    // type from the whole word would give a non-zero type.
    e.code_len = 0xE0000000u | CODE_LEN_MARK_OTHER | CODE_LEN_MARK_TARGET1 | words;
    return e;
}

class FileInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh run state and directory and one current adapter of the plain
        // family, so UMP files are refused unless a test sets family 5.
        support::ResetRunState();
        std::string pattern = (std::filesystem::temp_directory_path() / "telvar-fileinfo-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so `pattern` then names the created directory.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        g_adapters.assign(1, AdapterRecord{});
        g_adapterCount = 1;
        g_currentAdapter = 0;
        SetFamily(PLAIN_FAMILY);
    }
    void TearDown() override {
        support::ResetRunState();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The family sits from bit 12 of asic_rev: family 5 gives 0x5000, which ChipFamilyCode reads
    // back as 5.
    void SetFamily(uint32_t family) { g_adapters[0].phy_nic.asic_rev = family << 12; }

    // Each call overwrites the file of that name, so a loop can reuse "image.bin".
    std::string Write(const Bytes& bytes, const std::string& name = "image.bin") {
        std::string path = dir_ + "/" + name;
        fixture::WriteBinaryFile(path, bytes);
        return path;
    }

    // Identifies `path` and returns what it printed.
    std::string IdentifyPath(const std::string& path, ImageCandidate* candidate, int expected_result) {
        return support::CaptureOutput(
            [&] { EXPECT_EQ(GetFirmwareInfoFromFile(candidate, path.c_str()), expected_result); });
    }
    // A readable file: result 0 and nothing printed.
    void Identify(const Bytes& bytes, ImageCandidate* candidate) {
        // A file that can be read gives result 0 and prints nothing, whatever it holds.
        EXPECT_EQ(IdentifyPath(Write(bytes), candidate, 0), "");
    }

    std::string dir_;
};

TEST_F(FileInfoTest, FileKindsAndTheirBoundaries) {
    const uint16_t pointer = fixture::DEFAULT_ROM_POINTER;
    // Where the version record of a bare PXE file starts; the two edge cases place the file's end
    // one byte past it and right at it.
    const uint32_t record = ROM_VERSION_BASE + pointer;
    const RomVersion pxe = {4, 5, 6};

    Bytes full_image = fixture::BuildNvram(
        ImageSpec(3, 1, {Pxe({1, 2, 3}), ManagementEntry(IpmiText("6.05"))}));
    Bytes fixed_fields = fixture::BuildNvram(ImageSpec(2, 5, {Pxe({1, 2, 3})}));
    // Cut at the end of the fixed fields the image keeps its identity but loses its directory, so
    // only the identity is read; one byte shorter, nothing is.
    fixed_fields.resize(MFG_FIXED_FIELDS_END);
    Bytes short_image = fixed_fields;
    short_image.resize(MFG_FIXED_FIELDS_END - 1);
    Bytes asf_byte4 = fixture::ManagementFile(IpmiText("6.05"));
    // One set byte in the ASF signature, at 4 here or at 7 below, makes the file unknown.
    asf_byte4[4] = 0x01;
    Bytes asf_byte7 = fixture::ManagementFile(IpmiText("6.05"));
    asf_byte7[7] = 0x01;
    Bytes ump_byte5 = fixture::UmpFile("UMP 1.07");
    // Likewise one set byte in the UMP signature.
    ump_byte5[5] = 0x01;
    // The text before offset 20 is not the version text.
    Bytes asf_header_text = fixture::ManagementFile(IpmiText("6.05"));
    std::memcpy(asf_header_text.data() + 8, "ASFIPMI 7.01", 12);

    struct Case {
        const char* name;
        Bytes content;
        uint32_t family;
        std::function<void(ImageCandidate&)> records;
    };
    // For files that must leave the record exactly as the sentinel.
    auto nothing = [](ImageCandidate&) {};
    const Case cases[] = {
        {"full image", full_image, PLAIN_FAMILY,
         [](ImageCandidate& c) {
             SetIdentity(c, 3, 1);
             SetPxe(c, {1, 2, 3});
             SetIpmi(c, {6, 5});
         }},
        {"full image cut after the fixed fields", fixed_fields, PLAIN_FAMILY,
         [](ImageCandidate& c) { SetIdentity(c, 2, 5); }},
        {"full image one byte short of the fixed fields", short_image, PLAIN_FAMILY, nothing},
        {"bare PXE", fixture::PxeFile(pxe), PLAIN_FAMILY, [&](ImageCandidate& c) { SetPxe(c, pxe); }},
        // The record starts on the last byte: taken, minor and major from the zero guard.
        {"bare PXE, record on the last byte", fixture::PxeFile(pxe, pointer, record + 1), PLAIN_FAMILY,
         [&](ImageCandidate& c) { SetPxe(c, {0, 0, pxe.build}); }},
        {"bare PXE, record at the end", fixture::PxeFile(pxe, pointer, record), PLAIN_FAMILY, nothing},
        {"bare PXE, record beyond the end", fixture::PxeFile(pxe, 0x4000, 64), PLAIN_FAMILY, nothing},
        {"management file", fixture::ManagementFile(IpmiText("6.05")), PLAIN_FAMILY,
         [](ImageCandidate& c) { SetIpmi(c, {6, 5}); }},
        {"management file, text in the header", asf_header_text, PLAIN_FAMILY,
         [](ImageCandidate& c) { SetIpmi(c, {6, 5}); }},
        {"ASF signature with byte 4 set", asf_byte4, PLAIN_FAMILY, nothing},
        {"ASF signature with byte 7 set", asf_byte7, PLAIN_FAMILY, nothing},
        {"UMP file, family 5", fixture::UmpFile("UMP 1.07"), 5, [](ImageCandidate& c) { SetUmp(c, {1, 7}); }},
        {"UMP file, family 8", fixture::UmpFile("UMP 1.07"), 8, [](ImageCandidate& c) { SetUmp(c, {1, 7}); }},
        {"UMP file, family 9", fixture::UmpFile("UMP 1.07"), 9, [](ImageCandidate& c) { SetUmp(c, {1, 7}); }},
        {"UMP file, family 4", fixture::UmpFile("UMP 1.07"), 4, nothing},
        {"UMP file, family 6", fixture::UmpFile("UMP 1.07"), 6, nothing},
        {"UMP signature with byte 5 set", ump_byte5, UMP_FAMILY, nothing},
        {"unknown kind", Text("firmware 1.05 notes\n"), UMP_FAMILY, nothing},
        {"empty file", Bytes{}, UMP_FAMILY, nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set per case because UMP recognition reads the current adapter's family.
        SetFamily(c.family);
        ImageCandidate actual = Sentinel();
        Identify(c.content, &actual);
        ImageCandidate expected = Sentinel();
        // The expected record is the sentinel plus only what the case's lambda sets, so any extra
        // write fails ExpectRecord.
        c.records(expected);
        ExpectRecord(actual, expected);
    }
}

// The same UMP file is ignored while adapter 1 (family 4) is current and taken once adapter 0
// (family 5) is.
TEST_F(FileInfoTest, UmpCapabilityIsTheCurrentAdapters) {
    g_adapters.assign(2, AdapterRecord{});
    g_adapterCount = 2;
    g_adapters[0].phy_nic.asic_rev = UMP_FAMILY << 12;
    g_adapters[1].phy_nic.asic_rev = PLAIN_FAMILY << 12;
    Bytes file = fixture::UmpFile("UMP 1.07");

    g_currentAdapter = 1;
    ImageCandidate candidate = Sentinel();
    Identify(file, &candidate);
    // Nothing was written, not even a flag.
    ExpectRecord(candidate, Sentinel());

    g_currentAdapter = 0;
    // The same candidate is reused, so the second call must add only the UMP version.
    Identify(file, &candidate);
    ImageCandidate expected = Sentinel();
    SetUmp(expected, {1, 7});
    ExpectRecord(candidate, expected);
}

TEST_F(FileInfoTest, FullImageDirectory) {
    struct Case {
        const char* name;
        uint8_t bc_major, bc_minor;
        std::vector<DirEntrySpec> entries;
        std::optional<RomVersion> pxe;
        std::optional<Pair> ipmi;
    };
    // PXE images sit at entries 2 and 5 and management images at 0 and 3; entry 4 is of the PXE
    // type but holds no option ROM and is skipped. The last PXE, 4.5.6, wins, and from bootcode
    // 2.6 on the last management image gives IPMI 5.1.
    const std::vector<DirEntrySpec> images_2_and_5 = {
        ManagementEntry(IpmiText("6.05")), fixture::RawEntry(IMAGE_TYPE_FW_CPUA, Text("processor code")),
        Pxe({1, 2, 3}), ManagementEntry(IpmiText("5.01")),
        fixture::RawEntry(IMAGE_TYPE_PXE, Text("no option ROM here")), Pxe({4, 5, 6})};
    // Before 2.6 a PXE entry needs both 55 and AA, so only 1.2.3 counts; from 2.6 the type alone
    // decides and the last entry, 7.8.9, wins.
    const std::vector<DirEntrySpec> signed_then_half_signed = {
        Pxe({1, 2, 3}), PxeSignedWith(0x55, 0x00, {7, 8, 9}), PxeSignedWith(0x00, 0xAA, {7, 8, 9})};
    // At 2.5 the type is not looked at and the last readable PXE record wins, 8.8.8, although its
    // entry is typed FW_CPUA; at 2.6 the other types are skipped and 1.2.3 stays.
    const std::vector<DirEntrySpec> known_then_other_types = {
        Pxe({1, 2, 3}), PxeOfType(10, {4, 5, 6}), PxeOfType(31, {4, 5, 6}),
        PxeOfType(IMAGE_TYPE_UNKNOWN, {7, 7, 7}), PxeOfType(IMAGE_TYPE_FW_CPUA, {8, 8, 8})};
    // Images starting at the first byte past the data, starting near the top of the 32-bit range,
    // and one whose version record lies past its data are each skipped, leaving 4.5.6 from the
    // last valid entry.
    const std::vector<DirEntrySpec> outside_the_data = {
        Pxe({1, 2, 3}), StartingAt(IMAGE_TYPE_PXE, IMAGE_SIZE), StartingAt(IMAGE_TYPE_PXE, 0xFFFFFF00),
        fixture::RawEntry(IMAGE_TYPE_PXE, fixture::RomImage(RomKind::Pxe, {9, 9, 9}, 0xF000, 64)),
        Pxe({4, 5, 6})};
    // The same three kinds of outside images of the management type; IPMI comes from the last
    // valid entry, 6.5.
    const std::vector<DirEntrySpec> management_outside_the_data = {
        ManagementEntry(IpmiText("5.01")), StartingAt(IMAGE_TYPE_FW_CPUB, IMAGE_SIZE),
        StartingAt(IMAGE_TYPE_FW_CPUB, 0xFFFFFF00),
        fixture::RawEntry(IMAGE_TYPE_FW_CPUB, fixture::ManagementImage(IpmiText("7.01"), 0xF000, 32)),
        ManagementEntry(IpmiText("6.05"))};
    // The free entries come last and start where a real PXE image lies, yet are skipped, so 4.5.6
    // from the second entry wins.
    const std::vector<DirEntrySpec> free_entry_last = {PxeAt({1, 2, 3}, 0x1000), PxeAt({4, 5, 6}, 0x2000),
                                                       FreeEntry(IMAGE_TYPE_PXE, 0x1000),
                                                       FreeEntry(IMAGE_TYPE_FW_CPUB, 0x1000)};

    const Case cases[] = {
        {"2.5: entries 2 and 5 carry PXE, the last wins, no IPMI", 2, 5, images_2_and_5, RomVersion{4, 5, 6},
         std::nullopt},
        {"2.6: the same, IPMI from the last management image", 2, 6, images_2_and_5, RomVersion{4, 5, 6},
         Pair{5, 1}},
        {"2.5: PXE only with both 55 and AA", 2, 5, signed_then_half_signed, RomVersion{1, 2, 3}, std::nullopt},
        {"1.9: PXE only with both 55 and AA", 1, 9, signed_then_half_signed, RomVersion{1, 2, 3}, std::nullopt},
        {"2.6: type 0 needs no 55 AA", 2, 6, signed_then_half_signed, RomVersion{7, 8, 9}, std::nullopt},
        {"3.0: type 0 needs no 55 AA", 3, 0, signed_then_half_signed, RomVersion{7, 8, 9}, std::nullopt},
        {"2.5: the type is not consulted", 2, 5, known_then_other_types, RomVersion{8, 8, 8}, std::nullopt},
        {"2.6: types other than 0 and 3 are skipped", 2, 6, known_then_other_types, RomVersion{1, 2, 3},
         std::nullopt},
        {"2.6: top bits and marks are not the type", 2, 6, {PxeWithHighBits({1, 2, 3})}, RomVersion{1, 2, 3},
         std::nullopt},
        {"2.5: images outside the data are skipped", 2, 5, outside_the_data, RomVersion{4, 5, 6}, std::nullopt},
        {"2.6: images outside the data are skipped", 2, 6, outside_the_data, RomVersion{4, 5, 6}, std::nullopt},
        {"2.6: management images outside the data are skipped", 2, 6, management_outside_the_data, std::nullopt,
         Pair{6, 5}},
        {"2.6: only an ASFIPMI name gives IPMI", 2, 6,
         {ManagementEntry(IpmiText("6.05")), ManagementEntry("OTHERFW 7.01"), ManagementEntry("ASFIPMI")},
         std::nullopt, Pair{6, 5}},
        {"2.6: one digit before the dot", 2, 6, {ManagementEntry("ASFIPMI 10.01")}, std::nullopt, Pair{0, 1}},
        {"2.5: free entries are skipped", 2, 5, free_entry_last, RomVersion{4, 5, 6}, std::nullopt},
        {"2.6: free entries are skipped", 2, 6, free_entry_last, RomVersion{4, 5, 6}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageCandidate actual = Sentinel();
        // Every case adds to the same identity and checks that only the listed versions appear
        // besides it.
        Identify(fixture::BuildNvram(ImageSpec(c.bc_major, c.bc_minor, c.entries)), &actual);
        ImageCandidate expected = Sentinel();
        SetIdentity(expected, c.bc_major, c.bc_minor);
        if (c.pxe) SetPxe(expected, *c.pxe);
        if (c.ipmi) SetIpmi(expected, *c.ipmi);
        ExpectRecord(actual, expected);
    }
}

// Each file only adds what it carries: the bare PXE file replaces the PXE version, the unknown
// text changes nothing, and the identity and IPMI read from the full image stay.
TEST_F(FileInfoTest, LaterFilesOnlyAddToTheRecord) {
    ImageCandidate candidate = Sentinel();
    Identify(fixture::BuildNvram(ImageSpec(3, 1, {Pxe({1, 2, 3}), ManagementEntry(IpmiText("6.05"))})),
             &candidate);
    Identify(fixture::PxeFile({4, 5, 6}), &candidate);
    Identify(Text("not an image"), &candidate);

    ImageCandidate expected = Sentinel();
    SetIdentity(expected, 3, 1);
    SetIpmi(expected, {6, 5});
    SetPxe(expected, {4, 5, 6});
    ExpectRecord(candidate, expected);
}

TEST_F(FileInfoTest, VersionTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Pair> version;
        uint32_t size = 0;        // 0: the text and its terminating zero
        char byte_before = '\0';  // the header byte just before the text
    };
    // The first dot decides; the one digit just before it is the major, and up to two digits after
    // it the minor. Examples: "12.34" gives 2.34, "3.123" gives 3.12, "2.05" gives 2.5, and ".05"
    // after a header byte '7' gives 7.5.
    const Case cases[] = {
        {"leading zero", "2.05", Pair{2, 5}},
        {"one digit before the dot", "12.34", Pair{2, 34}},
        {"two digits after the dot", "3.123", Pair{3, 12}},
        {"with a name", "ASFIPMI 6.05", Pair{6, 5}},
        {"text up to the end of the data", "ASFIPMI 6.05", Pair{6, 5}, 20 + 12},
        {"cut after the dot by the end of the data", "ASFIPMI 6.05", std::nullopt, 20 + 10},
        {"no dot", "ASFIPMI 605", std::nullopt},
        {"letter before the dot", "ASFIPMI v.05", std::nullopt},
        {"nothing after the dot", "ASFIPMI 6.", std::nullopt},
        {"letter after the dot", "ASFIPMI 6.x5", std::nullopt},
        {"the first dot decides", "A.B 6.05", std::nullopt},
        {"a zero byte ends the text", std::string("ASFIPMI\0 6.05", 13), std::nullopt},
        {"dot opens the text", ".05", std::nullopt},
        {"dot opens the text after a digit", ".05", Pair{7, 5}, 0, '7'},
    };
    struct Kind {
        const char* name;
        Bytes (*build)(const std::string&, uint32_t);
        void (*set)(ImageCandidate&, Pair);
    };
    // Every version-text case runs on both file kinds.
    const Kind kinds[] = {{"management file", fixture::ManagementFile, SetIpmi},
                          {"UMP file", fixture::UmpFile, SetUmp}};
    // UMP files are only recognised for a UMP-capable family.
    SetFamily(UMP_FAMILY);
    for (const Kind& kind : kinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << kind.name << ": " << c.name);
            // A size cuts the data: with the text at 20, 20 + 12 keeps all of "ASFIPMI 6.05",
            // while 20 + 10 ends after "ASFIPMI 6." and gives no version.
            Bytes file = kind.build(c.text, c.size);
            // The header byte just before the text is zero unless the case sets it.
            file[FILE_VERSION_TEXT_START - 1] = static_cast<uint8_t>(c.byte_before);
            ImageCandidate actual = Sentinel();
            Identify(file, &actual);
            ImageCandidate expected = Sentinel();
            if (c.version) kind.set(expected, *c.version);
            ExpectRecord(actual, expected);
        }
    }
}

// What a file named by a component's index offers: its own version, only
// when it is of the component's kind and carries a version the flasher
// takes and the adapter reports back (the text within the 16 bytes kept).
TEST_F(FileInfoTest, ComponentFilesOfferOnlyWhatTheFlasherTakes) {
    struct Case {
        const char* name;
        FirmwareComponent component;
        Bytes file;
        std::optional<FirmwareVersion> offered;  // none: of the wrong kind
    };
    Bytes untagged = fixture::PxeFile({1, 2, 3});
    // Changing the byte at offset 32 leaves an option ROM that is refused as PXE.
    untagged[32] = 'X';
    const Bytes whole = fixture::BuildNvram(ImageSpec(3, 1, {Pxe({1, 2, 3})}));
    // An IPMI text must show its version within the 16 bytes kept: "ASFIPMI 6.10 xyz" does,
    // "ASFIPMI firmware 9.99" does not.
    const Case cases[] = {
        {"a PXE agent", FIRMWARE_PXE, fixture::PxeFile({12, 5, 0}), FirmwareVersion{12, 5, 0}},
        {"a CLP image as PXE", FIRMWARE_PXE, fixture::RomImage(RomKind::Clp, {12, 5, 0}), std::nullopt},
        {"an untagged option ROM", FIRMWARE_PXE, untagged, std::nullopt},
        {"a version record past the end", FIRMWARE_PXE, fixture::PxeFile({1, 2, 3}, 0x40, 64), std::nullopt},
        {"a whole NVRAM image as PXE", FIRMWARE_PXE, whole, std::nullopt},
        {"zeros", FIRMWARE_PXE, Bytes(4096, 0), std::nullopt},
        {"a CLP image", FIRMWARE_CLP, fixture::RomImage(RomKind::Clp, {3, 1, 0}), FirmwareVersion{3, 1, 0}},
        {"a PXE agent as CLP", FIRMWARE_CLP, fixture::PxeFile({3, 1, 0}), std::nullopt},
        {"management firmware", FIRMWARE_IPMI, fixture::ManagementFile("ASFIPMI 6.10"), FirmwareVersion{6, 10, 0}},
        {"another name", FIRMWARE_IPMI, fixture::ManagementFile("IPMI 6.10"), std::nullopt},
        {"no minor version", FIRMWARE_IPMI, fixture::ManagementFile("ASFIPMI 7"), std::nullopt},
        {"text filling the field", FIRMWARE_IPMI, fixture::ManagementFile("ASFIPMI 6.10 xyz"), FirmwareVersion{6, 10, 0}},
        {"a version past the field", FIRMWARE_IPMI, fixture::ManagementFile("ASFIPMI firmware 9.99"), std::nullopt},
        {"a PXE agent as IPMI", FIRMWARE_IPMI, fixture::PxeFile({6, 10, 0}), std::nullopt},
        {"UMP firmware", FIRMWARE_UMP, fixture::UmpFile("UMP 1.5"), FirmwareVersion{1, 5, 0}},
        {"a text the scan finds too short", FIRMWARE_UMP, fixture::UmpFile("1.5"), std::nullopt},
        {"a UMP version past the field", FIRMWARE_UMP, fixture::UmpFile("UMP firmware ver1.5"), std::nullopt},
        {"management firmware as UMP", FIRMWARE_UMP, fixture::ManagementFile("UMP 1.5"), std::nullopt},
    };
    SetFamily(UMP_FAMILY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.file);
        // Preset so a version left unwritten cannot pass for a real one.
        FirmwareVersion version{99, 99, 99};
        std::string printed;
        ComponentFile verdict = ComponentFile::Unreadable;
        printed =
            support::CaptureOutput([&] { verdict = ReadComponentFile(c.component, path.c_str(), true, &version); });
        // A file that can be read prints nothing, whether it is offered or of the wrong kind.
        EXPECT_EQ(printed, "");
        EXPECT_EQ(verdict, c.offered ? ComponentFile::Offered : ComponentFile::WrongKind);
        if (c.offered) {
            EXPECT_EQ(version, *c.offered);
        }
    }
    // UMP firmware is of the wrong kind for an adapter that carries none.
    SetFamily(PLAIN_FAMILY);
    FirmwareVersion version{};
    EXPECT_EQ(ReadComponentFile(FIRMWARE_UMP, Write(fixture::UmpFile("UMP 1.5")).c_str(), false, &version),
              ComponentFile::WrongKind);
    const std::string missing = dir_ + "/missing.bin";
    // Only a file that cannot be read prints, and gives Unreadable.
    EXPECT_EQ(support::CaptureOutput([&] {
                  EXPECT_EQ(ReadComponentFile(FIRMWARE_CLP, missing.c_str(), false, &version),
                            ComponentFile::Unreadable);
              }),
              "Failed to read file (" + missing + ") into memory!\n");
}

// The limit is 1048576 bytes inclusive; the size is checked in full 64 bits, so 4 GiB + 256 is
// refused rather than taken as 256 bytes.
TEST_F(FileInfoTest, SizeLimit) {
    struct Case {
        const char* name;
        uint64_t size;
        bool read;
    };
    const Case cases[] = {
        {"exactly 1 MiB", 1048576, true},
        {"one byte more", 1048577, false},
        // Cut to 32 bits this size would be 256 bytes.
        {"over 4 GiB", (uint64_t{1} << 32) + 256, false},
    };
    const RomVersion pxe = {4, 5, 6};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bare PXE file, padded (sparsely) to the size: its version shows it was read.
        std::string path = Write(fixture::PxeFile(pxe), "sized.bin");
        // truncate lengthens the file sparsely, so it reads as the PXE file followed by zeros.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);

        ImageCandidate actual = Sentinel();
        // A refused file gives 3, as a missing one does, and leaves the record untouched.
        std::string out = IdentifyPath(path, &actual, c.read ? 0 : 3);
        ImageCandidate expected = Sentinel();
        if (c.read) {
            SetPxe(expected, pxe);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out, "File size " + std::to_string(c.size) + " is too big, max is 1048576!\r\n" +
                               "Failed to read file (" + path + ") into memory!\n");
        }
        ExpectRecord(actual, expected);
        // Removed before the next case writes the same name.
        std::filesystem::remove(path);
    }
}

TEST_F(FileInfoTest, MissingFile) {
    const std::string path = dir_ + "/missing.bin";
    ImageCandidate actual = Sentinel();
    // A missing file prints its one complaint and leaves every field of the record alone.
    EXPECT_EQ(IdentifyPath(path, &actual, 3), "Failed to read file (" + path + ") into memory!\n");
    ExpectRecord(actual, Sentinel());
}

TEST_F(FileInfoTest, ReadFileStretches) {
    Bytes content(16);
    // Byte i holds 0x10 + i, so the bytes read show which offset they came from.
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<uint8_t>(0x10 + i);
    const std::string path = Write(content);

    struct Case {
        const char* name;
        uint32_t offset, count, limit;
        bool ok;
        uint32_t length;  // bytes expected from `offset` on success
        std::string output;
    };
    // Success needs offset plus length within 16 bytes: 10 + 6 = 16 passes, 12 + 5 = 17 fails.
    // Count 0 asks for the file's whole 16 bytes from the offset, so offset 1 fails (1 + 16 = 17).
    const Case cases[] = {
        {"whole file", 0, 0, 1024, true, 16, ""},
        {"whole file at the limit", 0, 0, 16, true, 16, ""},
        {"stretch inside", 3, 5, 1024, true, 5, ""},
        {"stretch up to the end", 10, 6, 1024, true, 6, ""},
        {"stretch past the end", 12, 5, 1024, false, 0, ""},
        {"offset past the end", 20, 1, 1024, false, 0, ""},
        // Count 0 means the whole file's size, wherever the read starts.
        {"whole size from an offset", 1, 0, 1024, false, 0, ""},
        // The whole file is held against the limit, not the stretch.
        {"file over the limit", 0, 4, 15, false, 0, "File size 16 is too big, max is 15!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t size = 0xDEAD;
        // Preset so a failure can be seen to leave `size` alone and to empty the buffer.
        std::vector<uint8_t> buffer(7, 0xEE);
        int result = -1;
        std::string out = support::CaptureOutput(
            [&] { result = UtilReadFileMemAlloc(path.c_str(), c.offset, c.count, c.limit, &size, &buffer); });
        EXPECT_EQ(out, c.output);
        if (c.ok) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(size, c.length);
            Bytes expected(content.begin() + c.offset, content.begin() + c.offset + c.length);
            // On success the buffer holds the stretch followed by READ_BUFFER_GUARD zero bytes.
            expected.resize(c.length + READ_BUFFER_GUARD, 0);
            EXPECT_EQ(buffer, expected);
        } else {
            EXPECT_EQ(result, 0);
            // A failed read keeps `size` as it was and leaves the buffer empty.
            EXPECT_EQ(size, 0xDEADu);
            EXPECT_TRUE(buffer.empty());
        }
    }

    // A missing file fails quietly.
    uint32_t size = 0xDEAD;
    std::vector<uint8_t> buffer(7, 0xEE);
    std::string missing = dir_ + "/missing.bin";
    // Unlike GetFirmwareInfoFromFile, which prints a complaint for a missing file, this call
    // prints nothing.
    EXPECT_EQ(support::CaptureOutput([&] {
                  EXPECT_EQ(UtilReadFileMemAlloc(missing.c_str(), 0, 0, 1024, &size, &buffer), 0);
              }),
              "");
    EXPECT_EQ(size, 0xDEADu);
    EXPECT_TRUE(buffer.empty());
}

}  // namespace

}  // namespace telvar::test::adapters
