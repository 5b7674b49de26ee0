// Tests of tvsandbox and the harness themselves: what a program sees inside
// the sandbox, and that the host stays untouched.

#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>

#include "tests/e2e/e2e_harness.h"

namespace telvar::test::e2e {
namespace {

const std::string kShell = "/bin/sh";

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The first name below /tmp of a host path under /tmp, else empty.
std::string TopUnderTmp(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return {};
    const std::string real = resolved;
    if (real.compare(0, 5, "/tmp/") != 0) return {};
    return real.substr(5, real.find('/', 5) - 5);
}

std::set<std::string> ListHostDir(const std::string& path) {
    std::set<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const std::string::size_type end = text.find('\n', start);
        lines.insert(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Runs a program on the host, without a shell, to its end.
support::ProgramResult RunOnHost(const std::vector<std::string>& argv) {
    support::Program program;
    program.argv = argv;
    program.timeout_seconds = 120;
    return support::RunProgramToEnd(program);
}

// The words of `text`, separated by single spaces; "ROOT" at the start of a
// word stands for `root`.
std::vector<std::string> Words(const std::string& text, const std::string& root) {
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        if (word.compare(0, 4, "ROOT") == 0) word.replace(0, 4, root);
        words.push_back(word);
        start = end + 1;
    }
    return words;
}

struct HostSnapshot {
    bool exists = false;
    off_t size = 0;
    struct timespec mtime {};
    ino_t ino = 0;

    static HostSnapshot Of(const std::string& path) {
        HostSnapshot snapshot;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            snapshot.exists = true;
            snapshot.size = st.st_size;
            snapshot.mtime = st.st_mtim;
            snapshot.ino = st.st_ino;
        }
        return snapshot;
    }
    bool operator==(const HostSnapshot& other) const {
        return exists == other.exists && size == other.size && ino == other.ino &&
               mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
    }
};

class SandboxTest : public E2eSandbox {};

// Every redirected directory receives what the program writes there, and the
// same path on the host does not.
TEST_F(SandboxTest, WritesLandInTheSandboxNotOnTheHost) {
    const std::string probe = "e2e-probe-" + Basename(Root());
    const std::vector<std::string> paths = {
        "/opt/telvar/nic_fw/bootcode/" + probe,
        "/opt/telvar/" + probe,
        "/var/opt/telvar/nicfw_backup/" + probe,
        "/var/opt/telvar/" + probe,
        "/usr/sbin/" + probe,
        "/etc/init.d/" + probe,
        "/tmp/" + probe,
    };
    std::string script;
    for (const std::string& path : paths) script += "echo " + path + " > " + path + " || exit 1\n";

    const HostSnapshot listing_before = HostSnapshot::Of("/tmp/nicfw");
    const HostSnapshot log_before = HostSnapshot::Of("/var/opt/telvar/nicfwupg.log");
    const RunResult result =
        RunProgram(kShell, {"-c", script + "echo listing > /tmp/nicfw\n"
                                           "echo log >> /var/opt/telvar/nicfwupg.log\n"});
    ASSERT_EQ(result.exit_code, 0) << ::testing::PrintToString(result);

    for (const std::string& path : paths) {
        EXPECT_EQ(ReadFile(path), path + "\n") << path;
        EXPECT_FALSE(HostExists(path)) << path << " appeared on the host";
    }
    EXPECT_EQ(ReadFile("/tmp/nicfw"), "listing\n");
    EXPECT_EQ(ReadFile("/var/opt/telvar/nicfwupg.log"), "log\n");
    EXPECT_TRUE(HostSnapshot::Of("/tmp/nicfw") == listing_before) << "host /tmp/nicfw changed";
    EXPECT_TRUE(HostSnapshot::Of("/var/opt/telvar/nicfwupg.log") == log_before)
        << "host log file changed";
}

// Directories whose mount point had to be made keep showing the host's
// other entries.
TEST_F(SandboxTest, ParentsOfNewMountPointsKeepTheirEntries) {
    for (const std::string parent : {"/opt", "/var/opt"}) {
        std::set<std::string> expected = ListHostDir(parent);
        expected.insert("telvar");
        const RunResult result = RunProgram("/bin/ls", {"-A", parent});
        ASSERT_EQ(result.exit_code, 0) << ::testing::PrintToString(result);
        EXPECT_EQ(Lines(result.out), expected) << parent;
    }
}

TEST_F(SandboxTest, ProgramRunsAsRootWithACleanEnvironment) {
    ASSERT_EQ(setenv("TELVAR_E2E_LEAK", "1", 1), 0);
    SetEnv("TELVAR_E2E_PASSED", "yes");
    const RunResult result = RunProgram(kShell, {"-c", "id -u; env"});
    unsetenv("TELVAR_E2E_LEAK");
    ASSERT_EQ(result.exit_code, 0) << ::testing::PrintToString(result);

    const std::set<std::string> lines = Lines(result.out);
    EXPECT_EQ(result.out.substr(0, 2), "0\n");
    EXPECT_EQ(lines.count("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), 1u) << result.out;
    EXPECT_EQ(lines.count("MIVO_SIM_DIR=" + SimDir()), 1u) << result.out;
    EXPECT_EQ(lines.count("TELVAR_E2E_PASSED=yes"), 1u) << result.out;
    EXPECT_EQ(result.out.find("TELVAR_E2E_LEAK"), std::string::npos) << result.out;
}

struct StatusCase {
    const char* name;
    const char* script;
    int exit_code;
    const char* out;
    const char* err;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class SandboxStatusTest : public E2eSandbox,
                          public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SandboxStatusTest, ExitStatusAndStreams) {
    const StatusCase& c = GetParam();
    const RunResult result = RunProgram(kShell, {"-c", c.script});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxStatusTest,
    ::testing::Values(
        StatusCase{"Success", "echo out", 0, "out\n", ""},
        StatusCase{"ExitCode", "echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        StatusCase{"ExitCodeAboveSignals", "exit 200", 200, "", ""},
        StatusCase{"Terminated", "echo before; kill -TERM $$", 128 + 15, "before\n", ""},
        StatusCase{"Killed", "kill -KILL $$", 128 + 9, "", ""},
        StatusCase{"NoInputMeansEndOfFile", "read line; echo $?", 0, "1\n", ""}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST_F(SandboxTest, InputIsDeliveredThenEndOfFile) {
    const std::string input = "y\nn\nq\n";
    const std::string last_line_unterminated = "first\nsecond";
    RunResult result = RunProgram("/bin/cat", {}, &input);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, input);
    result = RunProgram("/bin/cat", {}, &last_line_unterminated);
    EXPECT_EQ(result.out, last_line_unterminated);
}

struct StandInCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> outcome_keys;  // command, first argument
    std::vector<int> outcome_codes;
    const char* expected_codes;  // one per call of the script below
};

void PrintTo(const StandInCase& c, std::ostream* os) { *os << c.name; }

class SandboxStandInTest : public E2eSandbox,
                           public ::testing::WithParamInterface<StandInCase> {};

// The network restart sequence as the utility runs it through the shell.
TEST_P(SandboxStandInTest, StandInsLogTheirCallsAndAnswerWithTheChosenCode) {
    const StandInCase& c = GetParam();
    for (size_t i = 0; i < c.outcome_keys.size(); ++i)
        SetOutcome(c.outcome_keys[i].first, c.outcome_keys[i].second, c.outcome_codes[i]);
    const RunResult result = RunProgram(
        kShell, {"-c",
                 "/etc/init.d/network stop; echo $?; rmmod tvgbe; echo $?; "
                 "modprobe tvgbe; echo $?; /etc/init.d/network start; echo $?"});
    ASSERT_EQ(result.exit_code, 0) << ::testing::PrintToString(result);
    EXPECT_EQ(result.out, c.expected_codes);
    EXPECT_EQ(CommandLog(), (std::vector<std::string>{"/etc/init.d/network stop", "rmmod tvgbe",
                                                      "modprobe tvgbe",
                                                      "/etc/init.d/network start"}));
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxStandInTest,
    ::testing::Values(
        StandInCase{"AllSucceedByDefault", {}, {}, "0\n0\n0\n0\n"},
        StandInCase{"NetworkStopFails", {{"network", "stop"}}, {1}, "1\n0\n0\n0\n"},
        StandInCase{"EveryNetworkCallFails", {{"network", ""}}, {6}, "6\n0\n0\n6\n"},
        StandInCase{"SpecificBeatsGeneral",
                    {{"network", ""}, {"network", "start"}},
                    {6, 0},
                    "6\n0\n0\n0\n"},
        StandInCase{"ModuleCommandsFail",
                    {{"rmmod", "tvgbe"}, {"modprobe", ""}},
                    {1, 4},
                    "0\n1\n4\n0\n"}),
    [](const ::testing::TestParamInfo<StandInCase>& info) { return info.param.name; });

TEST_F(SandboxTest, CommandLogIsEmptyBeforeAnyCall) { EXPECT_TRUE(CommandLog().empty()); }

// A build tree under /tmp (as a CI clone may be) stays reachable although
// /tmp itself is replaced.
TEST_F(SandboxTest, PathsUnderTmpStayReachable) {
    std::string dir = "/tmp/tvsandbox-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    WriteHostFile(dir + "/kept/data", "kept data\n");
    WriteHostFile(dir + "/tool/lib/data", "library data\n");
    WriteHostFile(dir + "/tool/bin/prog", "#!/bin/sh\ncat \"$(dirname \"$0\")/../lib/data\"\n",
                  0755);
    Keep(dir + "/kept");

    const RunResult kept = RunProgram("/bin/cat", {dir + "/kept/data"});
    const RunResult program = RunProgram(dir + "/tool/bin/prog", {});
    const RunResult tmp_listing = RunProgram("/bin/ls", {"-A", "/tmp"});
    const std::string dir_top = TopUnderTmp(dir);
    RemoveTree(dir);

    EXPECT_EQ(kept.out, "kept data\n") << ::testing::PrintToString(kept);
    EXPECT_EQ(program.out, "library data\n") << ::testing::PrintToString(program);
    // Only what was asked for shows up in the sandbox's /tmp.
    EXPECT_EQ(tmp_listing.out.find("nicfw"), std::string::npos);
    std::set<std::string> expected = {dir_top};
    if (!TopUnderTmp(BuildDir()).empty()) expected.insert(TopUnderTmp(BuildDir()));
    EXPECT_EQ(Lines(tmp_listing.out), expected) << tmp_listing.out;
}

// The tree every sandbox root gets from tvsandbox --make-tree; a second call
// keeps what the root holds and writes the stand-ins anew.
TEST_F(SandboxTest, MakeTreeLaysOutTheRootAndKeepsItsContent) {
    const RunResult listing = RunProgram(kShell, {"-c", "cd " + Quote(Root()) + " && find . | sort"});
    const std::set<std::string> expected_entries = {
        "./opt/telvar/nic_fw/bootcode", "./opt/telvar/nic_fw/pxe", "./opt/telvar/nic_fw/ipmi",
        "./opt/telvar/nic_fw/ump", "./opt/telvar/nic_fw/clp", "./var/opt/telvar/nicfw_backup",
        "./sim", "./harness/rc", "./etc/init.d/network", "./usr/sbin/rmmod", "./usr/sbin/modprobe",
        "./usr/sbin/systemctl", "./etc/opt/telvar"};
    const std::set<std::string> lines = Lines(listing.out);
    for (const std::string& entry : expected_entries) EXPECT_EQ(lines.count(entry), 1u) << entry;

    WriteHostFile(SimDir() + "/machine-file", "kept\n");
    WriteHostFile(Root() + "/etc/init.d/network", "#!/bin/sh\nexit 9\n", 0755);
    SetOutcome("network", "stop", 3);
    const support::ProgramResult made = RunOnHost({SandboxPath(), "--make-tree", Root()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(ReadHostFile(SimDir() + "/machine-file"), "kept\n");
    EXPECT_EQ(ReadHostFile(Root() + "/harness/rc/network.stop"), "3\n");
    // The stand-in is written anew and answers the outcome chosen before.
    const RunResult stop = RunProgram(kShell, {"-c", "/etc/init.d/network stop"});
    EXPECT_EQ(stop.exit_code, 3);
    EXPECT_EQ(CommandLog(), std::vector<std::string>({"/etc/init.d/network stop"}));
}

// A sandbox that cannot be set up must fail the test, never look like a run.
TEST_F(SandboxTest, SetupFailureFailsTheTest) {
    RunResult result;
    EXPECT_NONFATAL_FAILURE(result = RunProgram("/nonexistent/program", {}),
                            "the sandbox could not be set up");
    EXPECT_EQ(result.exit_code, 125);
}

struct RefusalCase {
    const char* name;
    const char* arguments;  // after the tvsandbox path; ROOT stands for the sandbox root
    const char* message;    // part of the diagnostic
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SandboxRefusalTest : public E2eSandbox,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SandboxRefusalTest, RefusesWithStatus125) {
    const RefusalCase& c = GetParam();
    std::vector<std::string> argv = {SandboxPath()};
    for (const std::string& word : Words(c.arguments, Root())) argv.push_back(word);
    const support::ProgramResult refused = RunOnHost(argv);
    const std::string& err = refused.err;
    EXPECT_EQ(refused.exit_code, 125);
    EXPECT_EQ(err.rfind("tvsandbox: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxRefusalTest,
    ::testing::Values(
        RefusalCase{"NoRoot", "-- /bin/true", "--root is required"},
        RefusalCase{"NoProgram", "--root ROOT --", "no program given"},
        RefusalCase{"MissingRoot", "--root /nonexistent/e2e-root -- /bin/true", "sandbox root"},
        RefusalCase{"RootWithoutTree", "--root ROOT/harness -- /bin/true",
                    "lacks the directory"},
        RefusalCase{"BadEnv", "--root ROOT --env NOVALUE -- /bin/true", "NAME=VALUE"},
        RefusalCase{"UnknownOption", "--root ROOT --bogus -- /bin/true", "--bogus"},
        RefusalCase{"ProgramNotFound", "--root ROOT -- no-such-program-e2e", "cannot run"},
        RefusalCase{"MakeTreeWithoutDir", "--make-tree", "--make-tree wants DIR"},
        RefusalCase{"MakeTreeBadOption", "--make-tree ROOT --bogus x", "--make-tree wants DIR"},
        RefusalCase{"OutcomeOfNoStandIn", "--outcome ROOT ifup=1", "no stand-in named \"ifup\""},
        RefusalCase{"OutcomeWithoutCode", "--outcome ROOT network.stop", "CMD[.ARG]=CODE"},
        RefusalCase{"OutcomeNotANumber", "--outcome ROOT network=x", "CMD[.ARG]=CODE"},
        RefusalCase{"OutcomeEmptyArgument", "--outcome ROOT network.=1", "CMD[.ARG]=CODE"},
        RefusalCase{"OutcomeArgumentWithSlash", "--outcome ROOT network.a/b=1", "no '/'"},
        RefusalCase{"OutcomeAbove255", "--outcome ROOT rmmod=256", "up to 255"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(SandboxTest, HelpPrintsTheUsageOnStandardOutput) {
    for (const char* word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        const support::ProgramResult help = RunOnHost({SandboxPath(), word});
        EXPECT_EQ(0, help.exit_code);
        EXPECT_EQ(0u, help.out.rfind("tvsandbox: usage: tvsandbox --root DIR", 0)) << help.out;
        EXPECT_EQ("", help.err);
    }
}

// scripts/sandbox-run refuses what it cannot set up with its own line and
// 125, before the utility runs; the build tree is this one.
TEST_F(SandboxTest, SandboxRunRefusesWhatItCannotSetUp) {
    struct Case {
        const char* arguments;
        const char* message;
    };
    const Case cases[] = {
        {"--firmware /nonexistent/firmware -y", "sandbox-run: --firmware: no directory /nonexistent/firmware\n"},
        {"--backups /nonexistent/backups -p", "sandbox-run: --backups: no directory /nonexistent/backups\n"},
        {"--machine /nonexistent/machine -c", "sandbox-run: --machine: no directory /nonexistent/machine\n"},
        {"--machine-in-place --machine /nonexistent/machine -c",
         "sandbox-run: --machine: no directory /nonexistent/machine\n"},
        {"--firmare /tmp -y", "sandbox-run: unknown option --firmare (see --help; the utility's own options go "
                              "after --)\n"},
        {"--firmware", "sandbox-run: --firmware needs a directory\n"},
        {"--outcome", "sandbox-run: --outcome needs CMD[.ARG]=CODE\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::vector<std::string> argv = {SANDBOX_RUN_SCRIPT, "--build", BuildDir()};
        for (const std::string& word : Words(c.arguments, Root())) argv.push_back(word);
        const support::ProgramResult refused = RunOnHost(argv);
        EXPECT_EQ(125, refused.exit_code);
        EXPECT_EQ(c.message, refused.err);
    }
}

// Whether the kernel grants the unprivileged caller of the test below the
// user and mount namespace that tvsandbox asks for: 0 where it does, the
// errno of its refusal where it does not (some distributions restrict them by
// default, and no kernel grants one inside a chroot), -1 where the probe
// itself could not run. A child asks, as uid 65534 when the test runs as root.
int UserNamespaceRefusal() {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0))
            _exit(255);
        _exit(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : errno);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

// A caller who is not root is mapped to root in a user namespace of its own.
// Run as root, this drops to an unprivileged user first, so both ways into
// the sandbox are covered. The unprivileged user may not reach the build
// tree, so it gets a copy of tvsandbox and a root of its own under /tmp.
// Where the kernel refuses such a namespace, there is nothing to cover.
TEST_F(SandboxTest, UnprivilegedCallerIsRootInside) {
    const int refusal = UserNamespaceRefusal();
    ASSERT_GE(refusal, 0) << "the probe for unprivileged user namespaces did not run";
    if (refusal != 0)
        GTEST_SKIP() << "the kernel refuses an unprivileged user and mount namespace here: "
                     << std::strerror(refusal);
    std::string base = Root();
    std::string sandbox = SandboxPath();
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        base = "/tmp/tvsandbox-user-XXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        sandbox = base + "/tvsandbox";
        std::error_code error;
        ASSERT_TRUE(std::filesystem::copy_file(SandboxPath(), sandbox, error)) << error.message();
        for (const char* dir : {"opt/telvar", "var/opt/telvar", "usr/sbin", "etc/init.d", "etc/opt/telvar", "run/telvar",
                                "run/systemd", "tmp"}) {
            std::filesystem::create_directories(base + "/root/" + dir, error);
            ASSERT_FALSE(error) << dir << ": " << error.message();
        }
        // The tree belongs to the unprivileged user, as chown -R leaves it.
        ASSERT_EQ(lchown((base + "/root").c_str(), 65534, 65534), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base + "/root"))
            ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        base += "/root";
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    std::vector<std::string> argv = prefix;
    for (const std::string& word : {sandbox, std::string("--root"), base, std::string("--"), std::string("/bin/sh"),
                                    std::string("-c"), std::string("id -u; echo listing > /tmp/nicfw")})
        argv.push_back(word);
    const support::ProgramResult run = RunOnHost(argv);
    const std::string listing = ReadHostFile(base + "/tmp/nicfw");
    if (base != Root()) RemoveTree(Parent(base));

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "0\n");
    EXPECT_EQ(listing, "listing\n");
}

}  // namespace
}  // namespace telvar::test::e2e
