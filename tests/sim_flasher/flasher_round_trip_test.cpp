// Each flasher operation through the real dravel, then the utility's report
// on the same simulated machine; restore, repeated images, downgrades, a
// jumper-protected part, a write failure part-way and a signal mid-write.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/sim_flasher/flasher_test_support.h"

namespace telvar::test::flasher {
namespace {

using fixture::NvramSpec;
using fixture::RomEntry;
using fixture::RomKind;

// Report lines, as `telvarnicfwupg -c` prints them.
std::string Line(const std::string& image, const std::string& version) {
    std::string padded = std::string(10 - image.size(), ' ') + image;
    return padded + "      " + version + "\n";
}

NvramSpec PxeAdapter() {
    NvramSpec spec = AdapterSpec();
    spec.entries = {RomEntry(RomKind::Pxe, {12, 3, 7}), fixture::ManagementEntry(fixture::IpmiText("6.05"))};
    return spec;
}

NvramSpec OnlyRomAdapter(RomKind kind, fixture::RomVersion version) {
    NvramSpec spec = AdapterSpec();
    spec.entries = {RomEntry(kind, version)};
    return spec;
}

// The boot code file of a newer release: its own MAC address (the adapter
// keeps its own), boot code 3.2 and PXE 12.4.0.
Bytes NewBootCodeImage() {
    NvramSpec spec = PxeAdapter();
    spec.mac = {0x02, 0, 0, 0, 0, 0x77};
    spec.bc_minor = 2;
    spec.entries[0] = RomEntry(RomKind::Pxe, {12, 4, 0});
    return fixture::BuildNvram(spec);
}

class FlasherRoundTrip : public FlasherSandbox {};

struct Operation {
    const char* name;
    NvramSpec adapter;
    std::string file;
    Bytes content;
    // dravel's arguments for the image's path and the backup path ("" for seprg).
    std::vector<std::string> (*args)(const std::string& image, const std::string& backup);
    std::string versions_after;  // the report's version lines afterwards
};

std::vector<std::string> UpgradeArgs(const char* component, const std::string& image, const std::string& backup,
                                     const char* mac = kMac) {
    return {mac, "upgrade", component, image, backup};
}

std::vector<Operation> Operations() {
    return {
        {"boot code", PxeAdapter(), "bc.bin", NewBootCodeImage(),
         [](const std::string& i, const std::string& b) { return UpgradeArgs("-bc", i, b); },
         Line("BC", "3.2") + Line("PXE", "12.4.0") + Line("IPMI", "6.5") + Line("UMP", "5.1") + "\n"},
        {"PXE", PxeAdapter(), "pxe.bin", fixture::PxeFile({12, 5, 1}),
         [](const std::string& i, const std::string& b) { return UpgradeArgs("-mba", i, b); },
         Line("BC", "3.1") + Line("PXE", "12.5.1") + Line("IPMI", "6.5") + Line("UMP", "5.1") + "\n"},
        {"CLP", OnlyRomAdapter(RomKind::Clp, {1, 2, 3}), "clp.bin", fixture::RomImage(RomKind::Clp, {1, 3, 0}),
         [](const std::string& i, const std::string& b) { return UpgradeArgs("-mba", i, b); },
         Line("BC", "3.1") + Line("CLP", "1.3.0") + Line("UMP", "5.1") + "\n"},
        {"iSCSI", OnlyRomAdapter(RomKind::Iscsi, {2, 3, 4}), "iscsi.bin",
         fixture::RomImage(RomKind::Iscsi, {2, 4, 0}),
         [](const std::string& i, const std::string& b) { return UpgradeArgs("-mba", i, b); },
         Line("BC", "3.1") + Line("iSCSI", "2.4.0") + Line("UMP", "5.1") + "\n"},
        {"UMP, MAC in lower case", PxeAdapter(), "ump.bin", fixture::UmpFile("UMP 5.03"),
         [](const std::string& i, const std::string& b) { return UpgradeArgs("-ump", i, b, "001b2c3d4e01"); },
         Line("BC", "3.1") + Line("PXE", "12.3.7") + Line("IPMI", "6.5") + Line("UMP", "5.3") + "\n"},
        {"IPMI", PxeAdapter(), "ipmi.bin", fixture::ManagementFile(fixture::IpmiText("6.10")),
         [](const std::string& i, const std::string&) {
             return std::vector<std::string>{"-nseg", kMac, "seprg", "-a", i};
         },
         Line("BC", "3.1") + Line("PXE", "12.3.7") + Line("IPMI", "6.10") + Line("UMP", "5.1") + "\n"},
    };
}

TEST_F(FlasherRoundTrip, EachOperationShowsInTheReportAndUpgradesLeaveTheBackup) {
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.name);
        AddAdapter(op.adapter);
        const Bytes before = Nvram();
        const std::string backup = std::string(kBackupDir) + op.file + ".saved";
        const std::string image = PutImage(op.file, op.content);
        const bool seprg = op.args(image, backup)[0] == "-nseg";

        const e2e::RunResult result = Dravel(op.args(image, backup));
        EXPECT_EQ(kOk, result.exit_code) << ::testing::PrintToString(result);
        EXPECT_EQ("", result.err);
        if (seprg) {
            EXPECT_EQ(0u, result.out.rfind("Programming ASFIPMI 6.10 from " + image + " into adapter " + kMac + "\n", 0))
                << result.out;
        } else {
            EXPECT_EQ("", result.out) << "upgrades print nothing on success";
        }
        EXPECT_EQ(op.versions_after, ReportVersions());
        if (!seprg) {
            EXPECT_EQ(before, SandboxFile(backup));
            struct stat info;
            ASSERT_EQ(0, stat(HostPath(backup).c_str(), &info));
            EXPECT_EQ(0600u, info.st_mode & 0777);
        }
    }
}

TEST_F(FlasherRoundTrip, BootCodeKeepsTheAdaptersMacAddress) {
    AddAdapter(PxeAdapter());
    const Bytes image = NewBootCodeImage();
    const std::string backup = std::string(kBackupDir) + "bc.saved";
    ASSERT_EQ(kOk, Dravel(UpgradeArgs("-bc", PutImage("bc.bin", image), backup)).exit_code);
    const Bytes after = Nvram();
    const Bytes own = fixture::BuildNvram(PxeAdapter());
    EXPECT_TRUE(std::equal(own.begin() + MFG_MAC, own.begin() + MFG_MAC + MAC_BYTES, after.begin() + MFG_MAC));
    // Everything else as the image has it, with the manufacturing CRC made anew.
    Bytes expected = image;
    std::copy(own.begin() + MFG_MAC, own.begin() + MFG_MAC + MAC_BYTES, expected.begin() + MFG_MAC);
    BootstrapUpdateCrcs(expected.data());
    EXPECT_EQ(expected, after);
}

TEST_F(FlasherRoundTrip, OptionRomReplacesTheImageOfItsKindOnly) {
    NvramSpec spec = AdapterSpec();  // PXE in entry 0, CLP in entry 1
    AddAdapter(spec);
    const Bytes before = Nvram();
    const Bytes clp = fixture::RomImage(RomKind::Clp, {1, 3, 0});
    ASSERT_EQ(kOk, Dravel(UpgradeArgs("-mba", PutImage("clp.bin", clp), std::string(kBackupDir) + "b")).exit_code);
    const Bytes after = Nvram();
    // Entry 0 and its PXE image are untouched; entry 1 names the new image.
    const uint32_t pxe_start = DirCodeStart(before.data(), 0);
    const uint32_t pxe_length = CodeLenWords(DirCodeLen(before.data(), 0)) * 4;
    EXPECT_TRUE(std::equal(before.begin() + DirEntryOffset(0), before.begin() + DirEntryOffset(1),
                           after.begin() + DirEntryOffset(0)));
    EXPECT_TRUE(std::equal(before.begin() + pxe_start, before.begin() + pxe_start + pxe_length,
                           after.begin() + pxe_start));
    const uint32_t clp_start = DirCodeStart(after.data(), 1);
    EXPECT_EQ(clp.size(), CodeLenWords(DirCodeLen(after.data(), 1)) * 4u);
    EXPECT_EQ(IMAGE_TYPE_PXE, CodeLenType(DirCodeLen(after.data(), 1)));
    EXPECT_TRUE(std::equal(clp.begin(), clp.end(), after.begin() + clp_start));
    EXPECT_NE(std::string::npos, ReportVersions().find(Line("CLP", "1.3.0")));
}

// Where an option-ROM image goes: over the image it replaces, into a free
// entry, or nowhere when there is no entry or no room.
TEST_F(FlasherRoundTrip, OptionRomPlacement) {
    NvramSpec old_format = PxeAdapter();
    old_format.bc_major = 2;
    old_format.bc_minor = 5;
    NvramSpec no_rom = PxeAdapter();
    no_rom.entries = {fixture::ManagementEntry(fixture::IpmiText("6.05"))};
    NvramSpec full = PxeAdapter();
    full.entries = {RomEntry(RomKind::Clp, {1, 2, 3})};
    for (int i = 0; i < 7; i++) full.entries.push_back(fixture::RawEntry(IMAGE_TYPE_USER_BLOCK, Bytes(16, 0x11)));
    NvramSpec crowded = PxeAdapter();
    crowded.entries.push_back(fixture::RawEntry(IMAGE_TYPE_USER_BLOCK, Bytes(120 * 1024, 0x22)));
    struct Case {
        const char* name;
        NvramSpec adapter;
        Bytes image;
        int status;
        const char* says;              // the failure line, or the report line afterwards
        bool backup_written;
    };
    const Case cases[] = {
        {"old format: the signed image", old_format, fixture::PxeFile({12, 5, 1}), kOk, "PXE      12.5.1", true},
        {"no option ROM yet: a free entry", no_rom, fixture::PxeFile({12, 5, 1}), kOk, "PXE      12.5.1", true},
        {"no entry of its kind and none free", full, fixture::PxeFile({12, 5, 1}), kTooLarge, "no free entry",
         false},
        {"larger than the image area", PxeAdapter(), fixture::PxeFile({12, 5, 1}, 0x40, 128 * 1024), kTooLarge,
         "more than the NVRAM's image area", false},
        {"larger than the room left", crowded, fixture::PxeFile({12, 5, 1}, 0x40, 8 * 1024), kTooLarge,
         "no room for 8192 more bytes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddAdapter(c.adapter);
        const Bytes before = Nvram();
        const std::string backup = std::string(kBackupDir) + c.name;
        const e2e::RunResult result = Dravel(UpgradeArgs("-mba", PutImage("pxe.bin", c.image), backup));
        if (c.status == kOk) {
            EXPECT_EQ(kOk, result.exit_code) << ::testing::PrintToString(result);
            EXPECT_NE(std::string::npos, ReportVersions().find(c.says));
        } else {
            EXPECT_TRUE(FailedWithOneLine(result, c.status, c.says));
            EXPECT_EQ(before, Nvram());
        }
        EXPECT_EQ(c.backup_written, Exists(backup));
    }
}

TEST_F(FlasherRoundTrip, RestoreByTheSecondMacGivesTheBackupBackByteForByte) {
    AddAdapter(PxeAdapter(), {{"mac_alt", "001B2C3D4EAA"}});
    const Bytes original = Nvram();
    const std::string before_report = ReportVersions();
    const std::string backup = std::string(kBackupDir) + "001B2C3D4E01.bc3.1.bin";
    ASSERT_EQ(kOk, Dravel(UpgradeArgs("-bc", PutImage("bc.bin", NewBootCodeImage()), backup)).exit_code);
    ASSERT_NE(original, Nvram());

    const e2e::RunResult restore = Dravel({"001b2c3d4eaa", "restorenvram", backup});
    EXPECT_EQ(kOk, restore.exit_code) << ::testing::PrintToString(restore);
    EXPECT_EQ("", restore.out + restore.err);
    EXPECT_EQ(original, Nvram());
    EXPECT_EQ(original, SandboxFile(backup));
    EXPECT_EQ(before_report, ReportVersions());
}

TEST_F(FlasherRoundTrip, TheSameImageTwiceWritesNoWord) {
    struct Repeat {
        const char* name;
        std::vector<std::string> args;
        const char* write_function;
    };
    AddAdapter(PxeAdapter());
    const std::string pxe = PutImage("pxe.bin", fixture::PxeFile({12, 5, 1}));
    const std::string bc = PutImage("bc.bin", NewBootCodeImage());
    const std::string ump = PutImage("ump.bin", fixture::UmpFile("UMP 5.03"));
    const std::string ipmi = PutImage("ipmi.bin", fixture::ManagementFile(fixture::IpmiText("6.10")));
    const std::string backup = std::string(kBackupDir) + "b";
    const Repeat repeats[] = {
        {"boot code", UpgradeArgs("-bc", bc, backup), "MivoWriteFirmware"},
        {"PXE", UpgradeArgs("-mba", pxe, backup), "MivoWriteFirmware"},
        {"IPMI", {"-nseg", "-debug", kMac, "seprg", "-a", ipmi}, "MivoWriteFirmware"},
        {"UMP", UpgradeArgs("-ump", ump, backup), "MivoSimWriteUmpFirmware"},
        {"restore", {kMac, "restorenvram", backup}, "MivoWriteFirmware"},
    };
    for (const Repeat& r : repeats) {
        SCOPED_TRACE(r.name);
        StartCounting();
        ASSERT_EQ(kOk, Dravel(r.args).exit_code);
        const Bytes once = Nvram();
        EXPECT_GT(Counted()["MivoReadFirmware"].second, 0u);

        StartCounting();
        const e2e::RunResult again = Dravel(r.args);
        EXPECT_EQ(kOk, again.exit_code) << ::testing::PrintToString(again);
        if (r.args[0] == "-nseg") {
            EXPECT_NE(std::string::npos, again.out.find("nothing written")) << again.out;
        }
        const auto counted = Counted();
        EXPECT_EQ(0u, counted.count(r.write_function)) << "words written: " << counted.at(r.write_function).second;
        EXPECT_EQ(once, Nvram());
    }
}

TEST_F(FlasherRoundTrip, AnOlderImageIsRefusedWithoutForceAndProgrammedWithIt) {
    struct Downgrade {
        const char* name;
        const char* component;
        std::string file;
        Bytes content;
        std::string line_after;
    };
    NvramSpec older_bc = PxeAdapter();
    older_bc.bc_minor = 0;
    const Downgrade cases[] = {
        {"boot code", "-bc", "bc.bin", fixture::BuildNvram(older_bc), Line("BC", "3.0")},
        {"PXE", "-mba", "pxe.bin", fixture::PxeFile({12, 3, 6}), Line("PXE", "12.3.6")},
        {"UMP", "-ump", "ump.bin", fixture::UmpFile("UMP 5.00"), Line("UMP", "5.0")},
    };
    for (const Downgrade& c : cases) {
        SCOPED_TRACE(c.name);
        AddAdapter(PxeAdapter());
        const Bytes before = Nvram();
        const std::string image = PutImage(c.file, c.content);
        const std::string backup = std::string(kBackupDir) + c.file + ".saved";

        EXPECT_TRUE(FailedWithOneLine(Dravel(UpgradeArgs(c.component, image, backup)), kDowngrade,
                                      "older than the installed"));
        EXPECT_EQ(before, Nvram());
        EXPECT_FALSE(Exists(backup)) << "nothing is saved for a refused image";
        EXPECT_EQ(std::string::npos, ReportVersions().find(c.line_after));

        const e2e::RunResult forced = Dravel({kMac, "upgrade", "-F", c.component, image, backup});
        EXPECT_EQ(kOk, forced.exit_code) << ::testing::PrintToString(forced);
        EXPECT_NE(std::string::npos, ReportVersions().find(c.line_after));
        EXPECT_EQ(before, SandboxFile(backup));
    }
}

TEST_F(FlasherRoundTrip, AJumperProtectedPartFailsTheReadBack) {
    AddAdapter(PxeAdapter(), {{"write_protect", "1"}});
    const Bytes before = Nvram();
    const std::string backup = std::string(kBackupDir) + "b";
    struct Case {
        const char* component;
        std::string image;
    };
    const Case cases[] = {
        {"-bc", PutImage("bc.bin", NewBootCodeImage())},
        {"-mba", PutImage("pxe.bin", fixture::PxeFile({12, 5, 1}))},
        {"-ump", PutImage("ump.bin", fixture::UmpFile("UMP 5.03"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.component);
        EXPECT_TRUE(FailedWithOneLine(Dravel(UpgradeArgs(c.component, c.image, backup)), kVerifyFailed,
                                      "write-protected"));
        EXPECT_EQ(before, Nvram());
        EXPECT_EQ(before, SandboxFile(backup));
    }
    EXPECT_EQ(Line("BC", "3.1") + Line("PXE", "12.3.7") + Line("IPMI", "6.5") + Line("UMP", "5.1") + "\n",
              ReportVersions());
}

// A boot code image that differs from the adapter's in many words far apart,
// so that it takes many write calls.
Bytes LargeBootCodeImage() {
    NvramSpec spec = PxeAdapter();
    spec.bc_minor = 2;
    spec.boot.length = 32 * 1024;
    Bytes body(spec.boot.length);
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 13 + 5);
    spec.boot.body = body;
    return fixture::BuildNvram(spec);
}

TEST_F(FlasherRoundTrip, AWriteFailurePartWayKeepsTheBackupThatRestoresTheOriginal) {
    const NvramSpec spec = PxeAdapter();
    // The third write fails, and so do the writes that would put the first
    // two back (a single failure is undone: the fault sweep covers it).
    AddAdapter(spec, {{"fail.MivoWriteFirmware@3", "5"},
                      {"fail.MivoWriteFirmware@4", "5"},
                      {"fail.MivoWriteFirmware@5", "5"},
                      {"fail.MivoWriteFirmware@6", "5"}});
    const Bytes original = Nvram();
    const std::string backup = std::string(kBackupDir) + "b";
    const Bytes image = LargeBootCodeImage();

    EXPECT_TRUE(FailedWithOneLine(Dravel(UpgradeArgs("-bc", PutImage("bc.bin", image), backup)), kWriteFailed,
                                  "saved in " + backup));
    EXPECT_EQ(original, SandboxFile(backup));
    const Bytes damaged = Nvram();
    EXPECT_NE(original, damaged) << "two writes went through";
    EXPECT_NE(image, damaged);
    // The header is written last: the bootstrap area is still the old one.
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + BOOTSTRAP_SIZE, damaged.begin()));

    AddAdapter(spec);  // the same part without the fault
    fixture::WriteBinaryFile(NvramPath(), damaged);
    const e2e::RunResult restore = Dravel({kMac, "restorenvram", backup});
    EXPECT_EQ(kOk, restore.exit_code) << ::testing::PrintToString(restore);
    EXPECT_EQ(original, Nvram());
}

// An NVRAM whose bootstrap area was left invalid still takes its backup back;
// an upgrade refuses to start on it.
TEST_F(FlasherRoundTrip, RestoreRepairsAnNvramWithAnInvalidBootstrapArea) {
    AddAdapter(PxeAdapter());
    const Bytes original = Nvram();
    const std::string backup = std::string(kBackupDir) + "saved.bin";
    WriteFile(backup, Text(original), 0600);
    Bytes damaged = original;
    damaged[BS_CRC] ^= 0xFF;
    damaged[MFG_BC_MINOR] ^= 0xFF;
    fixture::WriteBinaryFile(NvramPath(), damaged);

    EXPECT_TRUE(FailedWithOneLine(Dravel(UpgradeArgs("-bc", PutImage("bc.bin", NewBootCodeImage()), backup + "2")),
                                  kReadFailed, "bootstrap area is not valid"));
    EXPECT_EQ(damaged, Nvram());
    const e2e::RunResult restore = Dravel({kMac, "restorenvram", backup});
    EXPECT_EQ(kOk, restore.exit_code) << ::testing::PrintToString(restore);
    EXPECT_EQ(original, Nvram());
}

// dravel run straight on the host, to be signalled while it writes.
pid_t StartDravel(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    support::Program dravel;
    dravel.argv = {e2e::BinDir() + "/dravel"};
    dravel.argv.insert(dravel.argv.end(), args.begin(), args.end());
    dravel.env = env;
    return support::StartProgram(dravel);
}

TEST_F(FlasherRoundTrip, ATermSignalDuringTheWriteTakesEffectOnceTheWholeImageIsWritten) {
    AddAdapter(PxeAdapter());
    const Bytes original = Nvram();
    const std::string image_path = HostPath(PutImage("bc.bin", LargeBootCodeImage()));
    const std::string backup = HostPath(std::string(kBackupDir) + "b");
    // Each write call waits a while, so the signal lands between two of them.
    const std::vector<std::string> env = {"MIVO_SIM_DIR=" + SimDir(), "MIVO_SIM_WRITE_DELAY_US=100000"};
    const pid_t pid = StartDravel({kMac, "upgrade", "-bc", image_path, backup}, env);
    ASSERT_GT(pid, 0);

    // Wait for the first write to show, then ask the flasher to stop.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Nvram() == original && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(original, Nvram()) << "dravel never started writing";
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    Bytes expected = LargeBootCodeImage();
    std::copy(original.begin() + MFG_MAC, original.begin() + MFG_MAC + MAC_BYTES, expected.begin() + MFG_MAC);
    BootstrapUpdateCrcs(expected.data());
    EXPECT_EQ(expected, Nvram()) << "the whole new image, not a mix";
    EXPECT_EQ(original, fixture::ReadBinaryFile(backup));
}

}  // namespace
}  // namespace telvar::test::flasher
