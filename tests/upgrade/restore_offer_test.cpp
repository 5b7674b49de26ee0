// What -p offers, end to end: a backup the flasher would refuse is left out
// with its reason and never asked about; the backup the history names as
// taken before the last run that changed the adapter comes first, marked in
// its "Backup" line; and an adapter whose NVRAM no longer validates is
// known by the library's record, said to be damaged, and gets that backup
// back through the stand-in flasher.

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::upgrade {

using namespace e2e;

namespace {

constexpr char kHistoryFile[] = "/var/opt/telvar/nicfwupg.history";

std::vector<std::string> Questions(const std::string& out) {
    std::vector<std::string> questions;
    for (size_t at = out.find("Restore "); at != std::string::npos; at = out.find("Restore ", at + 1)) {
        const size_t end = out.find("):", at);
        if (end == std::string::npos) break;
        questions.push_back(out.substr(at, end + 2 - at));
    }
    return questions;
}

fixture::Bytes Built(const fixture::NvramSpec& spec) { return fixture::BuildNvram(spec); }

// History lines of an upgrade run that ran the flasher on `mac` with
// `backup`; without `ended`, its flasher run and the run have no end.
std::string UpgradeRunLines(const std::string& run, const std::string& time, const std::string& mac,
                            const std::string& backup, bool ended) {
    const std::string common = R"({"time":")" + time + R"(","run":")" + run + R"(",)";
    std::string lines = common + R"("event":"start","mode":"upgrade","command_line":"telvarnicfwupg -y"})" "\n" +
                        common + R"("event":"flash_start","mode":"upgrade","mac":")" + mac +
                        R"(","component":"boot_code","image":"/opt/telvar/nic_fw/bootcode/x.bin","backup":")" +
                        backup + R"("})" "\n";
    if (!ended) return lines;
    return lines + common + R"("event":"flash","mode":"upgrade","mac":")" + mac +
           R"(","component":"boot_code","installed":"3.16","image_version":"3.18","image":"/opt/telvar/nic_fw/bootcode/x.bin","sha256":"","backup":")" +
           backup + R"(","forced":false,"status":0})" "\n" + common +
           R"("event":"end","mode":"upgrade","exit_code":0})" "\n";
}

class RestoreOffers : public UpgradeSandbox {
protected:
    void SetUp() override {
        UpgradeSandbox::SetUp();
        if (access((BinDir() + "/dravel").c_str(), X_OK) != 0) GTEST_SKIP() << "the stand-in flasher is not built";
    }
    void PutBackup(const std::string& path, const fixture::Bytes& bytes) {
        WriteFile(path, std::string(bytes.begin(), bytes.end()), 0600);
        DateBackup(HostPath(path));
    }
};

// ---------------------------------------------------------------------------
// Backups the flasher must refuse are left out, each with its reason.

struct LeftOutCase {
    const char* name;
    Kind kind;
    std::function<fixture::Bytes(const SimAdapter&)> backup;
    const char* reason;  // what the left-out line says after "is left out: "
};

fixture::NvramSpec Older(const SimAdapter& a) {
    fixture::NvramSpec spec = a.spec;
    spec.bc_minor = static_cast<uint8_t>(spec.bc_minor - 1);
    return spec;
}

fixture::Bytes Resized(fixture::Bytes bytes, size_t size) {
    bytes.resize(size, 0xFF);
    return bytes;
}

const LeftOutCase kLeftOut[] = {
    {"Truncated", Kind::Ump, [](const SimAdapter& a) { return Resized(Built(Older(a)), 70000); },
     "it holds 70000 bytes, the adapter's NVRAM 131072"},
    {"AWordTooLong", Kind::Ump, [](const SimAdapter& a) { return Resized(Built(Older(a)), 131072 + 4); },
     "it holds 131076 bytes, the adapter's NVRAM 131072"},
    {"AWordTooShort", Kind::Ump, [](const SimAdapter& a) { return Resized(Built(Older(a)), 131072 - 4); },
     "it holds 131068 bytes, the adapter's NVRAM 131072"},
    {"NoWholeNumberOfWords", Kind::Ump, [](const SimAdapter& a) { return Resized(Built(Older(a)), 131072 + 1); },
     "it holds 131073 bytes, the adapter's NVRAM 131072"},
    {"WrongSizeForThePart", Kind::Ump,
     [](const SimAdapter& a) {
         fixture::NvramSpec spec = Older(a);
         spec.size = 65536;
         return Built(spec);
     },
     "it holds 65536 bytes, the adapter's NVRAM 131072"},
    {"BadHeaderCrc", Kind::Ump,
     [](const SimAdapter& a) {
         fixture::NvramSpec spec = Older(a);
         spec.bootstrap_crc = fixture::CrcMode::Corrupt;
         return Built(spec);
     },
     "the bootstrap area is not valid (bad bootstrap CRC)"},
    {"BadManufacturingCrc", Kind::Ump,
     [](const SimAdapter& a) {
         fixture::NvramSpec spec = Older(a);
         spec.mfg_crc = fixture::CrcMode::BigEndian;
         return Built(spec);
     },
     "the bootstrap area is not valid (bad manufacturing CRC)"},
    // The boot code version changed behind the check word's back: "Boot Code 3.18 to 9.12".
    {"UncheckedBootCodeByte", Kind::Ump,
     [](const SimAdapter& a) {
         fixture::Bytes bytes = Built(Older(a));
         bytes[MFG_BC_MAJOR] = 9;
         bytes[MFG_BC_MINOR] = 12;
         return bytes;
     },
     "the bootstrap area is not valid (bad manufacturing CRC)"},
    // On this buffered flash the field is a page address: page 1, byte 2.
    {"BootCodeOffsetOffAWord", Kind::Ump,
     [](const SimAdapter& a) {
         fixture::NvramSpec spec = Older(a);
         spec.boot.offset_field = IMAGE_AREA_START + 2;
         return Built(spec);
     },
     "the boot code offset 0x10A is not a multiple of 4"},
    {"BootCodePastTheEnd", Kind::Ump,
     [](const SimAdapter& a) {
         fixture::NvramSpec spec = Older(a);
         spec.boot.length_words_field = 0x10000;
         return Built(spec);
     },
     "the boot code at 0x200 of 262144 bytes runs past the NVRAM's 131072 bytes (with the 8 bytes read behind it)"},
    {"DirectoryEntryPastTheEnd", Kind::Ump,
     [](const SimAdapter& a) {
         fixture::NvramSpec spec = Older(a);
         fixture::DirEntrySpec entry = fixture::RomEntry(fixture::RomKind::Pxe, {12, 4, 7});
         entry.code_start = 131072 - 8;
         spec.entries = {entry};
         return Built(spec);
     },
     "directory entry 0, "},
    // A 16 KiB EEPROM read out over the 64 KiB the probe sees: the content
    // repeats, and the size would read as 16 KiB on this 64 KiB part.
    {"AliasedEepromCopy", Kind::Old,
     [](const SimAdapter& a) {
         fixture::NvramSpec spec = Older(a);
         spec.size = 16384;
         return fixture::AliasedEeprom(Built(spec));
     },
     "the NVRAM's size would read as 16384 bytes, not the part's 65536"},
};

class LeftOutBackups : public RestoreOffers, public ::testing::WithParamInterface<LeftOutCase> {};

TEST_P(LeftOutBackups, AreNamedWithTheirReasonAndNeverAskedAbout) {
    const LeftOutCase& c = GetParam();
    const SimAdapter a = MakeAdapter(c.kind);
    AddAdapter(a);
    // "bad" lists before "good".
    const std::string bad = kBackupDir + a.mac + ".bad.bin";
    const std::string good = kBackupDir + a.mac + ".good.bin";
    PutBackup(bad, c.backup(a));
    PutBackup(good, Built(Older(a)));

    const RunResult r = RunWithInput({"-p"}, "n\n");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    const std::string left_out = "Backup " + bad + " is left out: " + c.reason;
    EXPECT_NE(r.out.find(left_out), std::string::npos) << r.out;
    EXPECT_NE(ReadFile(kLogFile).find(left_out), std::string::npos);
    // Only the good backup is asked about, after the adapter's line.
    EXPECT_LT(r.out.find(FoundLine(a)), r.out.find(left_out));
    EXPECT_EQ(r.out.find(BackupLine(bad)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(BackupLine(good)), std::string::npos) << r.out;
    EXPECT_EQ(Questions(r.out).size(), 1u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, LeftOutBackups, ::testing::ValuesIn(kLeftOut),
                         [](const ::testing::TestParamInfo<LeftOutCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The order: the history's backup from before the last run that changed the
// adapter first, marked; the others in listing order.

TEST_F(RestoreOffers, TheBackupFromBeforeTheLastChangingRunComesFirst) {
    const SimAdapter a = MakeAdapter(Kind::Ump);
    AddAdapter(a);
    const std::string first_listed = kBackupDir + a.mac + ".bc3.16.p12.4.7.bin";
    const std::string pre_run = kBackupDir + a.mac + ".bc3.17.p12.4.7.bin";
    const std::string unknown = kBackupDir + a.mac + ".bc3.99.bin";
    fixture::NvramSpec spec = a.spec;
    for (const auto& [path, minor] : {std::pair{first_listed, 16}, {pre_run, 17}, {unknown, 15}}) {
        spec.bc_minor = static_cast<uint8_t>(minor);
        PutBackup(path, Built(spec));
    }
    // An older run took the first-listed backup; the last one, pre_run.
    WriteFile(kHistoryFile,
              UpgradeRunLines("20261210T100000Z-10", "2026-12-10T10:00:00Z", a.mac, first_listed, true) +
                  UpgradeRunLines("20261211T100000Z-11", "2026-12-11T10:00:00Z", a.mac, pre_run, true),
              0600);
    const std::string mark =
        ": the NVRAM from before run 20261211T100000Z-11 (2026-12-11T10:00:00Z), the last run that changed this "
        "adapter\n";
    const RunResult r = RunWithInput({"-p"}, "n\nn\nn\n");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const std::string marked = "Backup " + pre_run + ", saved 2026-01-02 03:04:05 UTC" + mark;
    const size_t at_marked = r.out.find(marked);
    ASSERT_NE(at_marked, std::string::npos) << r.out;
    EXPECT_LT(at_marked, r.out.find(BackupLine(first_listed))) << r.out;
    EXPECT_LT(r.out.find(BackupLine(first_listed)), r.out.find(BackupLine(unknown))) << r.out;
    EXPECT_EQ(r.out.find(mark), at_marked + marked.size() - mark.size()) << "marked once: " << r.out;
    EXPECT_EQ(Questions(r.out),
              (std::vector<std::string>{"Restore Boot Code 3.18 to 3.17 and PXE 12.4.7 to 12.4.7 -  y/n/q (n):",
                                        "Restore Boot Code 3.18 to 3.16 and PXE 12.4.7 to 12.4.7 -  y/n/q (n):",
                                        "Restore Boot Code 3.18 to 3.15 and PXE 12.4.7 to 12.4.7 -  y/n/q (n):"}));

    // After a restore, which saves no backup, none is marked: listing order.
    ASSERT_EQ(RunWithInput({"-p"}, "n\ny\n").exit_code, 0);
    const RunResult after = RunWithInput({"-p"}, "n\nn\nn\n");
    EXPECT_EQ(after.out.find(mark), std::string::npos) << after.out;
    EXPECT_LT(after.out.find(BackupLine(first_listed)), after.out.find(BackupLine(pre_run))) << after.out;
}

// ---------------------------------------------------------------------------
// An NVRAM that no longer validates: the restore is the way back.

struct DamageCase {
    const char* name;
    std::function<void(fixture::Bytes&)> damage;
    const char* reason;
};

const DamageCase kDamage[] = {
    // A torn write of the bootstrap area: the boot code version written,
    // the manufacturing block's check word not yet.
    {"TornBootstrapWrite",
     [](fixture::Bytes& b) {
         b[MFG_BC_MAJOR] = 3;
         b[MFG_BC_MINOR] = 20;
     },
     "the bootstrap area is not valid (bad manufacturing CRC)"},
    {"BadHeaderCrc", [](fixture::Bytes& b) { b[BS_CRC] ^= 0x01; },
     "the bootstrap area is not valid (bad bootstrap CRC)"},
    {"Erased", [](fixture::Bytes& b) { std::fill(b.begin(), b.begin() + BOOTSTRAP_SIZE, 0xFF); },
     "the bootstrap area is not valid (bad magic)"},
    // The directory is outside both check words: a torn write there leaves
    // a valid bootstrap area and an entry that leads past the end.
    {"DirectoryEntryPastTheEnd",
     [](fixture::Bytes& b) {
         StoreBE32(b.data() + DirEntryOffset(0) + DIR_CODE_START, 131072 - 8);
     },
     "directory entry 0, "},
};

class DamagedNvram : public RestoreOffers, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedNvram, GetsTheHistorysBackupBackThroughTheRestore) {
    const DamageCase& c = GetParam();
    const SimAdapter a = MakeAdapter(Kind::Ump);
    AddAdapter(a);
    const fixture::Bytes good = Nvram(a);
    const std::string pre_run = kBackupDir + a.mac + ".bc3.18.p12.4.7.bin";
    const std::string other = kBackupDir + a.mac + ".bc3.10.bin";
    PutBackup(pre_run, good);
    fixture::NvramSpec older = a.spec;
    older.bc_minor = 10;
    PutBackup(other, Built(older));
    fixture::Bytes damaged = good;
    c.damage(damaged);
    ASSERT_NE(damaged, good);
    WriteHostFile(SimDir() + "/" + a.name + "/" + fixture::NVRAM_FILE, std::string(damaged.begin(), damaged.end()));
    WriteFile(kHistoryFile, UpgradeRunLines("20261211T100000Z-11", "2026-12-11T10:00:00Z", a.mac, pre_run, false),
              0600);

    // The default answer takes the history's backup.
    const RunResult r = RunWithInput({"-p"}, "\n");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(Nvram(a), good);
    EXPECT_NE(r.out.find(FoundLine(a)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("*** WARNING *** - The NVRAM of this adapter is damaged: ") + c.reason),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Backup " + pre_run + ", saved 2026-01-02 03:04:05 UTC: the NVRAM from before run "
                         "20261211T100000Z-11 (2026-12-11T10:00:00Z), the last run that changed this adapter\n"
                         "The restore writes the backup over the damaged NVRAM; the backup holds Boot Code 3.18, "
                         "PXE 12.4.7.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Questions(r.out),
              std::vector<std::string>{"Restore the damaged NVRAM with Boot Code 3.18 -  y/n/q (y):"});
    EXPECT_NE(r.out.find("Restoring the damaged NVRAM with Boot Code 3.18\n"), std::string::npos) << r.out;
    // The console of this interactive run names the interrupted run and the way back.
    EXPECT_NE(r.out.find("was interrupted: the flasher run for boot_code on MAC " + a.mac), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("To finish it, run telvarnicfwupg -p and restore"), std::string::npos) << r.out;
    // The history's record of the restore says what it repaired.
    const std::string history = ReadFile(kHistoryFile);
    EXPECT_NE(history.find(std::string(R"("changes":"damaged nvram ()") + c.reason), std::string::npos) << history;
    // And the adapter reads again.
    const RunResult report = Run({"-c"});
    EXPECT_EQ(report.exit_code, 0);
    EXPECT_EQ(report.out.find("checksum"), std::string::npos) << report.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedNvram, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// Without a backup the history knows, each backup of the adapter is offered,
// none by default; declining them all leaves the adapter damaged and the run
// ends in error.
TEST_F(RestoreOffers, ADamagedNvramThatStaysDamagedIsAnError) {
    const SimAdapter a = MakeAdapter(Kind::Ump);
    AddAdapter(a);
    fixture::Bytes damaged = Nvram(a);
    damaged[MFG_BC_MINOR] ^= 0x01;
    WriteHostFile(SimDir() + "/" + a.name + "/" + fixture::NVRAM_FILE, std::string(damaged.begin(), damaged.end()));
    fixture::NvramSpec older = a.spec;
    older.bc_minor = 10;
    PutBackup(kBackupDir + a.mac + ".bc3.10.bin", Built(older));

    const RunResult r = RunWithInput({"-p"}, "\n");
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_EQ(Questions(r.out),
              std::vector<std::string>{"Restore the damaged NVRAM with Boot Code 3.10 -  y/n/q (n):"});
    EXPECT_NE(r.out.find("ERROR: The NVRAM of " + a.description + " MAC: " + a.mac +
                         " stays damaged: no backup of it was restored.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Nvram(a), damaged);

    // So with a backup directory that cannot be listed.
    RemoveTree(HostPath(kBackupDir));
    const RunResult unlisted = RunWithInput({"-p"}, "\n");
    EXPECT_EQ(unlisted.exit_code, 3) << unlisted.out;
    EXPECT_NE(unlisted.out.find(std::string("ERROR - unable to access ") + kBackupDir + " \nERROR: The NVRAM of " +
                                a.description + " MAC: " + a.mac + " stays damaged"),
              std::string::npos)
        << unlisted.out;
}

}  // namespace
}  // namespace telvar::test::upgrade
