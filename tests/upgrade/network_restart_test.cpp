// The network restart at the end of a run that flashed, on each kind of
// machine: the init script, each systemd network service, none, the
// administrator's commands, and files that are refused before anything is
// flashed. Each row checks the commands run, in order, and the exit code.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::upgrade {

using namespace e2e;

namespace {

using Words = std::vector<std::string>;

// The configuration file as the run sees it. The test reaches the real file through HostPath when
// it changes the file's mode.
constexpr char kConfigFile[] = "/etc/opt/telvar/nicfwupg.conf";
// The console and log line for a machine where no known network service is active. It is expected
// where systemd is missing, where no unit is active, and as the first of two lines when the driver
// reload fails on a restore.
constexpr char kNoService[] =
    "No network service found (none of networking, NetworkManager and systemd-networkd is active): "
    "only the tvgbe driver is reloaded.\n";

// These three probes are made in this order whenever there is no init script and systemd runs.
// Every expected command list for that kind of machine begins with them.
const Words kProbe = {"systemctl is-active --quiet networking.service",
                      "systemctl is-active --quiet NetworkManager.service",
                      "systemctl is-active --quiet systemd-networkd.service"};

// first is taken by value, so kProbe itself is never changed. For example, Then(kProbe, {"rmmod
// tvgbe"}) gives the three probes followed by rmmod tvgbe.
Words Then(Words first, const Words& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// An exit code for SetOutcome to give the command matched by command and first_arg. The
// reload-failure row passes an empty first_arg for modprobe, and its expected commands end at
// "modprobe tvgbe".
struct Outcome {
    const char* command;
    const char* first_arg;
    int code;
};

// commands is the expected command log in order. It records programs without their directories, so
// /usr/sbin/systemctl from the file appears as systemctl. flashed says whether exactly one flasher
// run is expected. exit_code is 0 on success, 2 when the file is refused, and 3 when a network
// step fails after flashing.
struct NetworkCase {
    const char* name;
    bool init_script;
    bool systemd;  // systemd runs the machine
    Words active_units;
    const char* config;  // nullptr: no file
    unsigned config_mode;
    bool restore;  // a restore run instead of an upgrade
    std::vector<Outcome> outcomes;
    Words commands;
    int exit_code;
    bool flashed;
    // Lines the run shows on the console and writes to the log.
    Words lines;
};

// All four settings, written with odd spacing and a tab inside driver-load, so the real run meets
// the same layouts the parser accepts.
const char kAllFour[] =
    "# the site's own network scripts\n"
    "\n"
    "network-stop  = /usr/sbin/systemctl stop site-net.service\n"
    "  driver-unload=/usr/sbin/modprobe -r tvgbe\n"
    "driver-load = /usr/sbin/modprobe\ttvgbe\n"
    "network-start = /usr/sbin/systemctl start site-net.service\n";

// The "Configured" row has an init script and an active service, yet neither is probed nor used.
// ConfiguredServiceOnly keeps the default rmmod and modprobe. ConfiguredDriverOnly still probes
// and uses the service. A file of only comments behaves like no file. The refused-file rows expect
// no commands and no flash, and mode 0666 is refused as writable by others. After a failed stop on
// restore, nothing further runs.
const NetworkCase kCases[] = {
    // Where the init script exists, it is used as always, whatever else runs.
    {"InitScript", true, true, {"NetworkManager.service"}, nullptr, 0644, false, {},
     {"/etc/init.d/network stop", "rmmod tvgbe", "modprobe tvgbe", "/etc/init.d/network start"}, 0, true, {}},
    {"Networking", false, true, {"networking.service"}, nullptr, 0644, false, {},
     Then(kProbe, {"systemctl stop networking.service", "rmmod tvgbe", "modprobe tvgbe",
                   "systemctl start networking.service"}),
     0, true, {}},
    {"NetworkManager", false, true, {"NetworkManager.service"}, nullptr, 0644, false, {},
     Then(kProbe, {"systemctl stop NetworkManager.service", "rmmod tvgbe", "modprobe tvgbe",
                   "systemctl start NetworkManager.service"}),
     0, true, {}},
    {"SystemdNetworkd", false, true, {"systemd-networkd.service"}, nullptr, 0644, false, {},
     Then(kProbe, {"systemctl stop systemd-networkd.service", "rmmod tvgbe", "modprobe tvgbe",
                   "systemctl start systemd-networkd.service"}),
     0, true, {}},
    // Every active service is stopped and started again, in one command each.
    {"TwoServices", false, true, {"systemd-networkd.service", "networking.service"}, nullptr, 0644, false, {},
     Then(kProbe, {"systemctl stop networking.service systemd-networkd.service", "rmmod tvgbe", "modprobe tvgbe",
                   "systemctl start networking.service systemd-networkd.service"}),
     0, true, {}},
    // Where systemd does not run, systemctl is not asked (it would only complain).
    {"NoSystemd", false, false, {}, nullptr, 0644, false, {}, {"rmmod tvgbe", "modprobe tvgbe"}, 0, true,
     {kNoService}},
    {"NoService", false, true, {}, nullptr, 0644, false, {}, Then(kProbe, {"rmmod tvgbe", "modprobe tvgbe"}), 0, true,
     {kNoService}},
    // The administrator's commands take the place of every default.
    {"Configured", true, true, {"networking.service"}, kAllFour, 0644, false, {},
     {"systemctl stop site-net.service", "modprobe -r tvgbe", "modprobe tvgbe", "systemctl start site-net.service"},
     0, true, {}},
    {"ConfiguredServiceOnly", false, true, {},
     "network-stop = /usr/sbin/systemctl stop site-net.service\n"
     "network-start = /usr/sbin/systemctl start site-net.service\n",
     0644, false, {},
     {"systemctl stop site-net.service", "rmmod tvgbe", "modprobe tvgbe", "systemctl start site-net.service"}, 0,
     true, {}},
    {"ConfiguredDriverOnly", false, true, {"networking.service"},
     "driver-unload = /usr/sbin/modprobe -r tvgbe\ndriver-load = /usr/sbin/modprobe tvgbe\n", 0644, false, {},
     Then(kProbe, {"systemctl stop networking.service", "modprobe -r tvgbe", "modprobe tvgbe",
                   "systemctl start networking.service"}),
     0, true, {}},
    {"CommentsOnly", true, true, {}, "# nothing set here\n\n", 0644, false, {},
     {"/etc/init.d/network stop", "rmmod tvgbe", "modprobe tvgbe", "/etc/init.d/network start"}, 0, true, {}},
    // A file that is refused stops the run before the library starts.
    {"BadLine", true, true, {},
     "network-stop = /usr/sbin/systemctl stop a\nnetwork-sart = /usr/sbin/systemctl start a\n",
     0644, false, {}, {}, 2, false,
     {"ERROR: /etc/opt/telvar/nicfwupg.conf line 2: unknown setting \"network-sart\"; nothing was flashed.\n"}},
    {"BadLineInARestore", true, true, {}, "driver-load = modprobe tvgbe\n", 0644, true, {}, {}, 2, false,
     {"ERROR: /etc/opt/telvar/nicfwupg.conf line 1: the program \"modprobe\" is not named by an absolute path; "
      "nothing was flashed.\n"}},
    {"WritableByOthers", true, true, {}, kAllFour, 0666, false, {}, {}, 2, false,
     {"ERROR: /etc/opt/telvar/nicfwupg.conf: may be written by a user other than root; nothing was flashed.\n"}},
    // The failure lines name the kind of run.
    {"UpgradeStartFails", false, true, {"networking.service"}, nullptr, 0644, false, {{"systemctl", "start", 1}},
     Then(kProbe, {"systemctl stop networking.service", "rmmod tvgbe", "modprobe tvgbe",
                   "systemctl start networking.service"}),
     3, true, {"ERROR: Could not start the network after upgrade\n"}},
    {"RestoreStopFails", false, true, {"NetworkManager.service"}, nullptr, 0644, true, {{"systemctl", "stop", 5}},
     Then(kProbe, {"systemctl stop NetworkManager.service"}), 3, true,
     {"ERROR: Could not stop the network after restore\n"}},
    {"RestoreWithoutServiceReloadFails", false, true, {}, nullptr, 0644, true, {{"modprobe", "", 1}},
     Then(kProbe, {"rmmod tvgbe", "modprobe tvgbe"}), 3, true,
     {kNoService, "ERROR: Could not modprobe tvgbe after restore\n"}},
};

// gtest prints a row by its name in failure messages instead of dumping the struct's bytes.
void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class NetworkRestart : public UpgradeSandbox, public ::testing::WithParamInterface<NetworkCase> {};

// Counts non-overlapping occurrences, resuming the search just past each match. For example, "ab
// ab" holds "ab" twice. The count lets the test require each line exactly once, which catches
// lines that are missing and lines that are repeated.
size_t Count(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) count++;
    return count;
}

TEST_P(NetworkRestart, CommandsOrderAndExitCode) {
    const NetworkCase& c = GetParam();
    SimAdapter a = MakeAdapter(Kind::Old);
    AddAdapter(a);
    UseRecordingFlasher(0);
    std::string input;
    // A restore needs a backup on disk. Its NVRAM is built from the adapter's own spec with
    // bc_minor set to 4, its file name begins with the adapter's mac, and the run is fed "y\n" as
    // its answer. An upgrade gets an image to flash instead.
    if (c.restore) {
        fixture::NvramSpec saved = a.spec;
        saved.bc_minor = 4;
        const fixture::Bytes image = fixture::BuildNvram(saved);
        const std::string backup = std::string(kBackupDir) + a.mac + ".bc2.4.p8.1.2.bin";
        WriteFile(backup, std::string(image.begin(), image.end()));
        input = "y\n";
    } else {
        AddBootCode(a, "old.bin", 2, 6);
    }
    // Without the init script, the run falls through to the systemd probes or to no service at
    // all.
    if (!c.init_script) {
        ASSERT_EQ(unlink(HostPath("/etc/init.d/network").c_str()), 0);
    }
    // Active units are set only where systemd runs. Otherwise the machine is one without systemd,
    // where no systemctl command is expected.
    if (c.systemd) SetActiveUnits(c.active_units);
    if (c.config) {
        // The mode is set with chmod after writing, so the umask cannot change the mode a row asks
        // for.
        WriteFile(kConfigFile, c.config);
        ASSERT_EQ(chmod(HostPath(kConfigFile).c_str(), c.config_mode), 0);
    }
    for (const Outcome& outcome : c.outcomes) SetOutcome(outcome.command, outcome.first_arg, outcome.code);

    // -p asks for a restore and -y for an upgrade. The input is empty for an upgrade.
    const RunResult result = RunWithInput({c.restore ? "-p" : "-y"}, input);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    EXPECT_EQ(CommandLog(), c.commands);
    // A row refused for its file expects zero flasher runs, which shows the file is checked before
    // anything is flashed.
    EXPECT_EQ(FlasherRuns().size(), c.flashed ? 1u : 0u);
    const std::string log = ReadFile(kLogFile);
    // Each line must appear exactly once on the console and once in the log.
    for (const std::string& line : c.lines) {
        EXPECT_EQ(Count(result.out, line), 1u) << line << "\nconsole:\n" << result.out;
        EXPECT_EQ(Count(log, line), 1u) << line << "\nlog:\n" << log;
    }
    // Nothing but the failure lines names the other kind of run.
    EXPECT_EQ(result.out.find(c.restore ? "after upgrade" : "after restore"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Machines, NetworkRestart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NetworkCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace telvar::test::upgrade
