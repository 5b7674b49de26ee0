// MIVO_SIM_FAIL: failures of single calls counted over the whole process,
// taken out of the environment so that started programs do not inherit them;
// MIVO_SIM_POWER_CUT: the process ends inside the N-th NVRAM write.
#include <csignal>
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
        unsetenv("MIVO_SIM_POWER_CUT");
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

// Each cut in a process of its own (a death test): its first write goes
// through, the second is cut with `torn` of its 4 words written.
struct PowerCutCase {
    const char* name;
    const char* setting;
    size_t torn;  // words of the second write that reach the NVRAM
};

void PrintTo(const PowerCutCase& c, std::ostream* os) { *os << c.name; }

class SimPowerCutTest : public SimProcessFailTest, public ::testing::WithParamInterface<PowerCutCase> {};

TEST_P(SimPowerCutTest, TheProcessEndsInsideTheNthWriteLeavingItsFirstWords) {
    // The child is forked ("fast" style), so that it writes this machine.
    GTEST_FLAG_SET(death_test_style, "fast");
    machine.AddAdapter("a", "mac = 001122334455\n", nvram);
    const Bytes ones(16, 0xA5), twos(16, 0x5A);
    const PowerCutCase& c = GetParam();
    auto cut_run = [&]() {
        setenv("MIVO_SIM_POWER_CUT", c.setting, 1);
        MivoSimResetProcessState();
        std::vector<uint32_t> handles = InitAndListHandles();
        if (handles.size() != 1 || MivoInitDiag(handles[0]) != 0) std::_Exit(1);
        if (MivoWriteFirmware(handles[0], 0, ones.data(), 1, Key()) != 0) std::_Exit(2);  // write 1
        MivoWriteFirmware(handles[0], 0, twos.data(), 4, Key());                           // write 2: cut
        std::_Exit(3);
    };
    EXPECT_EXIT(cut_run(), ::testing::KilledBySignal(SIGKILL), "");
    Bytes expected = nvram;
    std::copy(ones.begin(), ones.begin() + 4, expected.begin());
    std::copy(twos.begin(), twos.begin() + static_cast<long>(4 * c.torn), expected.begin());
    EXPECT_EQ(expected, machine.ReadNvram("a"));
}

INSTANTIATE_TEST_SUITE_P(Cuts, SimPowerCutTest,
                         ::testing::Values(PowerCutCase{"Before", "2", 0}, PowerCutCase{"NoWordWritten", "2:0", 0},
                                           PowerCutCase{"Torn", "2:3", 3}, PowerCutCase{"WholeWrite", "2:9", 4}),
                         [](const ::testing::TestParamInfo<PowerCutCase>& info) { return std::string(info.param.name); });

TEST_F(SimProcessFailTest, PowerCutStaysWithItsProcessAndAMalformedOneFailsTheStart) {
    machine.AddAdapter("a", "mac = 001122334455\n", nvram);
    setenv("MIVO_SIM_POWER_CUT", "1", 1);
    MivoSimResetProcessState();
    EXPECT_EQ(nullptr, getenv("MIVO_SIM_POWER_CUT"));
    // A fresh process no longer sees it: the write goes through.
    MivoSimResetProcessState();
    std::vector<uint32_t> handles = InitAndListHandles();
    ASSERT_EQ(1u, handles.size());
    ASSERT_EQ(0u, MivoInitDiag(handles[0]));
    const Bytes word(4, 0xEE);
    EXPECT_EQ(0u, MivoWriteFirmware(handles[0], 0, word.data(), 1, Key()));
    MivoUninitialize();

    for (const char* setting : {"0", "x", "1:", "1:y", "-1"}) {
        SCOPED_TRACE(setting);
        setenv("MIVO_SIM_POWER_CUT", setting, 1);
        MivoSimResetProcessState();
        testing::internal::CaptureStderr();
        EXPECT_EQ(MIVO_SIM_ERR_CONFIG, MivoInitializeEx(nullptr));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, err.rfind("mivo-sim: MIVO_SIM_POWER_CUT: ", 0)) << err;
    }
    MivoSimResetProcessState();
}

}  // namespace
}  // namespace telvar::test::sim
