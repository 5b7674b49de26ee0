// One run at a time: upgrade and restore runs take the run lock right after
// the privilege check; a second run says who holds it and exits 2 without
// reading, flashing or logging anything; the -c report takes no lock.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::guard {

using namespace e2e;
using namespace upgrade;

namespace {

constexpr char kLockFile[] = "/run/telvar/telvarnicfwupg.lock";

std::string BusyLine(const std::string& pid) {
    return "telvarnicfwupg: another firmware run is in progress (process " + pid + " holds " +
           kLockFile + "); nothing was done\n";
}

class RunLock : public UpgradeSandbox {
protected:
    void SetUp() override {
        UpgradeSandbox::SetUp();
        SetTimeoutSeconds(60);
        adapter_ = MakeAdapter(Kind::Ump);
        AddAdapter(adapter_);
        AddBootCode(adapter_, "new.bin", 3, 20);
    }

    // Nothing of a run that was turned away: no log, no library call, no
    // flasher run, the NVRAM as it was.
    void ExpectTurnedAway(const RunResult& run, const fixture::Bytes& before,
                          const std::string& stats) {
        EXPECT_EQ(run.exit_code, 2) << ::testing::PrintToString(run);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(Exists(kLogFile)) << ReadFile(kLogFile);
        EXPECT_EQ(ReadHostFile(stats), "") << "the library was started";
        EXPECT_EQ(Nvram(adapter_), before);
        EXPECT_EQ(HostExists(HostPath(kBackupDir) + adapter_.mac + ".bc3.18.bin"), false);
    }

    SimAdapter adapter_;
};

// The lock file as another holder would leave it, seen from the host.
enum class Holder { Process, Symlink, Fifo, OtherOwner, OpenDirectory };

struct HolderCase {
    const char* name;
    Holder holder;
    std::string (*line)();  // the one line on standard error
};

const HolderCase kHolderCases[] = {
    {"AnotherProcess", Holder::Process, [] { return BusyLine(std::to_string(getpid())); }},
    {"SymbolicLink", Holder::Symlink,
     [] {
         return std::string("telvarnicfwupg: cannot take the lock ") + kLockFile +
                ": it is a symbolic link; nothing was done\n";
     }},
    {"NamedPipe", Holder::Fifo,
     [] {
         return std::string("telvarnicfwupg: cannot take the lock ") + kLockFile +
                ": it is not a regular file of this user; nothing was done\n";
     }},
    {"OtherOwner", Holder::OtherOwner,
     [] {
         return std::string("telvarnicfwupg: cannot take the lock ") + kLockFile +
                ": it is not a regular file of this user; nothing was done\n";
     }},
    // Where other users may write, the file could be anyone's.
    {"DirectoryOthersMayWrite", Holder::OpenDirectory,
     [] {
         return std::string("telvarnicfwupg: cannot take the lock ") + kLockFile +
                ": /run/telvar is not a directory of this user that only it can write; nothing was done\n";
     }},
};

class RunLockHolders : public RunLock, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(RunLockHolders, UpgradeAndRestoreAreTurnedAwayTheReportIsNot) {
    const HolderCase& c = GetParam();
    const std::string lock = HostPath(kLockFile);
    // Outside every installation directory: must stay as it is.
    const std::string canary = Root() + "/harness/canary";
    WriteHostFile(canary, "canary\n", 0600);
    int held = -1;
    switch (c.holder) {
    case Holder::Process:
        held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        ASSERT_GT(write(held, (std::to_string(getpid()) + "\n").c_str(),
                        std::to_string(getpid()).size() + 1), 0);
        break;
    case Holder::Symlink:
        ASSERT_EQ(symlink(canary.c_str(), lock.c_str()), 0);
        break;
    case Holder::Fifo:
        ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
        break;
    case Holder::OtherOwner:
        WriteHostFile(lock, "", 0600);
        if (chown(lock.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give the file away";
        break;
    case Holder::OpenDirectory:
        ASSERT_EQ(chmod(HostPath("/run/telvar").c_str(), 01777), 0);
        break;
    }
    const std::string stats = EnableLibraryStats();
    const fixture::Bytes before = Nvram(adapter_);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"-y"}, {"-s"}, {"-p"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult run = Run(args);
        ExpectTurnedAway(run, before, stats);
        // Under -s as well: the line goes to standard error, not the console.
        EXPECT_EQ(run.err, c.line());
    }
    EXPECT_EQ(ReadHostFile(canary), "canary\n");

    // The report reads and reports whoever holds the lock.
    const RunResult report = Run({"-c"});
    EXPECT_EQ(report.exit_code, 0) << ::testing::PrintToString(report);
    EXPECT_NE(report.out.find(adapter_.mac), std::string::npos) << report.out;
    EXPECT_EQ(report.err, "");
    if (held >= 0) close(held);
}

INSTANTIATE_TEST_SUITE_P(Guard, RunLockHolders, ::testing::ValuesIn(kHolderCases),
                         [](const ::testing::TestParamInfo<HolderCase>& info) {
                             return std::string(info.param.name);
                         });

// No other user can make the lock file first and so hold root's runs off.
TEST_F(RunLock, AnotherUserCannotMakeTheLockFile) {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root on the host";
    const RunResult made = RunProgram(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c",
                             std::string("printf 1 > ") + kLockFile});
    EXPECT_NE(made.exit_code, 0) << ::testing::PrintToString(made);
    EXPECT_FALSE(Exists(kLockFile));
    const RunResult run = Run({"-y"});
    EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(run);
}

TEST_F(RunLock, ARunMakesTheLockFileWithItsNumberAndReleasesItAtTheEnd) {
    const RunResult first = Run({"-y"});
    ASSERT_EQ(first.exit_code, 0) << ::testing::PrintToString(first);
    struct stat st;
    ASSERT_EQ(lstat(HostPath(kLockFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(std::regex_match(ReadFile(kLockFile), std::regex("[1-9][0-9]*\n"))) << ReadFile(kLockFile);
    // Held only while the process lives: a later run takes it again.
    const RunResult second = Run({"-y"});
    EXPECT_EQ(second.exit_code, 2) << ::testing::PrintToString(second);  // nothing newer left to flash
    EXPECT_EQ(second.err, "");
}

// telvar-nvram's writing commands take the same lock; its reading ones and
// the report do not.
TEST_F(RunLock, TheNvramToolWritesOnlyUnderTheLock) {
    const std::string tool = BinDir() + "/telvar-nvram";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "telvar-nvram is not built";
    const std::string lock = HostPath(kLockFile);
    const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(write(held, (pid + "\n").c_str(), pid.size() + 1), static_cast<ssize_t>(pid.size() + 1));
    const fixture::Bytes before = Nvram(adapter_);
    const std::string line = "telvar-nvram: another firmware run is in progress (process " + pid + " holds " +
                             kLockFile + "); nothing was done\n";

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{adapter_.mac, "set-config", "1", "0x1"},
          {adapter_.mac, "program", "0", "/tmp/image.seg"}}) {
        SCOPED_TRACE(args[1]);
        const RunResult run = RunProgram(tool, args);
        EXPECT_EQ(run.exit_code, 1) << ::testing::PrintToString(run);
        EXPECT_EQ(run.err, line);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(Nvram(adapter_), before);
    }
    const RunResult save = RunProgram(tool, {adapter_.mac, "save", "/tmp/saved.bin"});
    EXPECT_EQ(save.exit_code, 0) << ::testing::PrintToString(save);
    EXPECT_EQ(fixture::ReadBinaryFile(HostPath("/tmp/saved.bin")), before);

    close(held);
    const RunResult set = RunProgram(tool, {adapter_.mac, "set-config", "1", "0x1"});
    EXPECT_EQ(set.exit_code, 0) << ::testing::PrintToString(set);
    EXPECT_EQ(set.err, "");
}

// A holder hands its lock down to the run it starts (TELVAR_RUN_LOCK_FD):
// the run adopts it and flashes; the holder keeps it after the run ended,
// so a run of its own is turned away; a descriptor that is not the lock
// file's is never taken for it.
TEST_F(RunLock, AHandedDownLockIsAdoptedAndStaysWithItsHolder) {
    const std::string harness = Root() + "/harness";
    const std::string script =
        "tool=$1; h=$2; lock=$3\n"
        "mkdir -p -m 0755 \"${lock%/*}\" && exec 9<>\"$lock\" && flock -n 9 || exit 90\n"
        "TELVAR_RUN_LOCK_FD=9 \"$tool\" -y >\"$h/out1\" 2>\"$h/err1\"; echo $? >\"$h/rc1\"\n"
        "\"$tool\" -y >\"$h/out2\" 2>\"$h/err2\"; echo $? >\"$h/rc2\"\n"
        "exec 8</dev/null\n"
        "TELVAR_RUN_LOCK_FD=8 \"$tool\" -y >\"$h/out3\" 2>\"$h/err3\"; echo $? >\"$h/rc3\"\n";
    const fixture::Bytes before = Nvram(adapter_);
    const RunResult held = RunProgram("/bin/sh", {"-c", script, "sh", ToolPath(), harness, kLockFile});
    ASSERT_EQ(held.exit_code, 0) << ::testing::PrintToString(held);

    EXPECT_EQ(ReadHostFile(harness + "/rc1"), "0\n") << ReadHostFile(harness + "/err1");
    EXPECT_EQ(ReadHostFile(harness + "/err1"), "");
    EXPECT_NE(ReadHostFile(harness + "/out1").find(kComplete), std::string::npos);
    EXPECT_NE(Nvram(adapter_), before);
    // The file names the run that adopted the lock.
    const std::string holder = ReadFile(kLockFile);
    ASSERT_TRUE(std::regex_match(holder, std::regex("[1-9][0-9]*\n"))) << holder;
    for (const char* n : {"2", "3"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(ReadHostFile(harness + "/rc" + n), "2\n");
        EXPECT_EQ(ReadHostFile(harness + "/out" + n), "");
        EXPECT_EQ(ReadHostFile(harness + "/err" + n), BusyLine(holder.substr(0, holder.size() - 1)));
    }
}

// Two runs started together: the flasher of whichever run gets the lock
// waits until the other run has ended, so the two certainly overlap.
TEST_F(RunLock, TwoRunsStartedTogetherOneFlashesTheOtherIsTurnedAway) {
    const std::string harness = Root() + "/harness";
    std::string gate;
    gate += "#!/bin/sh\n";
    gate += "echo run >> '" + harness + "/flasher-runs'\n";
    gate += "i=0\n";
    gate += "while [ ! -e '" + harness + "/release' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
    gate += "exec '" + BinDir() + "/dravel' \"$@\"\n";
    const std::string flasher = HostPath("/usr/sbin/dravel");
    ASSERT_EQ(unlink(flasher.c_str()), 0);
    WriteHostFile(flasher, gate, 0755);
    const fixture::Bytes before = Nvram(adapter_);

    const std::string script =
        "tool=$1; h=$2\n"
        "( \"$tool\" -y >\"$h/out1\" 2>\"$h/err1\"; echo $? >\"$h/rc1.tmp\"; mv \"$h/rc1.tmp\" \"$h/rc1\" ) &\n"
        "( \"$tool\" -y >\"$h/out2\" 2>\"$h/err2\"; echo $? >\"$h/rc2.tmp\"; mv \"$h/rc2.tmp\" \"$h/rc2\" ) &\n"
        "i=0\n"
        "while [ ! -e \"$h/rc1\" ] && [ ! -e \"$h/rc2\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        ": >\"$h/release\"\n"
        "wait\n";
    const RunResult both = RunProgram("/bin/sh", {"-c", script, "sh", ToolPath(), harness});
    ASSERT_EQ(both.exit_code, 0) << ::testing::PrintToString(both);

    const std::string rc[2] = {ReadHostFile(harness + "/rc1"), ReadHostFile(harness + "/rc2")};
    ASSERT_TRUE((rc[0] == "0\n" && rc[1] == "2\n") || (rc[0] == "2\n" && rc[1] == "0\n"))
        << "exit codes " << rc[0] << " and " << rc[1];
    const int loser = rc[0] == "2\n" ? 1 : 2;
    const int winner = 3 - loser;
    const std::string n[3] = {"", "1", "2"};
    EXPECT_EQ(ReadHostFile(harness + "/out" + n[loser]), "");
    // The holder's number stays in the lock file after it ends.
    const std::string holder = ReadFile(kLockFile);
    ASSERT_TRUE(std::regex_match(holder, std::regex("[1-9][0-9]*\n"))) << holder;
    EXPECT_EQ(ReadHostFile(harness + "/err" + n[loser]), BusyLine(holder.substr(0, holder.size() - 1)));
    EXPECT_NE(ReadHostFile(harness + "/out" + n[winner]).find(kComplete), std::string::npos);

    // Exactly one flasher run, one backup, and one run in the log.
    EXPECT_EQ(ReadHostFile(harness + "/flasher-runs"), "run\n");
    EXPECT_NE(Nvram(adapter_), before);
    EXPECT_EQ(fixture::ReadBinaryFile(HostPath(kBackupDir) + adapter_.mac + ".bc3.18.bin"), before);
    const std::string log = ReadFile(kLogFile);
    EXPECT_EQ(log.find(kBanner), 0u) << log;
    EXPECT_EQ(log.find(kBanner, 1), std::string::npos) << log;
    EXPECT_EQ(log.find(kComplete), log.size() - std::string(kComplete).size()) << log;
}

}  // namespace
}  // namespace telvar::test::guard
