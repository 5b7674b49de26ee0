// mivo-sim from-images: one adapter per whole NVRAM image, its identity and
// size read from the image, its kind chosen so that the utility finds the
// same NVRAM; files that cannot be an adapter are skipped one line each. And
// a machine rebuilt from `telvar-nvram save` output reports what the
// original machine reported.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"
#include "sim/tool/nvram_builder.h"
#include "sim/tool/sim_machine.h"
#include "tests/rehearse/host_run.h"

namespace telvar::test::rehearse {
namespace {

using fixture::Bytes;
using fixture::NvramSpec;
using rehearse::RunHost;
using rehearse::TempDir;
using e2e::RunResult;

// Exit codes the tests expect from mivo-sim: 0 once a machine is written, even with files skipped;
// 1 when the folder yields no machine; 2 when the machine directory already holds adapters.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Base spec that every test varies. Only the last MAC byte changes, so Spec(0x42) prints as MAC
// 020000000042. It carries boot code 3.1 and one PXE entry 12.3.7. Fields left unset keep the
// builder's defaults, which the outputs below show as identity 1E7A-16A0-1E7A-0001 and 131072
// bytes.
NvramSpec Spec(uint8_t last_mac_byte) {
    NvramSpec spec;
    spec.mac = {0x02, 0x00, 0x00, 0x00, 0x00, last_mac_byte};
    spec.bc_major = 3;
    spec.bc_minor = 1;
    spec.entries = {fixture::RomEntry(fixture::RomKind::Pxe, {12, 3, 7})};
    return spec;
}

// A folder of images (its name with a blank) and where the machine goes.
struct Folders {
    // The images folder name holds a blank, so mivo-sim must take it as one argument. The machine
    // directory is only named here and left for from-images to create.
    Folders() : images(dir.Path() + "/saved images"), machine(dir.Path() + "/machine") {
        rehearse::MakeDir(images);
    }
    // dir must stay declared before images and machine: members are initialised in declaration
    // order, and both paths read dir.Path().
    TempDir dir;
    const std::string images, machine;
};

// The folder comes first, the machine directory follows --dir, and any extra options are appended
// after both.
RunResult FromImages(const std::string& images, const std::string& machine,
                     const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {MIVO_SIM_PATH, "from-images", images, "--dir", machine};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunHost(argv);
}

// Reads one key from an adapter's conf file. A key that is absent yields "(none)", so the EXPECT
// fails with that text in its message.
std::string ConfValue(const std::string& machine, const std::string& adapter, const std::string& key) {
    const fixture::Conf conf = fixture::ReadConfFile(machine + "/" + adapter + "/" + fixture::ADAPTER_CONF_FILE);
    const std::string* value = fixture::ConfGet(conf, key);
    return value ? *value : "(none)";
}

// One row per flash kind: the image size and boot-code addressing the builder writes, the options
// passed to from-images, and what it must print and write to the adapter's conf and nvram.bin.
struct KindCase {
    const char* name;
    uint32_t size;
    bool page_addressed;                // boot code offset written as a page address
    std::vector<std::string> options;   // of from-images
    const char* kind;                   // as printed
    const char* chip_rev;
    const char* asic_rev;
    const char* flash_cfg;
    bool aliased;                       // nvram.bin is the image repeated to 64 KiB
};

// With this, gtest names a failing parameter by its case name.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class FromImagesKind : public ::testing::TestWithParam<KindCase> {};

// One image through from-images. The printed line gives adapter, MAC, the four PCI ids, size, kind
// and file name. The conf holds the same ids as 0x-prefixed hex. nvram.bin is the image itself,
// except for Eeprom8K, where it is the 8192-byte image repeated to 64 KiB.
TEST_P(FromImagesKind, TakesIdentityAndSizeFromTheImage) {
    const KindCase& c = GetParam();
    const Folders f;
    const std::string &images = f.images, &machine = f.machine;
    NvramSpec spec = Spec(0x42);
    spec.size = c.size;
    spec.vendor_id = 0x1A2B;
    spec.device_id = 0x1660;
    spec.subsys_vendor_id = 0x1A2C;
    spec.subsys_device_id = 0x7051;
    // This flag alone separates Flash128Paged (buffered, flash_cfg 0x3) from Flash128Linear
    // (unbuffered, 0x1): both images are 131072 bytes.
    spec.boot.physical_offset = c.page_addressed;
    const Bytes image = fixture::BuildNvram(spec);
    // The colon and blanks in the file name must come back verbatim at the end of the printed
    // line.
    fixture::WriteBinaryFile(images + "/host a: eth0.bin", image);

    const RunResult r = FromImages(images, machine, c.options);
    ASSERT_EQ(kOk, r.exit_code) << ::testing::PrintToString(r);
    EXPECT_EQ("eth0 020000000042 1A2B-1660-1A2C-7051 " + std::to_string(c.size) + " " + c.kind +
                  " host a: eth0.bin\n",
              r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("020000000042", ConfValue(machine, "eth0", "mac"));
    EXPECT_EQ("0x1A2B", ConfValue(machine, "eth0", "vendor_id"));
    EXPECT_EQ("0x1660", ConfValue(machine, "eth0", "device_id"));
    EXPECT_EQ("0x1A2C", ConfValue(machine, "eth0", "subsys_vendor_id"));
    EXPECT_EQ("0x7051", ConfValue(machine, "eth0", "subsys_device_id"));
    EXPECT_EQ(c.chip_rev, ConfValue(machine, "eth0", "chip_rev"));
    EXPECT_EQ(c.asic_rev, ConfValue(machine, "eth0", "asic_rev"));
    EXPECT_EQ(c.flash_cfg, ConfValue(machine, "eth0", "flash_cfg"));
    const Bytes nvram = fixture::ReadBinaryFile(machine + "/eth0/" + fixture::NVRAM_FILE);
    EXPECT_TRUE(nvram == (c.aliased ? fixture::AliasedEeprom(image) : image));
}

// Stated256K passes no options yet expects chip_rev 0x4000, so the family there follows from the
// 262144-byte size. ChipFamily7Eeprom's 16384 bytes come back aliased, like Eeprom8K's 8192. The
// last lambda makes each case name a test-name suffix, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FromImagesKind,
    ::testing::Values(
        KindCase{"Flash128Linear", 131072, false, {}, "unbuffered", "0x3000", "0x3000", "0x1", false},
        KindCase{"Flash128Paged", 131072, true, {}, "buffered", "0x3000", "0x3000", "0x3", false},
        KindCase{"Eeprom8K", 8192, false, {}, "eeprom", "0x3000", "0x3000", "0x0", true},
        KindCase{"Eeprom64K", 65536, false, {}, "eeprom", "0x3000", "0x3000", "0x0", false},
        // Only families 4 and 5 read a size from bytes 242..243.
        KindCase{"Stated256K", 262144, false, {}, "unbuffered", "0x4000", "0x4000", "0x3000001", false},
        KindCase{"Stated256KFamily5", 262144, false, {"--chip-family", "5", "--asic-family", "5"}, "unbuffered",
                 "0x5000", "0x5000", "0x3000001", false},
        // What an image cannot tell, the options say.
        KindCase{"FlashOverride", 131072, true, {"--flash", "unbuffered"}, "unbuffered", "0x3000", "0x3000", "0x1",
                 false},
        KindCase{"ChipFamily7Eeprom", 16384, false, {"--chip-family", "7"}, "eeprom", "0x7000", "0x7000", "0x0",
                 true}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; });

// The folder as a backup directory or a save folder may hold it: one
// image among files that cannot be an adapter, each named on its own line.
TEST(FromImages, SkipsFilesThatCannotBeAnAdapter) {
    // Every entry but the hidden file gets one stderr line. The expected lines come in name order
    // (a, c, d, e, f, g), and the two adapters taken are numbered eth0 and eth1 in that same
    // order. The run still exits 0.
    const Folders f;
    const std::string &images = f.images, &machine = f.machine;
    const Bytes image = fixture::BuildNvram(Spec(0x01));
    fixture::WriteBinaryFile(images + "/b good.bin", image);
    e2e::WriteHostFile(images + "/a notes.txt", "saved on host a\n");
    fixture::WriteBinaryFile(images + "/c.pxe", fixture::PxeFile({12, 4, 0}));
    // The first 300 bytes of a valid image are refused on length before anything else is checked.
    fixture::WriteBinaryFile(images + "/d.cut", Bytes(image.begin(), image.begin() + 300));
    NvramSpec odd = Spec(0x02);
    // 100000 is neither a power of two nor 131072. The stated 97 KiB is 99328 bytes, which is not
    // the file's length either, so no rule admits it.
    odd.size = 100000;  // bytes 242..243 say 97 KiB
    fixture::WriteBinaryFile(images + "/e.odd", fixture::BuildNvram(odd));
    rehearse::MakeDir(images + "/f folder");
    // Dot files are passed over with no stderr line, unlike every other refused entry.
    e2e::WriteHostFile(images + "/.hidden", "ignored without a word\n");
    // Damaged, but an adapter all the same: the utility meets it as it would
    // meet the real one.
    NvramSpec damaged = Spec(0x03);
    // Only the manufacturing CRC is broken. The image is still taken, as eth1, with a warning
    // instead of a skip line.
    damaged.mfg_crc = fixture::CrcMode::Corrupt;
    fixture::WriteBinaryFile(images + "/g damaged.bin", fixture::BuildNvram(damaged));

    const RunResult r = FromImages(images, machine);
    ASSERT_EQ(kOk, r.exit_code) << ::testing::PrintToString(r);
    EXPECT_EQ("eth0 020000000001 1E7A-16A0-1E7A-0001 131072 unbuffered b good.bin\n"
              "eth1 020000000003 1E7A-16A0-1E7A-0001 131072 unbuffered g damaged.bin\n",
              r.out);
    EXPECT_EQ("mivo-sim: from-images: a notes.txt: not a whole NVRAM image (unknown); skipped\n"
              "mivo-sim: from-images: c.pxe: not a whole NVRAM image (PXE image); skipped\n"
              "mivo-sim: from-images: d.cut: 300 bytes: too short for a whole NVRAM image; skipped\n"
              "mivo-sim: from-images: e.odd: 100000 bytes: not a size a simulated adapter can report "
              "(EEPROM: a power of two from 2048 to 65536; flash: 131072, or the KiB count at bytes "
              "242..243 on families 4 and 5); skipped\n"
              "mivo-sim: from-images: f folder: not a regular file; skipped\n"
              "mivo-sim: from-images: g damaged.bin: bad manufacturing CRC: taken, but the utility will not "
              "read this adapter's firmware\n",
              r.err);
    // The adapter directories are exactly the two printed, so no skipped file left anything
    // behind.
    EXPECT_EQ((std::vector<std::string>{"eth0", "eth1"}), fixture::ListAdapters(machine));
}

// Options that contradict the image are refused for that image.
TEST(FromImages, RefusesAKindTheSizeDoesNotFit) {
    // --flash eeprom applies to every image in the folder. The 8192-byte one fits and becomes
    // eth0. The 131072-byte one is skipped, and the run still exits 0.
    const Folders f;
    const std::string &images = f.images, &machine = f.machine;
    NvramSpec small = Spec(0x01);
    small.size = 8192;
    fixture::WriteBinaryFile(images + "/small.bin", fixture::BuildNvram(small));
    fixture::WriteBinaryFile(images + "/large.bin", fixture::BuildNvram(Spec(0x02)));

    const RunResult r = FromImages(images, machine, {"--flash", "eeprom", "--chip-family", "7"});
    ASSERT_EQ(kOk, r.exit_code) << ::testing::PrintToString(r);
    EXPECT_EQ("eth0 020000000001 1E7A-16A0-1E7A-0001 8192 eeprom small.bin\n", r.out);
    EXPECT_EQ("mivo-sim: from-images: large.bin: 131072 bytes: not an EEPROM size (a power of two from 2048 "
              "to 65536); skipped\n",
              r.err);

    // A second run into a fresh directory. With only --chip-family 7, the 131072-byte image is
    // refused because that family has only EEPROM, not because of a --flash option.
    const RunResult flash = FromImages(images, f.dir.Path() + "/other", {"--chip-family", "7"});
    ASSERT_EQ(kOk, flash.exit_code) << ::testing::PrintToString(flash);
    EXPECT_EQ("mivo-sim: from-images: large.bin: 131072 bytes: chip family 7 has only EEPROM; skipped\n",
              flash.err);
}

// The exit code expected, and a fragment that stderr must contain. Each case's setup is chosen by
// its name in the test body.
struct RefusalCase {
    const char* name;
    int exit_code;
    const char* err;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FromImagesRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Nothing is written when the folder cannot make a machine.
TEST_P(FromImagesRefusal, WritesNothing) {
    const RefusalCase& c = GetParam();
    const Folders f;
    const std::string &images = f.images, &machine = f.machine;
    const std::string name = c.name;
    // A new case needs a branch here matching its name. Any other name leaves the images folder
    // empty.
    if (name == "TwoImagesOfOneMac") {
        // Two backups of one adapter: which is current, only their owner knows.
        fixture::WriteBinaryFile(images + "/a.bin", fixture::BuildNvram(Spec(0x07)));
        // Same MAC as a.bin with only the boot code minor changed: the files differ yet name one
        // adapter, and b.bin is the one reported.
        NvramSpec older = Spec(0x07);
        older.bc_minor = 0;
        fixture::WriteBinaryFile(images + "/b.bin", fixture::BuildNvram(older));
    } else if (name == "NoImage") {
        e2e::WriteHostFile(images + "/notes.txt", "nothing\n");
    } else if (name == "MachineHoldsAdapters") {
        fixture::WriteBinaryFile(images + "/a.bin", fixture::BuildNvram(Spec(0x07)));
        // An adapter already in the machine directory makes from-images refuse the run rather than
        // add to it.
        fixture::WriteSimAdapter(machine, "eth0", {{"mac", "020000000099"}}, fixture::BuildNvram(Spec(0x09)));
    }
    // The machine directory may not exist before the run. It then counts as empty and must still
    // be empty afterwards.
    const std::vector<std::string> before =
        e2e::HostExists(machine) ? fixture::ListAdapters(machine) : std::vector<std::string>{};

    const RunResult r = FromImages(images, machine);
    EXPECT_EQ(c.exit_code, r.exit_code) << ::testing::PrintToString(r);
    EXPECT_EQ("", r.out);
    // A substring match lets NoImage and MachineHoldsAdapters give only a fragment, while
    // TwoImagesOfOneMac gives its whole expected stderr.
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    const std::vector<std::string> after =
        e2e::HostExists(machine) ? fixture::ListAdapters(machine) : std::vector<std::string>{};
    EXPECT_EQ(before, after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromImagesRefusal,
    ::testing::Values(
        RefusalCase{"TwoImagesOfOneMac", kFailed,
                    "mivo-sim: from-images: b.bin: MAC 020000000007 as in a.bin: keep one image per adapter\n"
                    "mivo-sim: from-images: nothing written\n"},
        RefusalCase{"NoImage", kFailed, "no whole NVRAM image in "},
        RefusalCase{"MachineHoldsAdapters", kUsage, "already holds adapters; give a new machine directory"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Adapters of every kind saved with telvar-nvram, the machine rebuilt from
// the saved files: the utility's report is the same, line for line.
class SavedNvrams : public e2e::E2eSandbox {};

// A machine built from specs is reported on, each adapter is saved with telvar-nvram, and the
// machine is removed. from-images then rebuilds it from the saved files, and both reports must
// match exactly.
TEST_F(SavedNvrams, RebuiltMachineReportsTheSameVersions) {
    struct Original {
        const char* name;
        NvramSpec spec;
        uint32_t chip_family;
        fixture::FlashKind kind;
        const char* listed;  // from-images' line for the saved file
    };
    // eth0 adds management text 6.05 to its PXE entry. eth1 is buffered flash with boot code 3.18
    // and iSCSI 2.3.4. eth2 is an 8192-byte EEPROM on chip family 7 with boot code 2.5 and PXE
    // 8.1.2.
    NvramSpec eth0 = Spec(0x01);
    eth0.entries.push_back(fixture::ManagementEntry(fixture::IpmiText("6.05")));
    NvramSpec eth1 = Spec(0x02);
    eth1.bc_minor = 18;
    eth1.boot.physical_offset = true;
    eth1.entries = {fixture::RomEntry(fixture::RomKind::Iscsi, {2, 3, 4})};
    NvramSpec eth2 = Spec(0x03);
    eth2.size = 8192;
    eth2.bc_major = 2;
    eth2.bc_minor = 5;
    eth2.device_id = 0x1600;
    eth2.entries = {fixture::RomEntry(fixture::RomKind::Pxe, {8, 1, 2})};
    const std::vector<Original> originals = {
        {"eth0", eth0, 3, fixture::FlashKind::Unbuffered,
         "eth0 020000000001 1E7A-16A0-1E7A-0001 131072 unbuffered eth0 saved.bin"},
        {"eth1", eth1, 3, fixture::FlashKind::Buffered,
         "eth1 020000000002 1E7A-16A0-1E7A-0001 131072 buffered eth1 saved.bin"},
        {"eth2", eth2, 7, fixture::FlashKind::Eeprom,
         "eth2 020000000003 1E7A-1600-1E7A-0001 8192 eeprom eth2 saved.bin"},
    };
    std::string listed;
    for (const Original& o : originals) {
        fixture::Conf conf = fixture::IdentityConf(o.spec);
        fixture::ConfSet(conf, "description", "Simulated Gigabit Server Adapter");
        for (const fixture::ConfEntry& e : fixture::FlashConf(o.chip_family, o.chip_family, o.kind))
            fixture::ConfSet(conf, e.key, e.value);
        Bytes nvram = fixture::BuildNvram(o.spec);
        // EEPROM adapters go into the machine in their 64 KiB aliased form. The saved file must
        // still list as 8192 bytes.
        if (o.kind == fixture::FlashKind::Eeprom) nvram = fixture::AliasedEeprom(nvram);
        fixture::WriteSimAdapter(SimDir(), o.name, conf, nvram);
        listed += std::string(o.listed) + "\n";
    }
    // The original output must contain all six versions, so the final equality compares reports
    // that actually show the components.
    const RunResult original = Run({"-c"});
    ASSERT_EQ(kOk, original.exit_code) << ::testing::PrintToString(original);
    for (const char* version : {"12.3.7", "6.5", "2.3.4", "8.1.2", "3.18", "2.5"})
        EXPECT_NE(std::string::npos, original.out.find(version)) << version << "\n" << original.out;

    // telvar-nvram runs in the sandbox and gets saved as is. MakeDir and mivo-sim run on the host
    // and get HostPath(saved).
    const std::string saved = "/tmp/saved nvrams";
    rehearse::MakeDir(HostPath(saved));
    for (const Original& o : originals) {
        // telvar-nvram picks the adapter by its MAC text. The names "<adapter> saved.bin" sort in
        // the original order, so the rebuilt adapters are again eth0 to eth2.
        const std::string mac = fixture::MacText(o.spec.mac);
        const RunResult r = RunProgram(e2e::BinDir() + "/telvar-nvram",
                                       {mac, "save", saved + "/" + o.name + " saved.bin"});
        ASSERT_EQ(kOk, r.exit_code) << ::testing::PrintToString(r);
    }

    // The original machine goes; the rebuilt one takes its place.
    e2e::RemoveTree(SimDir());
    const RunResult made = FromImages(HostPath(saved), SimDir());
    ASSERT_EQ(kOk, made.exit_code) << ::testing::PrintToString(made);
    // No options are given, so eth1's buffered kind and eth2's 8192-byte EEPROM must be chosen
    // from the saved bytes alone.
    EXPECT_EQ(listed, made.out);
    EXPECT_EQ("", made.err);

    const RunResult again = Run({"-c"});
    EXPECT_EQ(kOk, again.exit_code) << ::testing::PrintToString(again);
    EXPECT_EQ(original.out, again.out);
}

}  // namespace

}  // namespace telvar::test::rehearse
