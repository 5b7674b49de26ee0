// Diagnostic mode, NVRAM and NIC-memory access, and injected failures.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "sim/sim_control.h"
#include "sim/sim_errors.h"
#include "tests/sim/sim_test_machine.h"

namespace telvar::test::sim {
namespace {

// Drives the simulated adapter library through diagnostic mode, firmware reads and writes of the
// adapter's NVRAM, NIC register reads, and failures injected by conf settings. SimAccessTest adds
// one adapter "eth0" whose NVRAM is CountingBytes(64) and puts it in diagnostic mode; Read wraps
// MivoReadFirmware, counting in 4-byte words. The checks compare what the library reports with the
// backing file, read directly through TempMachine, so both views must agree. SimFailTest starts
// from an empty machine and adds its own adapters, using MivoUninitialize and
// MivoSimResetProcessState to show where per-process call counts continue and where they restart.
constexpr size_t kNvramSize = 64;
// Written into the adapter conf as a decimal string by std::to_string; a register read at NIC
// offset 0x7014 must return it unchanged.
constexpr uint32_t kFlashCfg = 0x03000001;

class SimAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine.AddAdapter("eth0",
                           "mac = 001122334455\nwrite_protect = 0\nflash_cfg = " +
                               std::to_string(kFlashCfg) + "\n",
                           nvram);
        // at(0) throws if no handle is listed, which fails SetUp instead of using a missing
        // handle.
        handle = InitAndListHandles().at(0);
        ASSERT_EQ(0u, MivoInitDiag(handle));
    }

    Bytes Read(uint32_t offset, uint32_t words) {
        // Widening to size_t before the multiply keeps a large word count from wrapping in 32
        // bits.
        Bytes data(size_t{words} * 4);
        EXPECT_EQ(0u, MivoReadFirmware(handle, offset, data.data(), words, Key()));
        return data;
    }

    TempMachine machine;
    const Bytes nvram = CountingBytes(kNvramSize);
    uint32_t handle = 0;
};

TEST_F(SimAccessTest, ReadsBytesInNvramOrder) {
    EXPECT_EQ(nvram, Read(0, kNvramSize / 4));
    // Offset 60 with one word reads the last four bytes of the 64-byte part, since 60 + 4 = 64.
    EXPECT_EQ(Bytes(nvram.begin() + 60, nvram.end()), Read(60, 1));
    uint8_t unused;
    // A zero-word read at offset 64 ends exactly at the size, so the range check must accept an
    // end equal to the size.
    EXPECT_EQ(0u, MivoReadFirmware(handle, kNvramSize, &unused, 0, Key()))
        << "an empty read at the end is in range";
}

// The same checks guard reads and writes; a refused write leaves the file alone.
TEST_F(SimAccessTest, RefusesAccessOutsideDiagModeUnalignedOutOfRangeOrWithoutKey) {
    // Builds a key from the first 37 characters of Key() followed by "0", which the library must
    // refuse.
    const std::string wrong_key = std::string(Key()).substr(0, 37) + "0";
    struct Case {
        const char* name;
        bool leave_diag;
        uint32_t offset;
        uint32_t words;
        const char* key;
        bool null_buffer;
        uint32_t status;
    };
    // Every case except the first stays in diagnostic mode. "offset past the end" shows that
    // offset 68 with zero words is refused even though nothing would be touched, unlike offset 64
    // in the previous test.
    const Case cases[] = {
        {"not in diag mode", true, 0, 1, Key(), false, MIVO_SIM_ERR_NOT_IN_DIAG},
        {"unaligned", false, 2, 1, Key(), false, MIVO_SIM_ERR_BAD_RANGE},
        {"unaligned, no words", false, 1, 0, Key(), false, MIVO_SIM_ERR_BAD_RANGE},
        {"one word past the end", false, 60, 2, Key(), false, MIVO_SIM_ERR_BAD_RANGE},
        {"offset past the end", false, kNvramSize + 4, 0, Key(), false, MIVO_SIM_ERR_BAD_RANGE},
        // 0xFFFFFFFC + 4 * 0x40000001 wraps to 0 in 32 bits.
        {"wrapping range", false, 0xFFFFFFFC, 0x40000001, Key(), false, MIVO_SIM_ERR_BAD_RANGE},
        {"wrong key", false, 0, 1, wrong_key.c_str(), false, MIVO_SIM_ERR_BAD_KEY},
        {"key prefix", false, 0, 1, "{6F1C", false, MIVO_SIM_ERR_BAD_KEY},
        {"no key", false, 0, 1, nullptr, false, MIVO_SIM_ERR_BAD_KEY},
        {"no buffer", false, 0, 1, Key(), true, MIVO_SIM_ERR_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.leave_diag) {
            ASSERT_EQ(0u, MivoUnInitDiag(handle));
        }
        // The 0xEE filling makes any bytes that a refused read copied show up in the comparison
        // below.
        Bytes buffer(8, 0xEE);
        void* data = c.null_buffer ? nullptr : buffer.data();
        EXPECT_EQ(c.status, MivoReadFirmware(handle, c.offset, data, c.words, c.key));
        // The same buffer is then offered to a write, which must leave both the buffer and the
        // file unchanged.
        EXPECT_EQ(c.status, MivoWriteFirmware(handle, c.offset, data, c.words, c.key));
        EXPECT_EQ(Bytes(8, 0xEE), buffer);
        EXPECT_EQ(nvram, machine.ReadNvram("eth0"));
        // Diagnostic mode is entered again so that later cases fail only on their own check.
        if (c.leave_diag) {
            ASSERT_EQ(0u, MivoInitDiag(handle));
        }
    }
    EXPECT_EQ(0u, MivoUnInitDiag(handle));
    // Leaving diagnostic mode a second time is itself refused with NOT_IN_DIAG.
    EXPECT_EQ(MIVO_SIM_ERR_NOT_IN_DIAG, MivoUnInitDiag(handle));
}

TEST_F(SimAccessTest, WritesInPlaceAndTheFileIsReadAtEveryCall) {
    const Bytes words = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
    // Two words at byte offset 8 replace exactly bytes 8 to 15 of the file; the expected copy
    // below checks that no other byte changed.
    ASSERT_EQ(0u, MivoWriteFirmware(handle, 8, words.data(), 2, Key()));
    Bytes expected = nvram;
    std::copy(words.begin(), words.end(), expected.begin() + 8);
    EXPECT_EQ(expected, machine.ReadNvram("eth0"));
    EXPECT_EQ(expected, Read(0, kNvramSize / 4));

    // Another process rewrites the file, even to a larger device: seen at once.
    Bytes replaced = CountingBytes(kNvramSize * 2);
    // Changing the first byte makes the new content differ from anything the library saw before.
    replaced[0] = 0x77;
    machine.WriteNvram("eth0", replaced);
    // Reading 32 words (128 bytes) succeeds only if the range check uses the file's current size,
    // not the 64 bytes present at initialisation.
    EXPECT_EQ(replaced, Read(0, kNvramSize * 2 / 4));

    // And a fresh initialisation sees the written content too.
    ASSERT_EQ(0u, MivoUninitialize());
    // After MivoUninitialize, the handles are listed again and diagnostic mode is re-entered
    // before reading.
    handle = InitAndListHandles().at(0);
    ASSERT_EQ(0u, MivoInitDiag(handle));
    EXPECT_EQ(replaced, Read(0, kNvramSize * 2 / 4));
}

// write_protect is a number like every other setting: any non-zero value
// protects, and without the key the part is writable.
TEST_F(SimAccessTest, WriteProtectedPartAcceptsWritesAndKeepsItsContent) {
    struct Case {
        const char* setting;
        bool protect;
    };
    // The empty setting leaves write_protect absent, which counts as unprotected; the 0x forms
    // show that hex is parsed like decimal.
    const Case cases[] = {
        {"", false},
        {"write_protect = 0\n", false},
        {"write_protect = 0x0\n", false},
        {"write_protect = 1\n", true},
        {"write_protect = 0x1\n", true},
        {"write_protect = 2\n", true},
    };
    const Bytes zeros(8, 0);
    Bytes written = nvram;
    // This is what an unprotected part holds after the first write zeroes bytes 0 to 7.
    std::fill(written.begin(), written.begin() + 8, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // AddAdapter puts back the original NVRAM on each pass, so every case starts from the same
        // content.
        machine.AddAdapter("eth0", "mac = 001122334455\n" + std::string(c.setting), nvram);
        ASSERT_EQ(0u, MivoUninitialize());
        handle = InitAndListHandles().at(0);
        ASSERT_EQ(0u, MivoInitDiag(handle));
        // A protected part still reports success; only the file shows whether the write took
        // effect.
        EXPECT_EQ(0u, MivoWriteFirmware(handle, 0, zeros.data(), 2, Key()));
        // The range is still checked on a protected part: 60 + 8 = 68 is past 64 bytes.
        EXPECT_EQ(MIVO_SIM_ERR_BAD_RANGE, MivoWriteFirmware(handle, 60, zeros.data(), 2, Key()));
        EXPECT_EQ(c.protect ? nvram : written, machine.ReadNvram("eth0"));
        EXPECT_EQ(c.protect ? nvram : written, Read(0, kNvramSize / 4));
    }
}

TEST_F(SimAccessTest, NicMemoryIsARegisterWindowWithTheFlashConfiguration) {
    struct Case {
        uint32_t space;
        uint32_t offset;
        uint32_t status;
        uint32_t value;
    };
    // Space 0 accepts aligned offsets 0x0000 to 0xFFFC and reads 0 at each of them except 0x7014.
    // 0x7016 is unaligned, 0x10000 is one past the window, and space 1 is refused; on refusal,
    // value keeps its 0xEE.
    const Case cases[] = {
        {0, 0x7014, 0, kFlashCfg},
        {0, 0x7010, 0, 0},
        {0, 0x0000, 0, 0},
        {0, 0xFFFC, 0, 0},
        {0, 0x7016, MIVO_SIM_ERR_BAD_RANGE, 0xEE},
        {0, 0x10000, MIVO_SIM_ERR_BAD_RANGE, 0xEE},
        {0, 0xFFFFFFFC, MIVO_SIM_ERR_BAD_RANGE, 0xEE},
        {1, 0x7014, MIVO_SIM_ERR_BAD_ARGUMENT, 0xEE},
    };
    for (const Case& c : cases) {
        uint32_t value = 0xEE;
        EXPECT_EQ(c.status, MivoReadNicMem(handle, c.space, c.offset, &value, Key()))
            << c.space << ":" << c.offset;
        EXPECT_EQ(c.value, value) << c.space << ":" << c.offset;
    }
    uint32_t value = 0;
    // A key of the wrong form is refused before anything is read.
    EXPECT_EQ(MIVO_SIM_ERR_BAD_KEY, MivoReadNicMem(handle, 0, 0x7014, &value, "{}"));
    EXPECT_EQ(MIVO_SIM_ERR_BAD_ARGUMENT, MivoReadNicMem(handle, 0, 0x7014, nullptr, Key()));
    ASSERT_EQ(0u, MivoUnInitDiag(handle));
    // Register reads, like firmware access, need diagnostic mode.
    EXPECT_EQ(MIVO_SIM_ERR_NOT_IN_DIAG, MivoReadNicMem(handle, 0, 0x7014, &value, Key()));
}

class SimFailTest : public ::testing::Test {
protected:
    TempMachine machine;
    const Bytes nvram = CountingBytes(16);
};

// fail.F = N makes every call of F on that adapter return N, while fail.F@k = N fails only the
// k-th call; 0x2A comes back as 42.
TEST_F(SimFailTest, AdapterFailuresHitEveryOrOnlyTheNthCallOfThatAdapterAndFunction) {
    machine.AddAdapter("a",
                       "mac = 001122334455\n"
                       "fail.MivoGetZOLTNicInfoEx = 0x2A\n"
                       "fail.MivoReadFirmware@2 = 55\n"
                       "fail.MivoReadFirmware@4 = 56\n",
                       nvram);
    machine.AddAdapter("b", "mac = 001122334455\n", nvram);
    std::vector<uint32_t> handles = InitAndListHandles();
    ASSERT_EQ(2u, handles.size());
    MIVO_NIC_INFO info{};
    info.version = MIVO_RECORD_VERSION;
    uint8_t word[4];
    auto read = [&](uint32_t h) { return MivoReadFirmware(h, 0, word, 1, Key()); };
    for (uint32_t h : handles) ASSERT_EQ(0u, MivoInitDiag(h));

    // Every call on adapter a fails with 42, while adapter b answers normally.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(42u, MivoGetZOLTNicInfoEx(handles[0], &info));
    EXPECT_EQ(0u, MivoGetZOLTNicInfoEx(handles[1], &info));

    // Calls of the other adapter and of other functions do not advance the count.
    EXPECT_EQ(0u, read(handles[0]));
    EXPECT_EQ(0u, read(handles[1]));
    EXPECT_EQ(0u, MivoReadNicMem(handles[0], 0, 0, reinterpret_cast<uint32_t*>(word), Key()));
    // This is adapter a's second MivoReadFirmware call; the earlier read of a was the first, and
    // neither the call on b nor the register read is counted.
    EXPECT_EQ(55u, read(handles[0]));
    // A third call is not listed, so it succeeds.
    EXPECT_EQ(0u, read(handles[0]));
    // The count is per process: a re-initialisation does not restart it.
    ASSERT_EQ(0u, MivoUninitialize());
    handles = InitAndListHandles();
    ASSERT_EQ(0u, MivoInitDiag(handles[0]));
    // Counting continues across the re-initialisation, so this is call four, which hits @4.
    EXPECT_EQ(56u, read(handles[0]));
    EXPECT_EQ(0u, read(handles[0]));

    // A fresh process starts counting again.
    MivoSimResetProcessState();
    handles = InitAndListHandles();
    ASSERT_EQ(0u, MivoInitDiag(handles[0]));
    // After the reset this is call one again, and the next read is call two, which fails with 55.
    EXPECT_EQ(0u, read(handles[0]));
    EXPECT_EQ(55u, read(handles[0]));
}

TEST_F(SimFailTest, InjectedFailureDoesNotDoTheWork) {
    // @1 fails only the first MivoInitDiag on this adapter.
    machine.AddAdapter("a", "mac = 001122334455\nfail.MivoInitDiag@1 = 9\n", nvram);
    uint32_t handle = InitAndListHandles().at(0);
    uint8_t word[4];
    EXPECT_EQ(9u, MivoInitDiag(handle));
    // The failed call did not enter diagnostic mode, so the read is refused.
    EXPECT_EQ(MIVO_SIM_ERR_NOT_IN_DIAG, MivoReadFirmware(handle, 0, word, 1, Key()));
    EXPECT_EQ(0u, MivoInitDiag(handle));
    EXPECT_EQ(0u, MivoReadFirmware(handle, 0, word, 1, Key()));
}

TEST_F(SimFailTest, LibraryFailuresHitEveryCall) {
    machine.AddAdapter("a", "mac = 001122334455\n", nvram);
    uint32_t count = 0;
    uint32_t handles[1];
    struct Case {
        const char* setting;
        uint32_t init_status;
        uint32_t code;
        std::function<uint32_t()> call;
    };
    // These settings sit in library.conf rather than an adapter's conf. Only the MivoInitializeEx
    // case makes initialisation itself fail; 0x13 comes back as 19.
    const Case cases[] = {
        {"fail.MivoInitializeEx = 17", 17, 17, [] { return MivoInitializeEx(nullptr); }},
        {"fail.MivoGetNumPhyNicEx = 18", 0, 18, [&] { return MivoGetNumPhyNicEx(&count); }},
        {"fail.MivoGetAllPhyNicHandles = 0x13", 0, 19,
         [&] { return MivoGetAllPhyNicHandles(handles, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // Each case starts from a fresh process state before its own library.conf is written.
        MivoSimResetProcessState();
        machine.WriteFile("library.conf", std::string(c.setting) + "\n");
        EXPECT_EQ(c.init_status, MivoInitializeEx(nullptr));
        // Two calls show that the failure is not limited to the first call.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(c.code, c.call());
    }
}

}  // namespace
}  // namespace telvar::test::sim
