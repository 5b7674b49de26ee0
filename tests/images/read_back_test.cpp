// What the write paths leave must read back: hostile whole-NVRAM images
// (valid magic and CRCs, one field wrong) are refused by every path with
// the NVRAM untouched, inspect gives the same verdict, and a good backup goes
// back onto whatever such an image would have left.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "images/nvram_layout.h"
#include "tests/sim_flasher/flasher_test_support.h"

namespace telvar::test::images {
namespace {

using namespace flasher;

constexpr int kWouldNotReadBack = 13;  // dravel
constexpr int kToolRefused = 3;        // telvar-nvram program and set-config

// One kind of part the image goes to.
struct Part {
    const char* name;
    fixture::Conf conf;  // chip and asic families, flash register
    uint32_t size;
    bool page_addressed;
    bool size_in_nvram;  // bytes 242..243 tell the size
    bool eeprom;
};

std::vector<Part> Parts() {
    return {
        {"family 5 flash, size in bytes 242..243", fixture::FlashConf(5, 5, fixture::FlashKind::Unbuffered),
         128 * 1024, false, true, false},
        {"family 3 flash of 264-byte pages", fixture::FlashConf(3, 3, fixture::FlashKind::Buffered), 128 * 1024,
         true, false, false},
        {"64 KiB EEPROM", fixture::FlashConf(0, 0, fixture::FlashKind::Eeprom), 64 * 1024, false, false, true},
    };
}

fixture::NvramSpec SpecFor(const Part& part) {
    fixture::NvramSpec spec = AdapterSpec();
    spec.size = part.size;
    spec.boot.physical_offset = part.page_addressed;
    return spec;
}

uint32_t EntryStart(const Bytes& nvram, uint32_t i) { return DirCodeStart(nvram.data(), i); }

void SetEntryStart(Bytes& nvram, uint32_t i, uint32_t start) {
    StoreBE32(nvram.data() + DirEntryOffset(i) + DIR_CODE_START, start);
}

// One field changed; false when the field means nothing on this part.
using Mutation = std::function<bool(const Part&, Bytes&)>;

struct Hostile {
    const char* name;
    Mutation change;
};

std::vector<Hostile> HostileFields() {
    constexpr uint32_t kManagementEntry = 2;  // AdapterSpec: PXE, CLP, IPMI
    return {
        {"boot code length past the end",
         [](const Part& p, Bytes& n) { return StoreBE32(n.data() + BS_BC_LENGTH, p.size / 4), true; }},
        {"boot code ending where the NVRAM ends",
         [](const Part& p, Bytes& n) {
             const uint32_t start = p.page_addressed ? FlashPhysicalToLogicalAddress(LoadBE32(n.data() + BS_BC_OFFSET))
                                                     : LoadBE32(n.data() + BS_BC_OFFSET);
             return StoreBE32(n.data() + BS_BC_LENGTH, (p.size - start) / 4), true;
         }},
        {"boot code offset beyond the NVRAM",
         [](const Part&, Bytes& n) { return StoreBE32(n.data() + BS_BC_OFFSET, 0x7FFFFF00), true; }},
        {"boot code offset not a multiple of 4",
         [](const Part&, Bytes& n) {
             return StoreBE32(n.data() + BS_BC_OFFSET, LoadBE32(n.data() + BS_BC_OFFSET) + 2), true;
         }},
        {"directory entry starting outside", [](const Part&, Bytes& n) { return SetEntryStart(n, 0, 0x7FFFFF00), true; }},
        {"directory entry starting off a word",
         [](const Part&, Bytes& n) { return SetEntryStart(n, 0, EntryStart(n, 0) + 2), true; }},
        {"management text pointer off a word",
         [](const Part&, Bytes& n) {
             return StoreBE32(n.data() + EntryStart(n, kManagementEntry) + MGMT_VERSION_POINTER, 18), true;
         }},
        {"management text pointer outside",
         [](const Part& p, Bytes& n) {
             const uint32_t image = EntryStart(n, kManagementEntry);
             if (uint64_t{image} + 0xFFF0 < p.size) return false;
             return StoreBE32(n.data() + image + MGMT_VERSION_POINTER, 0xFFF0), true;
         }},
        {"stated size 0",
         [](const Part& p, Bytes& n) { return StoreLE16(n.data() + MFG_NVRAM_SIZE_KB, 0), p.size_in_nvram; }},
        {"stated size 64 KiB",
         [](const Part& p, Bytes& n) { return StoreLE16(n.data() + MFG_NVRAM_SIZE_KB, 64), p.size_in_nvram; }},
        {"stated size 1 MiB",
         [](const Part& p, Bytes& n) { return StoreLE16(n.data() + MFG_NVRAM_SIZE_KB, 1024), p.size_in_nvram; }},
        {"bootstrap magic at the 16 KiB probe offset",
         [](const Part& p, Bytes& n) { return StoreBE32(n.data() + 16 * 1024, NVRAM_MAGIC), p.eeprom; }},
    };
}

class ReadBack : public FlasherSandbox {
protected:
    void AddPart(const Part& part, const fixture::NvramSpec& spec) { AddAdapter(spec, part.conf); }
    void SetNvram(const Bytes& content) { fixture::WriteBinaryFile(NvramPath(), content); }
    e2e::RunResult NvramTool(const std::vector<std::string>& args) {
        return RunProgram(e2e::BinDir() + "/telvar-nvram", args);
    }
};

TEST_F(ReadBack, HostileImagesAreRefusedByTheFlasherAndInspectAndABackupGoesBackOverThem) {
    const std::string backup = std::string(kBackupDir) + "b";
    int judged = 0;
    for (const Part& part : Parts()) {
        const fixture::NvramSpec spec = SpecFor(part);
        const Bytes good = fixture::BuildNvram(spec);
        const std::string good_path = PutImage("good.bin", good);
        for (const Hostile& field : HostileFields()) {
            Bytes hostile = good;
            if (!field.change(part, hostile)) continue;
            BootstrapUpdateCrcs(hostile.data());
            SCOPED_TRACE(std::string(part.name) + ": " + field.name);
            judged++;
            const std::string image = PutImage("hostile.bin", hostile);

            AddPart(part, spec);
            for (const std::vector<std::string>& args :
                 {std::vector<std::string>{kMac, "upgrade", "-F", "-bc", image, backup},
                  std::vector<std::string>{kMac, "restorenvram", image}}) {
                EXPECT_TRUE(FailedWithOneLine(Dravel(args), kWouldNotReadBack, "would not read back"))
                    << args[1];
                EXPECT_EQ(good, Nvram()) << args[1];
                EXPECT_FALSE(Exists(backup)) << "refused before anything was saved";
            }
            // inspect gives the same verdict.
            const e2e::RunResult inspected = NvramTool({"inspect", image, "--json"});
            EXPECT_EQ(1, inspected.exit_code) << inspected.err;
            EXPECT_NE(inspected.out.find("\"reads_back\": false"), std::string::npos) << inspected.out;

            // Whatever the image would have left, the good backup goes back.
            SetNvram(hostile);
            const e2e::RunResult restored = Dravel({kMac, "restorenvram", good_path});
            EXPECT_EQ(kOk, restored.exit_code) << restored.err;
            EXPECT_EQ(good, Nvram());
        }
        // The good image itself passes inspect, and goes back onto an erased part.
        const e2e::RunResult inspected = NvramTool({"inspect", good_path, "--json"});
        EXPECT_EQ(0, inspected.exit_code) << part.name << inspected.out << inspected.err;
        EXPECT_NE(inspected.out.find("\"reads_back\": true"), std::string::npos) << part.name;
        SetNvram(Bytes(part.size, 0xFF));
        const e2e::RunResult restored = Dravel({kMac, "restorenvram", good_path});
        EXPECT_EQ(kOk, restored.exit_code) << part.name << restored.err;
        EXPECT_EQ(good, Nvram()) << part.name;
    }
    EXPECT_EQ(26, judged) << "every field on every part it applies to";
}

// The paths that change only the directory or a configuration word check
// the whole NVRAM they leave too: an entry they do not touch that the reader
// cannot follow makes them refuse.
TEST_F(ReadBack, DirectoryAndConfigurationChangesRefuseAnNvramThatWouldNotReadBack) {
    const Part part = Parts()[0];
    const fixture::NvramSpec spec = SpecFor(part);
    Bytes nvram = fixture::BuildNvram(spec);
    SetEntryStart(nvram, 1, EntryStart(nvram, 1) + 2);  // the CLP image
    BootstrapUpdateCrcs(nvram.data());
    AddPart(part, spec);
    SetNvram(nvram);

    const std::string pxe = PutImage("pxe.bin", fixture::PxeFile({12, 5, 1}));
    const std::string ipmi = PutImage("ipmi.bin", fixture::ManagementFile("ASFIPMI 6.10"));
    // Families 3 to 5 find the version text through the text segment's third word.
    Bytes text(64, 0);
    StoreBE32(text.data() + VERSION_HEADER_TEXT_PTR, 0x10000 + 16);
    const std::string version = "SEG v1.0";
    std::copy(version.begin(), version.end(), text.begin() + 16);
    const std::string segmented = PutImage("seg.bin", fixture::SegmentedImageFile(0x10000, {{0x10000, text}}));
    EXPECT_TRUE(FailedWithOneLine(Dravel({kMac, "upgrade", "-mba", pxe, std::string(kBackupDir) + "b"}),
                                  kWouldNotReadBack, "directory entry 1 starts at"));
    EXPECT_EQ(nvram, Nvram());
    EXPECT_TRUE(FailedWithOneLine(Dravel({"-nseg", kMac, "seprg", "-a", ipmi}), kWouldNotReadBack,
                                  "directory entry 1 starts at"));
    EXPECT_EQ(nvram, Nvram());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kMac, "program", "0", segmented}, {kMac, "set-config", "1", "0x1"}}) {
        const e2e::RunResult result = NvramTool(args);
        EXPECT_EQ(kToolRefused, result.exit_code) << args[1] << result.out << result.err;
        EXPECT_NE(result.out.find("Refused: the NVRAM would not read back: directory entry 1"), std::string::npos)
            << result.out;
        EXPECT_EQ(nvram, Nvram()) << args[1];
    }
}

}  // namespace
}  // namespace telvar::test::images

namespace telvar::test::images {
namespace {

using namespace flasher;

// A PXE image that fits no gap of a fragmented 8 KiB EEPROM makes the
// flasher move the other images down first. Whichever write fails, the
// moves and what was written are put back, and the line says so.
TEST_F(ReadBack, AWriteThatFailsAfterImagesWereMovedPutsThemBack) {
    fixture::NvramSpec spec = AdapterSpec();
    spec.size = 8 * 1024;
    spec.entries[0].offset = 0x400;
    spec.entries[1].offset = 0x1000;
    spec.entries[2].offset = 0x1800;
    const Part eeprom = Parts()[2];
    const std::string pxe = PutImage("pxe.bin", fixture::PxeFile({12, 5, 1}, fixture::DEFAULT_ROM_POINTER, 0x1400));
    int failures = 0;
    for (int failing = 1; failing <= 8; failing++) {
        SCOPED_TRACE("write " + std::to_string(failing) + " fails");
        AddPart(eeprom, spec);
        SetNvram(fixture::AliasedEeprom(fixture::BuildNvram(spec)));
        const Bytes before = Nvram();
        SetEnv("MIVO_SIM_FAIL", "MivoWriteFirmware@" + std::to_string(failing) + "=5");
        const e2e::RunResult result = Dravel({kMac, "upgrade", "-mba", pxe, std::string(kBackupDir) + "b"});
        SetEnv("MIVO_SIM_FAIL", "");
        if (result.exit_code == kOk) break;  // past the last write
        failures++;
        EXPECT_TRUE(FailedWithOneLine(result, kWriteFailed, "the NVRAM was put back as it was"));
        EXPECT_EQ(before, Nvram());
    }
    EXPECT_GE(failures, 3) << "the moves and the image's own writes";
}

}  // namespace
}  // namespace telvar::test::images
