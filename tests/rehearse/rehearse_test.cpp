// scripts/rehearse: a silent upgrade rehearsed on a machine built from saved
// NVRAM images, against a small firmware repository with a newer boot code
// and PXE image. The table's rows, the exit code, the JSON document, and the
// images left as they were; folders and files with blanks in their names.
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"
#include "sim/tool/nvram_builder.h"
#include "sim/tool/sim_machine.h"
#include "tests/tools_nvram/json_reader.h"
#include "tests/rehearse/host_run.h"

namespace telvar::test::rehearse {
namespace {

using fixture::Bytes;
using fixture::NvramSpec;
using rehearse::RunHost;
using rehearse::TempDir;
using e2e::RunResult;
using nvramlib_tool::Json;
using Row = std::vector<std::string>;

constexpr int kSetupFailed = 125;

struct Identity {
    uint16_t vendor, device, subsys_vendor, subsys_device;
};
constexpr Identity kDualPort = {0x1A2B, 0x1660, 0x1A2B, 0x7051};  // boot code and PXE in the repository
constexpr Identity kQuadPort = {0x1A2B, 0x1680, 0x1A2B, 0x7060};  // UMP only in the repository
constexpr Identity kSmall = {0x1A2B, 0x1600, 0x1A2B, 0x7010};     // a boot code too large for it
constexpr Identity kManaged = {0x1A2B, 0x1690, 0x1A2B, 0x7080};   // a management file without "ASFIPMI"

NvramSpec Spec(Identity id, uint8_t last_mac_byte, uint8_t bc_minor) {
    NvramSpec spec;
    spec.mac = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, last_mac_byte};
    spec.vendor_id = id.vendor;
    spec.device_id = id.device;
    spec.subsys_vendor_id = id.subsys_vendor;
    spec.subsys_device_id = id.subsys_device;
    spec.bc_major = 3;
    spec.bc_minor = bc_minor;
    return spec;
}

NvramSpec WithPxe(NvramSpec spec, fixture::RomVersion pxe) {
    spec.entries = {fixture::RomEntry(fixture::RomKind::Pxe, pxe)};
    return spec;
}

struct SavedImage {
    const char* file;
    NvramSpec spec;
};

// Three adapters of one host and a note saved beside them.
std::vector<SavedImage> HostImages() {
    return {{"host a eth0.bin", WithPxe(Spec(kDualPort, 0x01, 1), {12, 3, 7})},
            {"host a eth1.bin", WithPxe(Spec(kDualPort, 0x02, 6), {12, 4, 0})},
            {"host a eth2.bin", Spec(kQuadPort, 0x03, 0)}};
}

// An EEPROM adapter whose boot code file does not fit its NVRAM.
std::vector<SavedImage> SmallImages() {
    NvramSpec spec = Spec(kSmall, 0x04, 0);
    spec.size = 65536;
    return {{"eeprom.bin", spec}};
}

// An adapter with management firmware, offered a newer management file
// whose text does not begin with "ASFIPMI".
std::vector<SavedImage> ManagedImages() {
    NvramSpec spec = Spec(kManaged, 0x05, 0);
    spec.entries = {fixture::ManagementEntry(fixture::IpmiText("6.05"))};
    return {{"managed.bin", spec}};
}

struct Scenario {
    const char* name;
    std::vector<SavedImage> (*images)();
    std::vector<std::string> flags;
    std::vector<Row> rows;  // the table; a RESULT other than "ok" is matched as a prefix
    int exit_code;
    const char* closing;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class RehearseBase : public ::testing::Test {
protected:
    void SetUp() override {
        images_ = dir_.Path() + "/saved nvrams";
        firmware_ = dir_.Path() + "/firmware repo";
        rehearse::MakeDir(images_);
        rehearse::MakeDir(firmware_);
        for (const char* sub : {"bootcode", "pxe", "ipmi", "ump", "clp"})
            rehearse::MakeDir(firmware_ + "/" + sub);
        NvramSpec bc = Spec(kDualPort, 0x99, 6);
        fixture::WriteBinaryFile(firmware_ + "/bootcode/dual-3.6.bin", fixture::BuildNvram(bc));
        // Newer, but the utility's listing splits its name: never offered.
        NvramSpec unlisted = Spec(kDualPort, 0x99, 7);
        fixture::WriteBinaryFile(firmware_ + "/bootcode/dual 3.7.bin", fixture::BuildNvram(unlisted));
        NvramSpec small_bc = Spec(kSmall, 0x99, 6);
        fixture::WriteBinaryFile(firmware_ + "/bootcode/small-3.6.bin", fixture::BuildNvram(small_bc));
        fixture::WriteBinaryFile(firmware_ + "/pxe/pxe-12.4.0.bin", fixture::PxeFile({12, 4, 0}));
        e2e::WriteHostFile(firmware_ + "/pxe/pxe.info", "1A2B-1660-1A2B-7051 pxe-12.4.0.bin\n");
        fixture::WriteBinaryFile(firmware_ + "/ipmi/mgmt-6.10.bin", fixture::ManagementFile("MGMT 6.10"));
        e2e::WriteHostFile(firmware_ + "/ipmi/ipmi.info", "1A2B-1690-1A2B-7080 mgmt-6.10.bin\n");
        fixture::WriteBinaryFile(firmware_ + "/ump/ump-1.5.bin", fixture::UmpFile("UMP 1.5"));
        e2e::WriteHostFile(firmware_ + "/ump/ump.info", "1a2b-1680-1a2b-7060 ump-1.5.bin\n");
    }

    void SaveImages(const std::vector<SavedImage>& images) {
        for (const SavedImage& image : images) {
            const Bytes bytes = fixture::BuildNvram(image.spec);
            fixture::WriteBinaryFile(images_ + "/" + image.file, bytes);
            saved_.push_back({image.file, bytes});
        }
        e2e::WriteHostFile(images_ + "/notes.txt", "saved from host a\n");
    }

    RunResult Rehearsal(const std::vector<std::string>& own, const std::vector<std::string>& flags) {
        std::vector<std::string> argv = {REHEARSE_SCRIPT, "--images", images_, "--firmware", firmware_,
                                         "--build", e2e::BuildDir()};
        argv.insert(argv.end(), own.begin(), own.end());
        if (!flags.empty()) {
            argv.push_back("--");
            argv.insert(argv.end(), flags.begin(), flags.end());
        }
        return RunHost(argv);
    }

    void ExpectImagesUnchanged() {
        for (const auto& image : saved_)
            EXPECT_TRUE(fixture::ReadBinaryFile(images_ + "/" + image.first) == image.second) << image.first;
    }

    TempDir dir_;
    std::string images_, firmware_;
    std::vector<std::pair<std::string, Bytes>> saved_;
};

class Rehearse : public RehearseBase, public ::testing::WithParamInterface<Scenario> {};

// The rows of the table: the lines after the header up to the first blank
// line, split at runs of two or more blanks.
std::vector<Row> TableRows(const std::string& out) {
    std::vector<Row> rows;
    const std::regex gap("  +");
    bool in_table = false;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.rfind("ADAPTER  ", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table) continue;
        if (line.empty()) break;
        rows.push_back(Row(std::sregex_token_iterator(line.begin(), line.end(), gap, -1),
                           std::sregex_token_iterator()));
    }
    return rows;
}

TEST_P(Rehearse, PrintsThePlanAndTheExitCode) {
    const Scenario& s = GetParam();
    SaveImages(s.images());
    const RunResult r = Rehearsal({}, s.flags);
    ASSERT_EQ(s.exit_code, r.exit_code) << ::testing::PrintToString(r);

    const std::vector<Row> rows = TableRows(r.out);
    ASSERT_EQ(s.rows.size(), rows.size()) << r.out;
    for (size_t i = 0; i < rows.size(); i++) {
        ASSERT_EQ(6u, rows[i].size()) << r.out;
        const Row& want = s.rows[i];
        EXPECT_EQ(Row(want.begin(), want.end() - 1), Row(rows[i].begin(), rows[i].end() - 1)) << r.out;
        if (want.back() == "ok" || want.back() == "nothing to do")
            EXPECT_EQ(want.back(), rows[i].back());
        else
            EXPECT_EQ(0u, rows[i].back().rfind(want.back(), 0)) << rows[i].back();
    }
    EXPECT_NE(std::string::npos, r.out.find("\nExit code of the run: " + std::to_string(s.exit_code) + s.closing +
                                            "\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nSkipped notes.txt: not a whole NVRAM image (unknown)\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nNote on firmware bootcode/dual 3.7.bin: never offered: the utility "
                                            "splits listed names at white space\n"))
        << r.out;
    ExpectImagesUnchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Rehearse,
    ::testing::Values(
        // The second adapter's boot code file is its own version: offered and
        // declined, it still makes every flasher run of the process a forced one.
        Scenario{"Silent",
                 HostImages,
                 {},
                 {{"001B2C3D4E01", "Boot Code (forced)", "3.1", "3.6", "bootcode/dual-3.6.bin", "ok"},
                  {"001B2C3D4E01", "PXE (forced)", "12.3.7", "12.4.0", "pxe/pxe-12.4.0.bin", "ok"},
                  {"001B2C3D4E02", "-", "-", "-", "-", "nothing to do"},
                  {"001B2C3D4E03", "UMP", "?", "?", "ump/ump-1.5.bin", "not rehearsed: UMP firmware lives outside the NVRAM"}},
                 0,
                 " (NIC firmware update complete.)"},
        // -F passed through: the same versions are flashed again, and every
        // boot code and PXE run carries the force switch.
        Scenario{"SilentForced",
                 HostImages,
                 {"-F"},
                 {{"001B2C3D4E01", "Boot Code (forced)", "3.1", "3.6", "bootcode/dual-3.6.bin", "ok"},
                  {"001B2C3D4E01", "PXE (forced)", "12.3.7", "12.4.0", "pxe/pxe-12.4.0.bin", "ok"},
                  {"001B2C3D4E02", "Boot Code (forced)", "3.6", "3.6", "bootcode/dual-3.6.bin", "ok"},
                  {"001B2C3D4E02", "PXE (forced)", "12.4.0", "12.4.0", "pxe/pxe-12.4.0.bin", "ok"},
                  {"001B2C3D4E03", "UMP", "?", "?", "ump/ump-1.5.bin", "not rehearsed: UMP firmware lives outside the NVRAM"}},
                 0,
                 " (NIC firmware update complete.)"},
        // The stand-in flasher refuses what the real one would: the run ends
        // with errors.
        Scenario{"FlashFails",
                 SmallImages,
                 {},
                 {{"001B2C3D4E04", "Boot Code", "3.0", "3.6", "bootcode/small-3.6.bin", "flasher status 6: dravel: "}},
                 3,
                 " (NIC firmware update completed with errors.)"},
        // A management file without an "ASFIPMI" text, which the stand-in
        // flasher refuses and whose version the scan would not read back, is
        // never offered: the utility checks the flasher's rule first.
        Scenario{"ManagementFileWithoutIpmiTextIsNotOffered",
                 ManagedImages,
                 {},
                 {{"001B2C3D4E05", "-", "-", "-", "-", "nothing to do"}},
                 2,
                 ""}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

class RehearseJson : public RehearseBase {};

TEST_F(RehearseJson, OneDocumentForTheFleet) {
    SaveImages(HostImages());
    const RunResult r = Rehearsal({"--json"}, {});
    ASSERT_EQ(0, r.exit_code) << ::testing::PrintToString(r);
    Json doc;
    std::string error;
    ASSERT_TRUE(nvramlib_tool::ParseJson(r.out, &doc, &error)) << error << "\n" << r.out;
    EXPECT_EQ("0", doc["exit_code"].text);
    EXPECT_EQ("NIC firmware update complete.", doc["closing_line"].text);
    ASSERT_EQ(3u, doc["adapters"].items.size());
    EXPECT_EQ("host a eth1.bin", doc["adapters"].items[1]["image"].text);
    EXPECT_EQ("001B2C3D4E02", doc["adapters"].items[1]["mac"].text);
    EXPECT_EQ("1A2B-1660-1A2B-7051", doc["adapters"].items[1]["pci_id"].text);
    ASSERT_EQ(2u, doc["plan"].items.size());
    const Json& pxe = doc["plan"].items[1];
    EXPECT_EQ("001B2C3D4E01", pxe["mac"].text);
    EXPECT_EQ("PXE", pxe["component"].text);
    EXPECT_EQ("12.3.7", pxe["installed"].text);
    EXPECT_EQ("12.4.0", pxe["image_version"].text);
    EXPECT_EQ("pxe/pxe-12.4.0.bin", pxe["image_file"].text);
    EXPECT_EQ(Json::Type::Bool, pxe["forced"].type);
    EXPECT_TRUE(pxe["forced"].boolean);
    EXPECT_EQ("0", pxe["flasher_status"].text);
    ASSERT_EQ(1u, doc["not_rehearsed"].items.size());
    EXPECT_EQ("001B2C3D4E03", doc["not_rehearsed"].items[0]["mac"].text);
    EXPECT_EQ("UMP", doc["not_rehearsed"].items[0]["component"].text);
    EXPECT_EQ("ump/ump-1.5.bin", doc["not_rehearsed"].items[0]["image_file"].text);
    ASSERT_EQ(1u, doc["skipped"].items.size());
    EXPECT_EQ("notes.txt", doc["skipped"].items[0]["file"].text);
    EXPECT_EQ("not a whole NVRAM image (unknown)", doc["skipped"].items[0]["reason"].text);
    ExpectImagesUnchanged();
}

TEST_F(RehearseJson, NoRehearsalWithoutAnImage) {
    e2e::WriteHostFile(images_ + "/notes.txt", "nothing saved\n");
    const RunResult r = Rehearsal({}, {});
    EXPECT_EQ(kSetupFailed, r.exit_code) << ::testing::PrintToString(r);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.rfind("rehearse: mivo-sim from-images failed:\n", 0)) << r.err;

    const RunResult usage = RunHost({REHEARSE_SCRIPT, "--images", images_});
    EXPECT_EQ(kSetupFailed, usage.exit_code) << ::testing::PrintToString(usage);
    EXPECT_EQ("rehearse: the following arguments are required: --firmware\n", usage.err);
}

}  // namespace

}  // namespace telvar::test::rehearse
