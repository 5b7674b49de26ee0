// Who may run an upgrade: root as the real or the effective user, checked by
// the upgrade driver before the log and the library.

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace telvar::test::utility {

using namespace e2e;

namespace {

const std::string kBanner = "Telvar Gigabit Server Adapter Firmware Upgrade Utility\n";
const std::string kNoAdapters = "No supported network adapters for firmware upgrade.\n";
const std::string kLogFile = "/var/opt/telvar/nicfwupg.log";

class RootCheck : public E2eSandbox {};

TEST_F(RootCheck, UpgradeNeedsRootAsRealOrEffectiveUser) {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root on the host";
    // A real user other than root with root as effective user is what a
    // set-user-ID start gives; the loader then ignores the run path that
    // finds the build's library, so only the other two cases run here.
    struct Case {
        const char* name;
        std::vector<std::string> setpriv;
        std::string out;
        bool logged;
    };
    const std::string denied = "Permission denied - must have root priveleges\n";
    // The other user may not reach the build tree at all (a checkout under
    // /root): the utility and its library run from copies inside the
    // sandbox, where the run path $ORIGIN/../lib finds the library.
    const std::string tool = "/opt/telvar/bin/telvarnicfwupg";
    WriteFile(tool, ReadHostFile(ToolPath()), 0755);
    WriteFile("/opt/telvar/lib/libmivo_x64.so.6", ReadHostFile(BuildDir() + "/lib/libmivo_x64.so.6"), 0755);
    const Case cases[] = {
        {"neither is root", {"--reuid=65534", "--regid=65534", "--clear-groups"}, denied, false},
        {"root", {}, kBanner + kNoAdapters, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(HostPath(kLogFile));
        std::vector<std::string> args = c.setpriv;
        args.push_back("--");
        args.push_back(tool);
        RunResult r = RunProgram("/usr/bin/setpriv", args);
        EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(Exists(kLogFile), c.logged);
    }
}

}  // namespace
}  // namespace telvar::test::utility
