// A run whose console output cannot be written must not report success.

#include <string>

#include "tests/e2e/e2e_harness.h"
#include "sim/tool/sim_machine.h"

namespace telvar::test::console {

using namespace e2e;

namespace {

class ConsoleFailure : public E2eSandbox {
protected:
    void AddAdapter() {
        fixture::NvramSpec spec;
        spec.mac = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x01};
        spec.vendor_id = 0x1A2B;
        spec.device_id = 0x1660;
        spec.subsys_vendor_id = 0x1A2B;
        spec.subsys_device_id = 0x7051;
        spec.bc_major = 3;
        spec.bc_minor = 12;
        fixture::WriteSimAdapter(SimDir(), "eth0", fixture::IdentityConf(spec),
                                 fixture::BuildNvram(spec));
    }
    // Runs the utility with its standard output sent to `target`.
    RunResult RunInto(const std::string& target, const std::string& args) {
        return RunProgram("/bin/sh", {"-c", "exec \"$0\" " + args + " >" + target, ToolPath()});
    }
};

TEST_F(ConsoleFailure, ReportToFullDeviceExitsWithErrors) {
    AddAdapter();
    const RunResult full = RunInto("/dev/full", "-c");
    EXPECT_EQ(full.exit_code, 3) << testing::PrintToString(full);
    EXPECT_EQ(full.err, "telvarnicfwupg: console output could not be written: "
                        "No space left on device\n");

    // The same report to a device that takes it is a success.
    const RunResult null = RunInto("/dev/null", "-c");
    EXPECT_EQ(null.exit_code, 0) << testing::PrintToString(null);
    EXPECT_EQ(null.err, "");
}

TEST_F(ConsoleFailure, UsageToFullDeviceExitsWithErrors) {
    const RunResult full = RunInto("/dev/full", "-h");
    EXPECT_EQ(full.exit_code, 3) << testing::PrintToString(full);
    EXPECT_NE(full.err.find("console output could not be written"), std::string::npos) << testing::PrintToString(full);
}

}  // namespace
}  // namespace telvar::test::console
