// What reaches the console and the log when the log cannot be opened, and
// of a silent run.

#include <string>

#include "tests/e2e/e2e_harness.h"

namespace telvar::test::console {

using namespace e2e;

namespace {

const std::string kBanner = "Telvar Gigabit Server Adapter Firmware Upgrade Utility\n";
const std::string kNoAdapters = "No supported network adapters for firmware upgrade.\n";
const std::string kLogFile = "/var/opt/telvar/nicfwupg.log";

class Output : public E2eSandbox {};

TEST_F(Output, UnopenableLogDropsOnlyTheMessageThatTriedToOpenIt) {
    // A directory where the log file should be: the open fails once, the
    // banner that tried it is lost, and later lines reach the console
    // without a new attempt.
    WriteFile(kLogFile + "/keep", "");
    RunResult r = Run({});
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(r);
    EXPECT_EQ(r.out, kNoAdapters);
    EXPECT_EQ(r.err, "");
}

TEST_F(Output, SilentRunWritesTheLogOnly) {
    WriteFile(kLogFile, "earlier run\n");
    RunResult r = Run({"-s"});
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(kLogFile), "earlier run\n" + kBanner + kNoAdapters);
}

}  // namespace
}  // namespace telvar::test::console
