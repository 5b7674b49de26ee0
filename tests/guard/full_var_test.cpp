// A full or read-only /var: the backup and log directories on a small tmpfs
// mounted inside the run's own namespace, filled or made read-only before
// the utility starts. A flasher that cannot save its backup programs
// nothing and leaves no partial backup; a log that cannot be opened or
// written costs only the log, not the flash or the console report.

#include <unistd.h>

#include <string>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::guard {

using namespace e2e;
using namespace upgrade;

namespace {

struct VarCase {
    const char* name;
    // Shell commands run in the namespace once /var/opt/telvar is an empty
    // 64 KiB tmpfs; the backup directory is made by them.
    const char* prepare;
    bool flashes;     // the backup can be written
    bool log_opens;   // the log file can be opened (if not written)
};

// Fills a tmpfs to its last block.
#define FILL(dir) "cat /dev/zero > " dir "/filler 2>/dev/null || true; "
// A roomy tmpfs of its own for the backups, so that only the log suffers.
#define OWN_BACKUP_TMPFS "mount -t tmpfs -o size=4m,mode=0700 tvbackup /var/opt/telvar/nicfw_backup; "

const VarCase kVarCases[] = {
    {"BackupAndLogFull", "mkdir -m 0700 /var/opt/telvar/nicfw_backup; " FILL("/var/opt/telvar"), false, true},
    {"BackupAndLogReadOnly",
     "mkdir -m 0700 /var/opt/telvar/nicfw_backup; mount -o remount,ro /var/opt/telvar; ", false, false},
    {"LogFull", "mkdir -m 0700 /var/opt/telvar/nicfw_backup; " OWN_BACKUP_TMPFS FILL("/var/opt/telvar"), true,
     true},
    {"LogReadOnly",
     "mkdir -m 0700 /var/opt/telvar/nicfw_backup; " OWN_BACKUP_TMPFS "mount -o remount,ro /var/opt/telvar; ",
     true, false},
};

class FullVar : public UpgradeSandbox, public ::testing::WithParamInterface<VarCase> {};

TEST_P(FullVar, FlashOnlyWithABackupAndNeverForTheLog) {
    const VarCase& c = GetParam();
    if (access((BinDir() + "/dravel").c_str(), X_OK) != 0) GTEST_SKIP() << "the stand-in flasher is not built";
    SetTimeoutSeconds(60);
    const SimAdapter a = MakeAdapter(Kind::Old);
    AddAdapter(a);
    AddBootCode(a, "old.bin", 2, 6);
    const fixture::Bytes before = Nvram(a);

    // The backup directory's entries go to standard error after the run:
    // the tmpfs and what it holds end with the namespace.
    const std::string script =
        std::string("set -e; mount -t tmpfs -o size=64k,mode=0755 tvvar /var/opt/telvar; ") + c.prepare +
        "set +e; \"$0\" -y; rc=$?; echo \"backups: $(ls -A /var/opt/telvar/nicfw_backup | grep -v '^filler$')\" >&2; "
        "exit $rc";
    const RunResult r = RunProgram("/bin/sh", {"-c", script, ToolPath()});
    const std::string backup_listing = "backups: " + a.mac + ".bc2.5.bin\n";
    // A log that cannot be opened drops the message whose write tried to
    // open it, console included: the banner, and after the flasher run
    // (the log is closed for it) the closing line. Later lines still come.
    EXPECT_EQ(r.out.find(kBanner) == 0, c.log_opens) << r.out;
    if (c.flashes) {
        // The log is lost, the run is not: flashed, reported, exit 0.
        EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
        EXPECT_NE(r.out.find(SelectingLine(a) + "Upgrading Boot Code 2.5 to 2.6\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(kComplete) != std::string::npos, c.log_opens) << r.out;
        EXPECT_NE(Nvram(a), before);
        EXPECT_EQ(r.err, backup_listing);
    } else {
        // Nothing programmed, the stage's error line, exit 3, and no
        // partial backup for a later -p to offer.
        EXPECT_EQ(r.exit_code, 3) << ::testing::PrintToString(r);
        EXPECT_NE(r.out.find(FailedUpgradeConsole(a)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kWithErrors), std::string::npos) << r.out;
        EXPECT_EQ(Nvram(a), before);
        EXPECT_NE(r.err.find("dravel: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\nbackups: \n"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Guard, FullVar, ::testing::ValuesIn(kVarCases),
                         [](const ::testing::TestParamInfo<VarCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace telvar::test::guard
