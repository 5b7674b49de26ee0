// The output channels and the log file, step by step: what reaches the
// console, standard error and the log for each sequence of calls.

#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace telvar::test::console {

using namespace e2e;

namespace {

const std::string kLogFile = "/var/opt/telvar/nicfwupg.log";

struct ChannelCase {
    const char* name;
    std::vector<std::string> steps;
    std::string out;
    std::string err;
    bool log_exists;
    std::string log;
};

class OutputChannels : public E2eSandbox {
protected:
    RunResult Probe(const std::vector<std::string>& steps) {
        return RunProgram(BinDir() + "/output_probe", steps);
    }
};

TEST_F(OutputChannels, EachSequenceReachesItsChannels) {
    const ChannelCase cases[] = {
        {"logging never enabled", {"out:a\\n", "log:b\\n"}, "a\n", "", false, ""},
        {"console and log", {"enable", "out:a\\n", "log:b\\n", "out:c\\n"}, "a\nc\n", "", true,
         "a\nb\nc\n"},
        {"silent: the log only", {"silent", "enable", "out:a\\n"}, "", "", true, "a\n"},
        {"console-only lines do not open the log",
         {"enable", "disable", "out:a\\n", "log:b\\n", "enable"}, "a\n", "", false, ""},
        {"console-only line between logged ones",
         {"enable", "out:a\\n", "disable", "out:b\\n", "enable", "out:c\\n"}, "a\nb\nc\n", "", true, "a\nc\n"},
        {"reopened after close, behind what others appended",
         {"enable", "out:a\\n", "close", "append:flasher\\n", "out:b\\n"}, "a\nb\n", "", true,
         "a\nflasher\nb\n"},
        {"close before anything was opened", {"close", "enable", "close", "out:a\\n"}, "a\n", "", true, "a\n"},
        {"trace is silent without debug", {"trace:t\\n"}, "", "", false, ""},
        {"trace with debug", {"debug", "trace:t\\n", "out:a\\n"}, "a\n", "t\n", false, ""},
        {"trace with debug but silent", {"debug", "silent", "trace:t\\n"}, "", "", false, ""},
    };
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(HostPath(kLogFile));
        WriteHostFile(HostPath("/var/opt/telvar/.keep"), "");
        RunResult r = Probe(c.steps);
        EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(Exists(kLogFile), c.log_exists);
        EXPECT_EQ(ReadFile(kLogFile), c.log);
    }
}

TEST_F(OutputChannels, FailedOpenDropsOneMessageAndIsNotRetriedUntilClose) {
    // The log path is a directory: every open fails with EISDIR (21).
    WriteFile(kLogFile + "/keep", "");
    const std::string failed = "Output() open() " + kLogFile + " failed 21\r\n";
    RunResult r = Probe({"debug", "enable", "out:a\\n", "out:b\\n", "log:c\\n", "close", "log:d\\n",
                         "out:e\\n", "close", "close"});
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    // a: dropped by the failed open; b: console only; d: dropped by the
    // second attempt after close; e: console only.
    EXPECT_EQ(r.out, "b\ne\n");
    EXPECT_EQ(r.err, failed + "log_write() open() " + kLogFile + " failed 21\r\n");
}

}  // namespace
}  // namespace telvar::test::console
