// Running outside programs without a shell: statuses, standard output,
// signals and the trace line.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run/state.h"
#include "tests/support/in_process.h"
#include "upgrade/run_command.h"

namespace telvar::test::upgrade {
namespace {

class RunCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shared run state is reset before and after every test, so that no test depends on
        // what an earlier one left behind.
        support::ResetRunState();
        std::string pattern = (std::filesystem::temp_directory_path() / "telvar-run-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, which is why the pattern is a mutable string
        // passed by data(). If the directory cannot be made, ASSERT leaves SetUp before dir_ is
        // set.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        support::ResetRunState();
        // The error_code overload lets a failed cleanup pass silently instead of throwing out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    static std::string Slurp(const std::string& path) {
        // Binary mode hands back the bytes exactly as written, so newlines compare unchanged.
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    // The whole script is one word after -c, so /bin/sh interprets it, not RunCommand. This is how
    // the status cases can exit with a chosen code or kill their own shell.
    unsigned Shell(const std::string& script) { return RunCommand(PlainCommand({"/bin/sh", "-c", script})); }

    std::string dir_;
};

// One expectation: a shell script and the status RunCommand must report for it.
struct StatusCase {
    const char* script;
    unsigned status;
};

// A normal exit passes its code through, and a death by signal reports 128 plus the signal number.
// For example, SIGTERM (15) gives 143 and SIGKILL (9) gives 137; $$ is the shell's own pid.
TEST_F(RunCommandTest, ReturnsExitStatusOrSignalPlus128) {
    const StatusCase cases[] = {
        {"exit 0", 0},
        {"exit 1", 1},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
        // The child gets SIGINT back at its default, though the caller ignores it meanwhile.
        {"kill -INT $$", 128 + SIGINT},
    };
    // Streaming the script into the failure message names the case that broke.
    for (const StatusCase& c : cases) EXPECT_EQ(Shell(c.script), c.status) << c.script;
}

// Every way a start can fail reports 127: a missing path, a name not found on PATH, an empty word
// list, or a file without the execute bit. The output string is emptied even then: "stale" becomes
// "".
TEST_F(RunCommandTest, ProgramThatCannotStartIs127) {
    EXPECT_EQ(RunCommand(PlainCommand({dir_ + "/no-such-program"})), 127u);
    EXPECT_EQ(RunCommand(PlainCommand({"no-such-program-on-path-xyz"})), 127u);
    EXPECT_EQ(RunCommand(PlainCommand({})), 127u);
    const std::string not_executable = dir_ + "/plain";
    // std::ofstream creates the file without execute permission, so the shebang line is never
    // reached.
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    EXPECT_EQ(RunCommand(PlainCommand({not_executable})), 127u);
    std::string output = "stale";
    EXPECT_EQ(RunCommandOutput(PlainCommand({dir_ + "/no-such-program"}), output), 127u);
    EXPECT_EQ(output, "");
}

// Each word must arrive as exactly one argument. Command substitution, backticks, a semicolon,
// quotes, an empty word and a glob are all printed literally, and the marker file "ran" is never
// created.
TEST_F(RunCommandTest, WordsReachTheProgramAsTheyStand) {
    const std::vector<std::string> hostile = {"$(touch " + dir_ + "/ran)", "a b", "`touch " + dir_ + "/ran`",
                                              "x;touch " + dir_ + "/ran", "'\"", "", "*"};
    // printf repeats its format for each remaining argument, so every word gets its own brackets
    // and the empty word shows as "[]".
    std::vector<std::string> words = {"/usr/bin/printf", "[%s]"};
    words.insert(words.end(), hostile.begin(), hostile.end());
    std::string output;
    EXPECT_EQ(RunCommandOutput(PlainCommand(words), output), 0u);
    std::string expected;
    for (const std::string& word : hostile) expected += "[" + word + "]";
    EXPECT_EQ(output, expected);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
}

// One call returns both the exit status and everything the child wrote to standard output.
TEST_F(RunCommandTest, OutputIsCollectedWithTheExitStatus) {
    std::string output;
    EXPECT_EQ(RunCommandOutput(PlainCommand({"/bin/sh", "-c", "printf 'a\\nb c\\n'; exit 4"}), output), 4u);
    EXPECT_EQ(output, "a\nb c\n");
    // More than a pipe holds, so the child blocks unless it is drained.
    EXPECT_EQ(RunCommandOutput(PlainCommand({"/bin/sh", "-c", "head -c 300000 /dev/zero"}), output), 0u);
    // Checking the size catches a read that stopped early as well as a child left blocked.
    EXPECT_EQ(output.size(), 300000u);
}

// Output is appended after existing content, one call after another. A file that does not exist
// yet is created readable and writable by the owner only.
TEST_F(RunCommandTest, AppendsStandardOutputToAFile) {
    const std::string log = dir_ + "/log";
    std::ofstream(log) << "before\n";
    EXPECT_EQ(RunCommand(PlainCommand({"/bin/echo", "one"}), log.c_str()), 0u);
    EXPECT_EQ(RunCommand(PlainCommand({"/bin/echo", "two"}), log.c_str()), 0u);
    EXPECT_EQ(Slurp(log), "before\none\ntwo\n");
    const std::string fresh = dir_ + "/fresh";
    EXPECT_EQ(RunCommand(PlainCommand({"/bin/echo", "new"}), fresh.c_str()), 0u);
    EXPECT_EQ(Slurp(fresh), "new\n");
    // Masking with perms::all compares only the permission bits, ignoring type and special bits.
    EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A file that cannot be opened means the program cannot be started.
    const std::string unreachable = dir_ + "/missing-dir/log";
    EXPECT_EQ(RunCommand(PlainCommand({"/bin/echo", "x"}), unreachable.c_str()), 127u);
}

// The caller's buffered "before " must be flushed before the child writes; otherwise it would show
// up after "child".
TEST_F(RunCommandTest, WhatWasPrintedBeforeComesFirst) {
    testing::internal::CaptureStdout();
    std::printf("before ");
    EXPECT_EQ(RunCommand(PlainCommand({"/bin/echo", "child"})), 0u);
    std::printf("after\n");
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "before child\nafter\n");
}

// While the child runs, the parent must not act on SIGINT or SIGQUIT. Afterwards the handlers it
// found must be back in place.
TEST_F(RunCommandTest, IgnoresInterruptWhileTheChildRunsAndRestoresAfter) {
    // A static object lets the captureless lambda, which converts to a plain function pointer,
    // reach the counter. volatile sig_atomic_t is the type a handler may write.
    static volatile sig_atomic_t caught = 0;
    // The static keeps its value across repeated runs of the test, so it is zeroed here.
    caught = 0;
    struct sigaction marker = {};
    marker.sa_handler = [](int) { caught = caught + 1; };
    struct sigaction saved_int, saved_quit;
    ASSERT_EQ(sigaction(SIGINT, &marker, &saved_int), 0);
    ASSERT_EQ(sigaction(SIGQUIT, &marker, &saved_quit), 0);
    // The child signals its parent, as a terminal would signal the whole group.
    const std::string script = "kill -INT " + std::to_string(getpid()) + "; kill -QUIT " +
                               std::to_string(getpid()) + "; exit 7";
    // Status 7 shows the script ran on past both kills, and a zero count shows the parent's
    // handler was never entered.
    EXPECT_EQ(Shell(script), 7u);
    EXPECT_EQ(caught, 0);
    struct sigaction now = {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    // Reading the disposition back shows RunCommand reinstalled the very handler it had replaced.
    EXPECT_EQ(now.sa_handler, marker.sa_handler);
    ASSERT_EQ(sigaction(SIGQUIT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, marker.sa_handler);
    // Puts back the dispositions that were in force before the test.
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGQUIT, &saved_quit, nullptr);
}

// The traced text comes from the same words as the argument vector: an
// empty word that is passed only when not empty shows as an empty place, a
// padded one in its columns, a word shown only never reaches the program.
TEST(CommandLineTest, TextAndArgumentsComeFromTheSameWords) {
    using Pass = CommandWord::Pass;
    struct Case {
        const char* name;
        CommandLine command;
        const char* text;
        std::vector<std::string> arguments;
    };
    // In "empty MAC", the dropped word still leaves its separator, giving two blanks in the text.
    // In the padded case "AB" fills 12 columns (10 pad blanks plus the separator gives 11), while
    // the 12-character word needs no padding. An always-passed empty word gives a trailing blank
    // and an "" argument.
    const Case cases[] = {
        {"plain", PlainCommand({"/bin/ls", "-1", "/x"}), "/bin/ls -1 /x", {"/bin/ls", "-1", "/x"}},
        {"empty MAC",
         {{"/usr/sbin/dravel"}, {.word = "", .pass = Pass::UnlessEmpty}, {"upgrade"}, {"-bc"}},
         "/usr/sbin/dravel  upgrade -bc",
         {"/usr/sbin/dravel", "upgrade", "-bc"}},
        {"padded MAC and a word shown only",
         {{"/usr/sbin/dravel"},
          {"-nseg"},
          {.word = "", .pass = Pass::UnlessEmpty},
          {.word = "0010181A2B3C", .width = 12, .pass = Pass::UnlessEmpty},
          {.word = "AB", .width = 12},
          {.word = ">> /log ", .pass = Pass::Never}},
         "/usr/sbin/dravel -nseg  0010181A2B3C AB           >> /log ",
         {"/usr/sbin/dravel", "-nseg", "0010181A2B3C", "AB"}},
        {"an empty word that is always passed", {{"/bin/true"}, {""}}, "/bin/true ", {"/bin/true", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same case drives both checks, so the text and the argument vector cannot drift apart
        // unnoticed.
        EXPECT_EQ(CommandText(c.command), c.text);
        EXPECT_EQ(CommandArguments(c.command), c.arguments);
    }
}

// With RUN_DEBUG set, both RunCommand and RunCommandOutput write the command text plus " \n" to
// standard error; with the flags cleared nothing is written.
TEST_F(RunCommandTest, TracesTheCommandTextInDebugMode) {
    g_runFlags = RUN_DEBUG;
    testing::internal::CaptureStderr();
    RunCommand({{"/bin/true"}, {.word = "", .pass = CommandWord::Pass::UnlessEmpty}, {"-nseg"}, {"x"}});
    std::string output;
    RunCommandOutput(PlainCommand({"/bin/true", "-1", "/x"}), output);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/bin/true  -nseg x \n/bin/true -1 /x \n");
    // Clearing the global flag here keeps debug tracing from reaching later tests.
    g_runFlags = 0;
    testing::internal::CaptureStderr();
    RunCommand(PlainCommand({"/bin/true"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

}  // namespace telvar::test::upgrade
