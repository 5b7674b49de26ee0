// Call statistics: in-process counters and the file written at process exit.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/sim_control.h"
#include "tests/sim/sim_test_machine.h"

namespace telvar::test::sim {
namespace {

class SimStatsTest : public ::testing::Test {
protected:
    // write_protect = 0 so firmware writes go through and their words are counted.
    void SetUp() override {
        machine.AddAdapter("eth0", "mac = 001122334455\nwrite_protect = 0\n", Bytes(16, 0));
    }

    TempMachine machine;
};

TEST_F(SimStatsTest, FailedCallsCountAndOnlyTransfersCountWords) {
    uint32_t handle = InitAndListHandles().at(0);
    Bytes buffer(16);
    // Refused calls are counted too, with no words: this is the first of the four MivoReadFirmware
    // calls.
    EXPECT_NE(0u, MivoReadFirmware(handle, 0, buffer.data(), 1, Key()));  // not in diag mode
    ASSERT_EQ(0u, MivoInitDiag(handle));
    ASSERT_EQ(0u, MivoReadFirmware(handle, 0, buffer.data(), 4, Key()));
    // Reads of 4 and 3 words give the 7 words expected below; 3 words from byte 4 end exactly at
    // byte 16.
    ASSERT_EQ(0u, MivoReadFirmware(handle, 4, buffer.data(), 3, Key()));
    // Five words from byte 0 would end at byte 20, past the 16-byte NVRAM, so it is refused and
    // adds a call but no words.
    EXPECT_NE(0u, MivoReadFirmware(handle, 0, buffer.data(), 5, Key()));  // past the end
    ASSERT_EQ(0u, MivoWriteFirmware(handle, 8, buffer.data(), 2, Key()));
    // A wrong key is refused: two write calls in all, with only the first one's 2 words counted.
    EXPECT_NE(0u, MivoWriteFirmware(handle, 8, buffer.data(), 2, "{}"));

    struct Case {
        const char* function;
        uint32_t calls;
        uint64_t words;
    };
    // Functions never called and names the library does not know both report zero.
    const Case cases[] = {
        {"MivoGetVersion", 0, 0},     {"MivoInitializeEx", 1, 0},  {"MivoGetNumPhyNicEx", 1, 0},
        {"MivoInitDiag", 1, 0},       {"MivoReadFirmware", 4, 7},  {"MivoWriteFirmware", 2, 2},
        {"MivoNoSuchFunction", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.calls, MivoSimCallCount(c.function)) << c.function;
        EXPECT_EQ(c.words, MivoSimWordCount(c.function)) << c.function;
    }
    // A null name reports zero rather than failing.
    EXPECT_EQ(0u, MivoSimCallCount(nullptr));

    // Reset clears the counters, as a fresh process would have none.
    MivoSimResetProcessState();
    EXPECT_EQ(0u, MivoSimCallCount("MivoReadFirmware"));
    EXPECT_EQ(0u, MivoSimWordCount("MivoReadFirmware"));
}

// Runs in a forked child: a short session that ends with exit(), as the
// utility does.
[[noreturn]] void RunChildSession(const std::string& stats_path) {
    // Reset in the child so the counts start from zero, not from what the parent held before the
    // fork.
    MivoSimResetProcessState();
    setenv("MIVO_SIM_STATS", stats_path.c_str(), 1);
    uint32_t major, minor, build, count = 0, handle = 0;
    uint8_t buffer[8];
    MivoGetVersion(&major, &minor, &build);
    MivoInitializeEx(nullptr);
    MivoGetNumPhyNicEx(&count);
    MivoGetAllPhyNicHandles(&handle, 1);
    MivoInitDiag(handle);
    MivoReadFirmware(handle, 0, buffer, 2, Key());
    MivoReadFirmware(handle, 8, buffer, 2, Key());
    MivoReadFirmware(handle, 8, buffer, 2, nullptr);  // refused: no words
    MIVO_ASF_TABLE asf{};
    asf.version = MIVO_ASF_RECORD_VERSION;
    MivoGetASFTable(handle, &asf);  // refused: no ASF table
    // exit rather than _Exit, so the library's exit-time handling runs and writes the file.
    exit(0);
}

// The file is pre-filled so the test shows lines are appended; functions never called get no line.
// MivoReadFirmware shows three calls and 2 + 2 words, the refused third adding none.
TEST_F(SimStatsTest, ProcessExitAppendsOneLinePerCalledFunctionInInterfaceOrder) {
    const std::string stats_path = machine.dir() + "/stats.txt";
    machine.WriteFile("stats.txt", "earlier run\n");
    fflush(nullptr);  // the child must not write the parent's buffered output again
    pid_t child = fork();
    ASSERT_NE(-1, child);
    // The child never returns from RunChildSession, so it cannot run the parent's remaining
    // assertions.
    if (child == 0) RunChildSession(stats_path);
    int wait_status = 0;
    ASSERT_EQ(child, waitpid(child, &wait_status, 0));
    // The child must have exited normally, not been killed, for the file to be complete.
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(0, WEXITSTATUS(wait_status));

    std::ifstream in(stats_path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ("earlier run\n"
              "MivoGetVersion calls=1 words=0\n"
              "MivoInitializeEx calls=1 words=0\n"
              "MivoGetNumPhyNicEx calls=1 words=0\n"
              "MivoGetAllPhyNicHandles calls=1 words=0\n"
              "MivoInitDiag calls=1 words=0\n"
              "MivoReadFirmware calls=3 words=4\n"
              "MivoGetASFTable calls=1 words=0\n",
              text.str());
}

}  // namespace
}  // namespace telvar::test::sim
