// MIVO_SIM_FAIL: failures of single calls counted over the whole process,
// taken out of the environment so that started programs do not inherit them.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "sim/sim_control.h"
#include "sim/sim_errors.h"
#include "tests/sim/sim_test_machine.h"

namespace telvar::test::sim {
namespace {

class SimProcessFailTest : public ::testing::Test {
protected:
    // Sets the variable and starts a fresh process state, which takes it.
    void StartWith(const char* setting) {
        setenv("MIVO_SIM_FAIL", setting, 1);
        MivoSimResetProcessState();
    }
    void TearDown() override {
        unsetenv("MIVO_SIM_FAIL");
        MivoSimResetProcessState();
    }

    TempMachine machine;
    const Bytes nvram = CountingBytes(16);
};

TEST_F(SimProcessFailTest, NthCallOfTheProcessFailsWhicheverAdapterItNames) {
    machine.AddAdapter("a", "mac = 001122334455\n", nvram);
    machine.AddAdapter("b", "mac = 001122334466\nfail.MivoReadFirmware@2 = 55\n", nvram);
    StartWith("MivoReadFirmware@2=77,MivoInitDiag@3=0x4E");
    // Taken away at once: a program started now does not see it.
    EXPECT_EQ(nullptr, getenv("MIVO_SIM_FAIL"));

    std::vector<uint32_t> handles = InitAndListHandles();
    ASSERT_EQ(2u, handles.size());
    uint8_t word[4];
    auto read = [&](uint32_t h) { return MivoReadFirmware(h, 0, word, 1, Key()); };
    ASSERT_EQ(0u, MivoInitDiag(handles[0]));
    ASSERT_EQ(0u, MivoInitDiag(handles[1]));
    EXPECT_EQ(0u, read(handles[0]));   // process call 1
    EXPECT_EQ(77u, read(handles[1]));  // process call 2, b's first
    // The failed call still counted as b's first: its own @2 comes next.
    EXPECT_EQ(55u, read(handles[1]));
    EXPECT_EQ(0u, read(handles[0]));
    EXPECT_EQ(78u, MivoInitDiag(handles[0]));
    EXPECT_EQ(0u, MivoInitDiag(handles[0]));
    EXPECT_EQ(4u, MivoSimCallCount("MivoReadFirmware"));

    // A fresh process takes the variable again; it is gone, so nothing fails.
    MivoSimResetProcessState();
    handles = InitAndListHandles();
    ASSERT_EQ(0u, MivoInitDiag(handles[0]));
    EXPECT_EQ(0u, read(handles[0]));
    EXPECT_EQ(0u, read(handles[0]));
}

TEST_F(SimProcessFailTest, EveryFunctionCanFailIncludingVersionAndShutdown) {
    machine.AddAdapter("a", "mac = 001122334455\n", nvram);
    StartWith("MivoGetVersion@1=5,MivoUninitialize@1=6,MivoInitializeEx@1=7");
    uint32_t major = 99, minor = 98, build = 97;
    EXPECT_EQ(5u, MivoGetVersion(&major, &minor, &build));
    EXPECT_EQ(99u, major);  // left unwritten
    EXPECT_EQ(98u, minor);
    EXPECT_EQ(97u, build);
    EXPECT_EQ(0u, MivoGetVersion(&major, &minor, &build));
    EXPECT_EQ(3u, major);
    EXPECT_EQ(7u, MivoInitializeEx(nullptr));
    uint32_t count = 0;
    EXPECT_EQ(MIVO_SIM_ERR_NOT_INITIALISED, MivoGetNumPhyNicEx(&count));
    ASSERT_EQ(0u, MivoInitializeEx(nullptr));
    EXPECT_EQ(6u, MivoUninitialize());
    EXPECT_EQ(0u, MivoGetNumPhyNicEx(&count));  // still initialised
    EXPECT_EQ(1u, count);
    EXPECT_EQ(0u, MivoUninitialize());
}

TEST_F(SimProcessFailTest, MalformedSettingFailsTheStartWithOneComplaint) {
    machine.AddAdapter("a", "mac = 001122334455\n", nvram);
    const char* const settings[] = {
        "MivoReadFirmware=6",            // no call number
        "MivoNoSuchCall@1=6",            // no such function
        "MivoReadFirmware@0=6",          // calls count from 1
        "MivoReadFirmware@1=0",          // a failure needs a non-zero code
        "MivoReadFirmware@1=6,MivoInitDiag@x=6",
        "MivoReadFirmware@1=6,MivoReadFirmware@1=7",  // one call failed twice
    };
    for (const char* setting : settings) {
        SCOPED_TRACE(setting);
        StartWith(setting);
        testing::internal::CaptureStderr();
        EXPECT_EQ(MIVO_SIM_ERR_CONFIG, MivoInitializeEx(nullptr));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, err.rfind("mivo-sim: MIVO_SIM_FAIL: ", 0)) << err;
        EXPECT_EQ(err.size() - 1, err.find('\n')) << err;
    }
}

}  // namespace
}  // namespace telvar::test::sim
