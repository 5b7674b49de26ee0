// End-to-end harness: runs the built telvarnicfwupg binary inside tvsandbox,
// a private mount namespace whose fixed installation paths are directories of
// a fresh throw-away tree under <build>/e2e-tmp/.
//
// Layout of a sandbox root (host side):
//
//   opt/telvar/nic_fw/{bootcode,pxe,ipmi,ump,clp}/   -> /opt/telvar/...
//   var/opt/telvar/nicfw_backup/                      -> /var/opt/telvar/...
//   tmp/                                              -> /tmp
//   usr/sbin/{rmmod,modprobe,systemctl,dravel}        -> /usr/sbin
//   etc/init.d/network                                -> /etc/init.d
//   etc/opt/telvar/   the administrator's configuration -> /etc/opt/telvar
//   run/systemd/      system/ only where SetActiveUnits made it -> /run/systemd
//   run/telvar/       the run lock, one per sandbox   -> /run/telvar
//   sim/          the simulated machine, passed as MIVO_SIM_DIR (empty: no adapters)
//   harness/      captured output, stand-in command log and exit codes
//
// The stand-ins for rmmod, modprobe, systemctl and /etc/init.d/network
// append one line per call to the command log: the command as the utility
// names it, then its arguments ("/etc/init.d/network stop", "rmmod tvgbe",
// "modprobe tvgbe"), and exit with the code chosen by SetOutcome (0 unless
// set); "systemctl is-active" answers from SetActiveUnits (none by default). The flasher
// /usr/sbin/dravel is a link to <build>/bin/dravel when that has been built.
//
// Typical use:
//
//   class Upgrade : public e2e::E2eSandbox {};
//   TEST_F(Upgrade, EmptyMachine) {
//       SetOutcome("network", "stop", 1);
//       const RunResult r = Run({"-s"});
//       EXPECT_EQ(r.exit_code, 2);
//       EXPECT_EQ(ReadFile("/var/opt/telvar/nicfwupg.log"), "...");
//   }
//
// A test that fails keeps its sandbox root and prints where it is.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/program.h"

namespace telvar::test::e2e {

// Locations fixed by the build.
std::string ToolPath();     // the telvarnicfwupg binary
std::string SandboxPath();  // the tvsandbox binary
std::string BinDir();       // where the build puts programs (bin/)
std::string BuildDir();     // the top of the build tree

// What a run did: exit status (or 128 + signal number), standard output and
// error, whether it was killed at its time-out (tests/support/program.h).
using RunResult = support::ProgramResult;

// One sandbox root and the runs made in it. Create() builds the tree;
// Finish() removes it unless asked to keep it; the destructor removes a tree
// that was not finished.
class Sandbox {
public:
    Sandbox() = default;
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Makes a fresh root under <build>/e2e-tmp/. Reports a test failure and
    // returns false when it cannot.
    bool Create();
    // Removes the root, or keeps it and says where when `keep` is set.
    void Finish(bool keep);

    // Runs the utility with `args` and nothing on standard input (end of file
    // at once).
    RunResult RunTool(const std::vector<std::string>& args);
    // Runs the utility with `input` on standard input, then end of file.
    RunResult RunToolWithInput(const std::vector<std::string>& args, const std::string& input);
    // Runs any program inside the sandbox; `input` null means no data.
    RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string* input = nullptr);

    // Exit code of a stand-in: `command` is "network", "rmmod", "modprobe" or
    // "systemctl";
    // `first_arg` the first argument it is called with ("stop", "tvgbe"), or
    // empty for every call not matched by a more specific setting.
    void SetOutcome(const std::string& command, const std::string& first_arg, int exit_code);
    // Makes the machine one that systemd runs (/run/systemd/system), whose
    // systemctl stand-in reports `units` active from now on.
    void SetActiveUnits(const std::vector<std::string>& units);
    // Lines of the stand-ins' command log, oldest first.
    std::vector<std::string> CommandLog() const;

    // Replaces the flasher link /usr/sbin/dravel by a recording stand-in: each
    // run appends its argument words to harness/flasher.log, one run per
    // line, every word in brackets ("[0200000000A1] [upgrade] [-bc] [a b]";
    // '\', ']' and a line end inside a word are written \\, \] and \n), and
    // exits with `exit_code`. A code kFlasherSignalBase + N makes it die of
    // signal N instead; kFlasherForward hands the run on to the real flasher
    // <build>/bin/dravel after recording it.
    static constexpr int kFlasherSignalBase = 1000;
    static constexpr int kFlasherForward = 2000;
    void UseRecordingFlasher(int exit_code = 0);
    // Outcome of the runs that have `word` among their arguments (a MAC text,
    // a switch), in place of the default; the first matching setting wins.
    void SetFlasherOutcome(const std::string& word, int exit_code);
    // The recorded flasher runs, oldest first, each as its argument words.
    std::vector<std::vector<std::string>> FlasherRuns() const;

    // An extra environment variable for the following runs.
    void SetEnv(const std::string& name, const std::string& value);
    // Makes the simulated library count its calls into a file of the sandbox
    // (MIVO_SIM_STATS) and returns that file's host path. The file is not
    // created here.
    std::string EnableLibraryStats();
    // Makes the following runs send their system log records to a socket
    // at /dev/log of their own and returns the host path of the file that
    // receives them, one message a line.
    std::string CaptureSystemLog();
    // In the following runs `sandbox_path` is an empty file on a full
    // filesystem: every write to it fails with ENOSPC.
    void PutOnFullDisk(const std::string& sandbox_path);
    // A host path that must stay reachable inside the sandbox.
    void Keep(const std::string& host_path);
    // Limit for one run; a run that takes longer is killed and fails the test.
    void SetTimeoutSeconds(int seconds) { timeout_seconds_ = seconds; }

    // Host side of the sandbox.
    const std::string& Root() const { return root_; }
    std::string SimDir() const { return root_ + "/sim"; }
    // Host path of a path as the utility sees it inside the sandbox; the path
    // must lie in one of the redirected directories.
    std::string HostPath(const std::string& sandbox_path) const;
    bool Exists(const std::string& sandbox_path) const;
    // Content of a file seen from inside the sandbox; empty when missing.
    std::string ReadFile(const std::string& sandbox_path) const;
    // Writes a file seen from inside the sandbox, making its directories.
    void WriteFile(const std::string& sandbox_path, const std::string& content,
                   unsigned mode = 0644);

private:
    std::string HarnessPath(const std::string& name) const { return root_ + "/harness/" + name; }
    void WriteRecordingFlasher();

    std::string root_;
    int flasher_default_ = 0;
    std::vector<std::pair<std::string, int>> flasher_outcomes_;
    std::vector<std::string> env_;
    std::vector<std::string> keep_;
    std::vector<std::string> sandbox_options_;  // tvsandbox options of every run
    int timeout_seconds_ = 120;
    bool finished_ = true;
};

// GoogleTest fixture: a fresh sandbox per test, kept when the test failed.
class E2eSandbox : public ::testing::Test, public Sandbox {
protected:
    // RunTool and RunToolWithInput under shorter names. Declared here, they
    // also hide testing::Test::Run, which would make a plain Run ambiguous.
    RunResult Run(const std::vector<std::string>& args) { return RunTool(args); }
    RunResult RunWithInput(const std::vector<std::string>& args, const std::string& input) {
        return RunToolWithInput(args, input);
    }

    void SetUp() override;
    void TearDown() override;
};

// Host-side file helpers shared by tests.
bool HostExists(const std::string& path);
std::string ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, const std::string& content, unsigned mode = 0644);
void RemoveTree(const std::string& path);

}  // namespace telvar::test::e2e
