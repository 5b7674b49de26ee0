// The firmware history of whole runs: the records of an upgrade with a
// failing stage and of a restore, each line as the built utility writes it.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::upgrade {

using namespace e2e;

namespace {

constexpr char kHistoryFile[] = "/var/opt/telvar/nicfwupg.history";

// What sha256sum says of a file of the sandbox.
std::string Sha256Sum(const Sandbox& box, const std::string& sandbox_path) {
    const std::string content = ReadHostFile(box.HostPath(sandbox_path));
    support::Program sha256sum;
    sha256sum.argv = {"/usr/bin/sha256sum"};
    sha256sum.input = &content;
    sha256sum.timeout_seconds = 60;
    const support::ProgramResult result = support::RunProgramToEnd(sha256sum);
    if (result.exit_code != 0) return "sha256sum failed: " + result.err;
    return result.out.substr(0, 64);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Splits the history into its records without their time and run members,
// after checking that every record has both, in the agreed form, and that
// all records name one run.
std::vector<std::string> RecordsOfOneRun(const std::string& history) {
    static const std::regex kPrefix(
        R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","run":"(\d{8}T\d{6}Z-\d+)",(.*))re");
    std::vector<std::string> records;
    std::string run;
    for (const std::string& line : Lines(history)) {
        std::smatch match;
        if (!std::regex_match(line, match, kPrefix)) {
            ADD_FAILURE() << "not a history record: " << line;
            continue;
        }
        if (run.empty()) run = match[1];
        EXPECT_EQ(match[1], run) << "records of more than one run";
        records.push_back(match[2]);
    }
    return records;
}

std::string Flash(const std::string& mode, const SimAdapter& a, const std::string& component,
                  const std::string& installed, const std::string& image_version, const std::string& image,
                  const std::string& sha256, const std::string& backup, int status) {
    return "\"event\":\"flash\",\"mode\":\"" + mode + "\",\"mac\":\"" + a.mac + "\",\"component\":\"" +
           component + "\",\"installed\":\"" + installed + "\",\"image_version\":\"" + image_version +
           "\",\"image\":\"" + image + "\",\"sha256\":\"" + sha256 + "\",\"backup\":\"" + backup +
           "\",\"forced\":false,\"status\":" + std::to_string(status) + "}";
}

// The record written before a flasher run starts.
std::string FlashStart(const std::string& mode, const SimAdapter& a, const std::string& component,
                       const std::string& image, const std::string& backup) {
    return "\"event\":\"flash_start\",\"mode\":\"" + mode + "\",\"mac\":\"" + a.mac + "\",\"component\":\"" +
           component + "\",\"image\":\"" + image + "\",\"backup\":\"" + backup + "\"}";
}

class History : public UpgradeSandbox {
protected:
    std::vector<SimAdapter> ThreeAdapters() {
        std::vector<SimAdapter> adapters = {MakeAdapter(Kind::Ump), MakeAdapter(Kind::Old),
                                            MakeAdapter(Kind::Jumper)};
        for (const SimAdapter& a : adapters) AddAdapter(a);
        return adapters;
    }
    // Newer boot code, PXE, UMP and IPMI images for the three adapters.
    void NewerFirmware(const std::vector<SimAdapter>& a) {
        AddBootCode(a[0], "ump.bin", 3, 20);
        AddPxe(a[0], "pxe_ump.bin", {12, 5, 0});
        AddUmp(a[0], "ump_ump.bin", "UMP 1.5");
        AddBootCode(a[1], "old.bin", 2, 6);
        AddPxe(a[1], "pxe_old.bin", {8, 2, 0});
        AddBootCode(a[2], "jumper.bin", 3, 14);
        AddIpmi(a[2], "ipmi_jumper.bin", "6.10");
    }
    std::string Sum(const std::string& path) const { return Sha256Sum(*this, path); }
    // Debian's log convention: mode 0640, group adm (where the system has it).
    void ExpectAdmReadable() const {
        struct stat st {};
        ASSERT_EQ(stat(HostPath(kHistoryFile).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (const struct group* adm = getgrnam("adm")) {
            EXPECT_EQ(st.st_gid, adm->gr_gid);
        }
    }
    std::string Backup(const SimAdapter& a, const std::string& suffix) const { return kBackupDir + a.mac + suffix; }
};

TEST_F(History, UpgradeWithAFailingStageRecordsEveryFlasherRun) {
    const std::vector<SimAdapter> a = ThreeAdapters();
    NewerFirmware(a);
    UseRecordingFlasher(0);
    SetFlasherOutcome("-mba", 2);  // both PXE runs fail

    const RunResult result = Run({"-y"});
    ASSERT_EQ(result.exit_code, 3) << result.err;

    const std::string bc = "/opt/telvar/nic_fw/bootcode/";
    const std::string pxe = "/opt/telvar/nic_fw/pxe/";
    const std::string ump = "/opt/telvar/nic_fw/ump/ump_ump.bin";
    const std::string ipmi = "/opt/telvar/nic_fw/ipmi/ipmi_jumper.bin";
    const std::vector<std::string> expected = {
        R"("event":"start","mode":"upgrade","command_line":"telvarnicfwupg -y"})",
        FlashStart("upgrade", a[0], "boot_code", bc + "ump.bin", Backup(a[0], ".bc3.18.p12.4.7.bin")),
        Flash("upgrade", a[0], "boot_code", "3.18", "3.20", bc + "ump.bin", Sum(bc + "ump.bin"),
              Backup(a[0], ".bc3.18.p12.4.7.bin"), 0),
        FlashStart("upgrade", a[0], "pxe", pxe + "pxe_ump.bin", Backup(a[0], ".bc3.20.p12.4.7.bin")),
        Flash("upgrade", a[0], "pxe", "12.4.7", "12.5.0", pxe + "pxe_ump.bin", Sum(pxe + "pxe_ump.bin"),
              Backup(a[0], ".bc3.20.p12.4.7.bin"), 2),
        FlashStart("upgrade", a[0], "ump", ump, Backup(a[0], ".bc3.20.0.i1.4.bin")),
        Flash("upgrade", a[0], "ump", "1.4", "1.5", ump, Sum(ump), Backup(a[0], ".bc3.20.0.i1.4.bin"), 0),
        FlashStart("upgrade", a[1], "boot_code", bc + "old.bin", Backup(a[1], ".bc2.5.p8.1.2.bin")),
        Flash("upgrade", a[1], "boot_code", "2.5", "2.6", bc + "old.bin", Sum(bc + "old.bin"),
              Backup(a[1], ".bc2.5.p8.1.2.bin"), 0),
        FlashStart("upgrade", a[1], "pxe", pxe + "pxe_old.bin", Backup(a[1], ".bc2.6.p8.1.2.bin")),
        Flash("upgrade", a[1], "pxe", "8.1.2", "8.2.0", pxe + "pxe_old.bin", Sum(pxe + "pxe_old.bin"),
              Backup(a[1], ".bc2.6.p8.1.2.bin"), 2),
        FlashStart("upgrade", a[2], "boot_code", bc + "jumper.bin", Backup(a[2], ".bc3.12.i6.5.bin")),
        Flash("upgrade", a[2], "boot_code", "3.12", "3.14", bc + "jumper.bin", Sum(bc + "jumper.bin"),
              Backup(a[2], ".bc3.12.i6.5.bin"), 0),
        // The recording flasher saved no backup for the boot code run: the
        // utility saves the NVRAM itself before the IPMI run, which saves
        // none, under the name that run's backup would have had.
        FlashStart("upgrade", a[2], "ipmi", ipmi, Backup(a[2], ".bc3.12.i6.5.bin")),
        Flash("upgrade", a[2], "ipmi", "6.5", "6.10", ipmi, Sum(ipmi), Backup(a[2], ".bc3.12.i6.5.bin"), 0),
        R"("event":"end","mode":"upgrade","exit_code":3})",
    };
    EXPECT_EQ(RecordsOfOneRun(ReadFile(kHistoryFile)), expected);
    for (const std::string& digest : {Sum(bc + "ump.bin"), Sum(pxe + "pxe_old.bin")})
        EXPECT_TRUE(std::regex_match(digest, std::regex("[0-9a-f]{64}"))) << digest;

    ExpectAdmReadable();
}

TEST_F(History, ForcedRunsAndALaterRunAppend) {
    const std::vector<SimAdapter> a = ThreeAdapters();
    AddBootCode(a[1], "old.bin", 2, 4);  // older: taken with -s -F only
    UseRecordingFlasher(0);
    // A history everyone could read is made root's and the group adm's.
    WriteFile(kHistoryFile, "", 0644);

    ASSERT_EQ(Run({"-s"}).exit_code, 2);
    ASSERT_EQ(Run({"-s", "-F"}).exit_code, 0);

    const std::vector<std::string> lines = Lines(ReadFile(kHistoryFile));
    ASSERT_EQ(lines.size(), 6u) << ReadFile(kHistoryFile);
    EXPECT_EQ(RecordsOfOneRun(lines[0] + "\n" + lines[1] + "\n"),
              (std::vector<std::string>{R"("event":"start","mode":"upgrade","command_line":"telvarnicfwupg -s"})",
                                        R"("event":"end","mode":"upgrade","exit_code":2})"}));
    const std::string bc = "/opt/telvar/nic_fw/bootcode/old.bin";
    std::string forced = Flash("upgrade", a[1], "boot_code", "2.5", "2.4", bc, Sum(bc),
                               Backup(a[1], ".bc2.5.bin"), 0);
    forced.replace(forced.find("\"forced\":false"), 14, "\"forced\":true");
    EXPECT_EQ(RecordsOfOneRun(lines[2] + "\n" + lines[3] + "\n" + lines[4] + "\n" + lines[5] + "\n"),
              (std::vector<std::string>{
                  R"("event":"start","mode":"upgrade","command_line":"telvarnicfwupg -s -F"})",
                  FlashStart("upgrade", a[1], "boot_code", bc, Backup(a[1], ".bc2.5.bin")), forced,
                  R"("event":"end","mode":"upgrade","exit_code":0})"}));
    ExpectAdmReadable();
}

TEST_F(History, RestoreRecordsTheSavedImage) {
    std::vector<SimAdapter> a = {MakeAdapter(Kind::Ump), MakeAdapter(Kind::Old)};
    for (const SimAdapter& adapter : a) AddAdapter(adapter);
    fixture::NvramSpec saved = a[0].spec;
    saved.bc_minor = 16;
    const fixture::Bytes image = fixture::BuildNvram(saved);
    const std::string backup = Backup(a[0], ".bc3.16.p12.4.7.bin");
    WriteFile(backup, std::string(image.begin(), image.end()));
    DateBackup(HostPath(backup));
    UseRecordingFlasher(0);

    ASSERT_EQ(RunWithInput({"-p"}, "y\n").exit_code, 0);

    // The restore names the whole NVRAM by its boot code, and the flasher is
    // given no backup path of its own; then what the backup is, as the
    // question said it: when it was saved, what it holds, what changes.
    std::string flash = Flash("restore", a[0], "nvram", "3.18", "3.16", backup, Sum(backup), "", 0);
    flash.insert(flash.size() - 1, R"(,"image_saved":"2026-01-02T03:04:05Z","image_holds":"boot_code 3.16, pxe 12.4.7",)"
                                   R"("changes":"boot_code 3.18 to 3.16; pxe 12.4.7 to 12.4.7; ump 1.4 stays")");
    EXPECT_EQ(RecordsOfOneRun(ReadFile(kHistoryFile)),
              (std::vector<std::string>{
                  R"("event":"start","mode":"restore","command_line":"telvarnicfwupg -p"})",
                  FlashStart("restore", a[0], "nvram", backup, ""), flash,
                  R"("event":"end","mode":"restore","exit_code":0})"}));
}

TEST_F(History, RunsThatDoNotStartWriteNothing) {
    const std::vector<SimAdapter> a = ThreeAdapters();
    // A refused command line and a report.
    EXPECT_EQ(Run({"-x"}).exit_code, 2);
    EXPECT_EQ(Run({"-c"}).exit_code, 0);
    EXPECT_FALSE(Exists(kHistoryFile));
}


// An adapter with newer boot code and PXE, whose PXE run fails.
class HistoryOfAFailedPxeRun : public History {
protected:
    SimAdapter adapter = MakeAdapter(Kind::Old);
    void SetUp() override {
        History::SetUp();
        AddAdapter(adapter);
        AddBootCode(adapter, "old.bin", 2, 6);
        AddPxe(adapter, "pxe_old.bin", {8, 2, 0});
        UseRecordingFlasher(0);
        SetFlasherOutcome("-mba", 2);
    }
};

TEST_F(HistoryOfAFailedPxeRun, EachFlashAndTheEndReachTheSystemLog) {
    const std::string captured = CaptureSystemLog();
    ASSERT_EQ(Run({"-y"}).exit_code, 3);

    const std::vector<std::string> records = Lines(ReadFile(kHistoryFile));
    ASSERT_FALSE(records.empty());
    std::smatch run_match;
    ASSERT_TRUE(std::regex_search(records[0], run_match, std::regex(R"re("run":"([^"]+)")re")));
    const std::string run = run_match[1];

    // "<priority>Mmm dd hh:mm:ss telvarnicfwupg[pid]: text": user facility,
    // notice (13) for what went well, error (11) for what failed.
    static const std::regex kMessage(R"re(<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d telvarnicfwupg\[\d+\]: (.*))re");
    std::vector<std::string> seen;
    for (const std::string& line : Lines(ReadHostFile(captured))) {
        std::smatch match;
        if (!std::regex_match(line, match, kMessage)) {
            ADD_FAILURE() << "not a system log message of the utility: " << line;
            continue;
        }
        seen.push_back(match[1].str() + " " + match[2].str());
    }
    const std::string mac = adapter.mac;
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "13 upgrade of boot_code on MAC " + mac +
                            " (2.5 to 2.6) from /opt/telvar/nic_fw/bootcode/old.bin: done, run " + run,
                        "11 upgrade of pxe on MAC " + mac +
                            " (8.1.2 to 8.2.0) from /opt/telvar/nic_fw/pxe/pxe_old.bin: failed, flasher status 2, run " +
                            run,
                        "11 upgrade run " + run + " ended with exit code 3",
                    }));
}

// A run cut short leaves a start without an end; the next run names it, the
// flasher run that had started and the way back, in its log and the system
// log, once; a run with -y prints nothing more on the console (an
// interactive run does: tests/upgrade/restore_offer_test.cpp). Also when the
// rotation has renamed the history since (the next record makes a new file).
TEST_F(HistoryOfAFailedPxeRun, TheNextRunNamesAnInterruptedRunInItsLogOnly) {
    for (const char* renamed_to : {"", ".1"}) {
        SCOPED_TRACE(std::string("history cut in nicfwupg.history") + renamed_to);
        const std::string cut =
            R"({"time":"2026-12-13T20:02:11Z","run":"20261213T200211Z-4711","event":"start","mode":"upgrade","command_line":"telvarnicfwupg -y"})"
            "\n"
            R"({"time":"2026-12-13T20:02:12Z","run":"20261213T200211Z-4711","event":"flash_start","mode":"upgrade","mac":"001B2C3D4E01","component":"pxe","image":"/opt/telvar/nic_fw/pxe/p.bin","backup":"/var/opt/telvar/nicfw_backup/001B2C3D4E01.bc3.18.p12.4.7.bin"})"
            "\n";
        const std::string named =
            "The upgrade run 20261213T200211Z-4711, started 2026-12-13T20:02:11Z, was interrupted: the flasher run "
            "for pxe on MAC 001B2C3D4E01 with /opt/telvar/nic_fw/pxe/p.bin had started and not ended, its backup "
            "/var/opt/telvar/nicfw_backup/001B2C3D4E01.bc3.18.p12.4.7.bin. To finish it, run telvarnicfwupg -p and "
            "restore for each adapter it changed the backup offered first (its NVRAM from before that run), then the "
            "upgrade again: an upgrade run again alone does not bring back PXE or IPMI firmware that a boot code image "
            "removed.";
        const RunResult plain = Run({"-y"});
        const std::string plain_log = ReadFile(kLogFile);
        ASSERT_EQ(unlink(HostPath(kLogFile).c_str()), 0);

        ASSERT_EQ(unlink(HostPath(kHistoryFile).c_str()), 0);
        WriteFile(kHistoryFile + std::string(renamed_to), cut, 0600);
        const std::string captured = CaptureSystemLog();
        const RunResult next = Run({"-y"});
        EXPECT_EQ(next.exit_code, plain.exit_code);
        EXPECT_EQ(next.out, plain.out);
        const std::string log = ReadFile(kLogFile);
        EXPECT_EQ(log, std::string(kBanner) + named + "\n" + plain_log.substr(std::string(kBanner).size()));
        const std::string system_log = ReadHostFile(captured);
        // Warning (12) of the user facility.
        EXPECT_NE(system_log.find("<12>"), std::string::npos) << system_log;
        EXPECT_NE(system_log.find(named), std::string::npos) << system_log;

        // Named once: the run after that one ended.
        ASSERT_EQ(unlink(HostPath(kLogFile).c_str()), 0);
        EXPECT_EQ(Run({"-y"}).exit_code, plain.exit_code);
        EXPECT_EQ(ReadFile(kLogFile), plain_log);
        ASSERT_EQ(unlink(HostPath(kLogFile).c_str()), 0);
        if (*renamed_to != '\0') {
            ASSERT_EQ(unlink(HostPath(kHistoryFile + std::string(renamed_to)).c_str()), 0);
        }
    }
}

// A history that cannot be written changes nothing the run prints, logs or
// exits with.
struct Unwritable {
    const char* name;
    std::function<void(History&)> spoil;
};

const Unwritable kUnwritable[] = {
    {"FullDisk", [](History& box) { box.PutOnFullDisk(kHistoryFile); }},
    // Never followed: the file it points to is not made.
    {"LinkInItsPlace",
     [](History& box) {
         ASSERT_EQ(symlink("/var/opt/telvar/elsewhere", box.HostPath(kHistoryFile).c_str()), 0);
     }},
    {"DirectoryInItsPlace",
     [](History& box) { ASSERT_EQ(mkdir(box.HostPath(kHistoryFile).c_str(), 0700), 0); }},
};

void PrintTo(const Unwritable& unwritable, std::ostream* os) { *os << unwritable.name; }

class UnwritableHistory : public HistoryOfAFailedPxeRun, public ::testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableHistory, LeavesTheRunAsItWas) {
    const RunResult plain = Run({"-y"});
    ASSERT_EQ(plain.exit_code, 3) << plain.err;
    ASSERT_FALSE(ReadFile(kHistoryFile).empty());
    const std::string plain_log = ReadFile(kLogFile);
    ASSERT_EQ(unlink(HostPath(kLogFile).c_str()), 0);
    ASSERT_EQ(unlink(HostPath(kHistoryFile).c_str()), 0);

    GetParam().spoil(*this);
    const RunResult spoiled = Run({"-y"});
    EXPECT_EQ(spoiled.exit_code, plain.exit_code);
    EXPECT_EQ(spoiled.out, plain.out);
    EXPECT_EQ(spoiled.err, plain.err);
    EXPECT_EQ(ReadFile(kLogFile), plain_log);
    EXPECT_FALSE(Exists("/var/opt/telvar/elsewhere"));
    EXPECT_EQ(FlasherRuns().size(), 4u);  // both runs flashed both images
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableHistory, ::testing::ValuesIn(kUnwritable),
                         [](const ::testing::TestParamInfo<Unwritable>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvar::test::upgrade
