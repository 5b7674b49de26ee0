// Round trips with the stand-in flasher <build>/bin/dravel: an upgrade really
// changes the simulated NVRAM (the report shows the new versions), and a
// restore brings a saved NVRAM back byte for byte.

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::upgrade {

using namespace e2e;

namespace {

class RoundTrip : public UpgradeSandbox {
protected:
    void SetUp() override {
        UpgradeSandbox::SetUp();
        if (access((BinDir() + "/dravel").c_str(), X_OK) != 0)
            GTEST_SKIP() << "the stand-in flasher is not built";
    }

    // The version lines of each adapter in a -c report, by MAC text.
    std::map<std::string, std::string> ReportVersions() {
        const RunResult report = Run({"-c"});
        EXPECT_EQ(report.exit_code, 0) << report.err;
        std::map<std::string, std::string> blocks;
        const std::string rule(70, '-');
        std::string::size_type pos = 0;
        for (;;) {
            const std::string::size_type head = report.out.find("MAC          PCI-ID", pos);
            if (head == std::string::npos) break;
            const std::string::size_type mac = report.out.find('\n', head) + 1;
            const std::string::size_type lines = report.out.find(rule, mac) + rule.size() + 1;
            const std::string::size_type end = report.out.find("\n\n", lines);
            blocks[report.out.substr(mac, 12)] = report.out.substr(lines, end - lines + 1);
            pos = end;
        }
        return blocks;
    }

    void AddUnprotectedJumper(SimAdapter& jumper) {
        fixture::ConfSet(jumper.conf, "write_protect", "0");
        AddAdapter(jumper);
    }
};

std::string VersionLine(const std::string& image, const std::string& version) {
    std::string line = std::string(10 - image.size(), ' ') + image + "      " + version + "\n";
    return line;
}

TEST_F(RoundTrip, UpgradeThenReportThenRestoreOneAdapter) {
    const SimAdapter ump = MakeAdapter(Kind::Ump);
    const SimAdapter old = MakeAdapter(Kind::Old);
    SimAdapter jumper = MakeAdapter(Kind::Jumper);
    AddAdapter(ump);
    AddAdapter(old);
    AddUnprotectedJumper(jumper);
    AddBootCode(ump, "ump.bin", 3, 20);
    AddPxe(ump, "pxe_ump.bin", {12, 5, 0});
    AddUmp(ump, "ump_ump.bin", "UMP 1.5");
    AddBootCode(old, "old.bin", 2, 6);
    AddPxe(old, "pxe_old.bin", {8, 2, 0});
    AddBootCode(jumper, "jumper.bin", 3, 14);
    AddIpmi(jumper, "ipmi_jumper.bin", "6.10");
    const fixture::Bytes ump_before = Nvram(ump);
    const fixture::Bytes old_before = Nvram(old);

    const RunResult upgrade = Run({"-y"});
    ASSERT_EQ(upgrade.exit_code, 0) << upgrade.out << upgrade.err;
    // The unprotected jumper model reads back what was flashed.
    EXPECT_NE(upgrade.out.find(
                  "*** WARNING *** Replace the adapter jumper (J1) to the Write Protect position\n"),
              std::string::npos);
    // The IPMI run's own output lands in the log right behind its line.
    const std::string log = ReadFile(kLogFile);
    const std::string ipmi_line = "Upgrading IPMI 6.5 to 6.10\n";
    const std::string::size_type ipmi = log.find(ipmi_line);
    ASSERT_NE(ipmi, std::string::npos) << log;
    EXPECT_GT(log.find(kComplete, ipmi), ipmi + ipmi_line.size()) << log;

    std::map<std::string, std::string> versions = ReportVersions();
    EXPECT_EQ(versions[ump.mac], VersionLine("BC", "3.20") + VersionLine("PXE", "12.5.0") +
                                     VersionLine("UMP", "1.5"));
    EXPECT_EQ(versions[old.mac], VersionLine("BC", "2.6") + VersionLine("PXE", "8.2.0"));
    EXPECT_EQ(versions[jumper.mac], VersionLine("BC", "3.14") + VersionLine("IPMI", "6.10"));

    // Each upgrade run left the NVRAM as it found it under the backup name.
    const std::string first_backup = kBackupDir + ump.mac + ".bc3.18.p12.4.7.bin";
    ASSERT_TRUE(Exists(first_backup));
    EXPECT_EQ(fixture::ReadBinaryFile(HostPath(first_backup)), ump_before);
    const std::string old_backup = kBackupDir + old.mac + ".bc2.5.p8.1.2.bin";
    EXPECT_EQ(fixture::ReadBinaryFile(HostPath(old_backup)), old_before);

    // Restore the first adapter from its first backup in listing order; the
    // other adapters' backups are declined.
    const fixture::Bytes old_after = Nvram(old);
    const fixture::Bytes jumper_after = Nvram(jumper);
    const RunResult restore = RunWithInput({"-p"}, "y\nn\nn\nn\n");
    ASSERT_EQ(restore.exit_code, 0) << restore.out << restore.err;
    EXPECT_NE(restore.out.find("Restoring Boot Code 3.20 to 3.18 and PXE 12.5.0 to 12.4.7\n"),
              std::string::npos)
        << restore.out;
    EXPECT_EQ(Nvram(ump), fixture::ReadBinaryFile(HostPath(first_backup)));
    EXPECT_EQ(Nvram(old), old_after);
    EXPECT_EQ(Nvram(jumper), jumper_after);
    // UMP firmware lives outside the NVRAM and keeps its new version.
    EXPECT_EQ(ReportVersions()[ump.mac], VersionLine("BC", "3.18") + VersionLine("PXE", "12.4.7") +
                                             VersionLine("UMP", "1.5"));
}

TEST_F(RoundTrip, ProtectedJumperAdapterKeepsItsFirmware) {
    const SimAdapter jumper = MakeAdapter(Kind::Jumper);
    AddAdapter(jumper);
    AddBootCode(jumper, "jumper.bin", 3, 14);
    const fixture::Bytes before = Nvram(jumper);

    const RunResult run = Run({"-y"});
    EXPECT_EQ(run.exit_code, 3);
    // The flasher's own read-back fails, and so does the utility's.
    EXPECT_NE(run.out.find(FailedUpgradeConsole(jumper)), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("*** ERROR *** Firmware upgrade failed!\n"
                           "Verify adapter jumper (J1) is in the write enable position\n"),
              std::string::npos)
        << run.out;
    // The flasher's reason reaches the log too, right before the utility's
    // line with the status, and the console once.
    const std::string log = ReadFile(kLogFile);
    const std::string::size_type reason = log.find("\ndravel: ");
    ASSERT_NE(reason, std::string::npos) << log;
    const std::string reason_line = log.substr(reason + 1, log.find('\n', reason + 1) - reason);
    EXPECT_EQ(log.find(FailedUpgradeLog(jumper, "b")), reason + 1 + reason_line.size()) << log;
    EXPECT_EQ(run.out.find(reason_line), run.out.rfind(reason_line)) << run.out;
    EXPECT_NE(run.err.find(reason_line), std::string::npos) << run.err;
    EXPECT_EQ(Nvram(jumper), before);
    EXPECT_EQ(ReportVersions()[jumper.mac], VersionLine("BC", "3.12") +
                                                VersionLine("PXE", "12.4.7") +
                                                VersionLine("IPMI", "6.5"));
}

}  // namespace
}  // namespace telvar::test::upgrade
