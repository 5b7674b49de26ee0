// UMP firmware: programmed through the calls of sim/ump_firmware.h, kept in
// the adapter's directory and reported by MivoGetASFTable from then on.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "images/nvram_layout.h"
#include "sim/sim_control.h"
#include "sim/sim_errors.h"
#include "sim/ump_firmware.h"
#include "tests/sim/sim_test_machine.h"

namespace telvar::test::sim {
namespace {

// A UMP firmware file: its signature, then the version text from its fixed
// offset, then `tail` bytes of body.
Bytes UmpFirmware(const std::string& text, size_t tail = 40) {
    // The file is the fixed offset plus the text plus tail bytes, zero-filled, with the signature
    // at byte 0.
    Bytes file(FILE_VERSION_TEXT_START + text.size() + tail, 0);
    std::memcpy(file.data(), UMP_FILE_SIGNATURE, sizeof UMP_FILE_SIGNATURE);
    std::memcpy(file.data() + FILE_VERSION_TEXT_START, text.data(), text.size());
    for (size_t i = 0; i < tail; ++i) {
        // Body bytes are i * 7 cut to 8 bits, so the body is not all zero and a shifted read-back
        // shows.
        file[FILE_VERSION_TEXT_START + text.size() + i] = static_cast<uint8_t>(i * 7);
    }
    return file;
}

class SimUmpTest : public ::testing::Test {
protected:
    // One adapter with the given settings, initialised and in diagnostic mode.
    void Start(const std::string& settings) {
        // Sixteen zero bytes of NVRAM; the settings are appended to the conf after the MAC line.
        machine.AddAdapter("eth0", "mac = 001122334455\n" + settings, Bytes(16, 0));
        Restart();
    }
    // As a new process: the library starts afresh on the same machine.
    void Restart() {
        // Only what the library kept in the adapter's directory survives the reset, so a result
        // seen after Restart came from disk.
        MivoSimResetProcessState();
        handle = InitAndListHandles().at(0);
        // The UMP calls are refused outside diagnostic mode, so every start enters it.
        ASSERT_EQ(0u, MivoInitDiag(handle));
    }

    // The version text MivoGetASFTable reports, or the failure status.
    std::string AsfText(uint32_t* status = nullptr) {
        MIVO_ASF_TABLE asf{};
        asf.version = MIVO_ASF_RECORD_VERSION;
        uint32_t result = MivoGetASFTable(handle, &asf);
        if (status != nullptr) *status = result;
        // On failure the zeroed record gives an empty string.
        return FieldText(asf.firmware_ver_desc);
    }

    template <size_t N>
    static std::string FieldText(const char (&field)[N]) {
        // strnlen stops at N, so a field filled to its end with no zero still yields all N
        // characters.
        return std::string(field, strnlen(field, N));
    }

    Bytes ReadBack(uint32_t* status) {
        Bytes buffer(MIVO_SIM_UMP_MAX_BYTES);
        uint32_t bytes = 0;
        *status = MivoSimReadUmpFirmware(handle, buffer.data(), MIVO_SIM_UMP_MAX_BYTES, &bytes);
        // On success the buffer is cut to the length the library reported; on failure the result
        // is empty.
        buffer.resize(*status == 0 ? bytes : 0);
        return buffer;
    }

    TempMachine machine;
    uint32_t handle = 0;
};

// asf_version is reported until firmware is programmed, after which the firmware's version text
// replaces it, in this process and after each restart.
TEST_F(SimUmpTest, ProgrammedFirmwareIsReportedInLaterProcessesInsteadOfAsfVersion) {
    Start("asf_version = 5.01 shipped\n");
    EXPECT_EQ("5.01 shipped", AsfText());
    uint32_t status = 0;
    ReadBack(&status);
    EXPECT_EQ(MIVO_SIM_ERR_NO_UMP, status) << "nothing programmed yet";

    const Bytes first = UmpFirmware("UMP 5.03");
    ASSERT_EQ(0u, MivoSimWriteUmpFirmware(handle, first.data(), static_cast<uint32_t>(first.size())));
    EXPECT_EQ("UMP 5.03", AsfText());
    EXPECT_EQ(first, ReadBack(&status));

    Restart();
    EXPECT_EQ("UMP 5.03", AsfText());
    // Three bytes of body make the second file 37 bytes shorter than the first, so an equal
    // read-back proves the old file's tail did not survive.
    const Bytes second = UmpFirmware("UMP 5.04", 3);
    ASSERT_EQ(0u, MivoSimWriteUmpFirmware(handle, second.data(), static_cast<uint32_t>(second.size())));
    Restart();
    EXPECT_EQ("UMP 5.04", AsfText());
    EXPECT_EQ(second, ReadBack(&status));
    EXPECT_EQ(0u, status);

    // Replaced through a temporary file that does not stay behind.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(machine.dir() + "/eth0")) {
        files.insert(entry.path().filename().string());
    }
    EXPECT_EQ((std::set<std::string>{"adapter.conf", "nvram.bin", "ump.bin"}), files);
}

// The text is cut at a zero byte, at the end of a short file and at the
// field's 16 bytes; an adapter without asf_version gets a table once
// programmed.
TEST_F(SimUmpTest, VersionTextComesFromTheFixedOffsetOfTheFirmware) {
    struct Case {
        const char* name;
        Bytes firmware;
        std::string text;
    };
    // The length is given because the literal holds a zero byte; without it the string would stop
    // at "UMP 1.2".
    Bytes with_zero = UmpFirmware(std::string("UMP 1.2\0junk", 12));
    // Twenty-two characters of text; only the first 16 are reported.
    Bytes long_text = UmpFirmware("UMP 7.08 build 1234567");
    // No body, so the file ends right after "UMP".
    Bytes short_file = UmpFirmware("UMP", 0);
    // Four bytes short of the version offset and without the signature; the write is still
    // accepted and the reported text is empty.
    Bytes no_text(FILE_VERSION_TEXT_START - 4, 0x55);
    const Case cases[] = {
        {"zero byte ends the text", with_zero, "UMP 1.2"},
        {"16 bytes at most", long_text, "UMP 7.08 build 1"},
        {"file ends inside the text", short_file, "UMP"},
        {"file ends before the text", no_text, ""},
    };
    // No asf_version, so there is no table until firmware is written.
    Start("");
    uint32_t status = 0;
    AsfText(&status);
    EXPECT_EQ(MIVO_SIM_ERR_NO_ASF, status);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the firmware the previous one wrote.
        ASSERT_EQ(0u, MivoSimWriteUmpFirmware(handle, c.firmware.data(),
                                              static_cast<uint32_t>(c.firmware.size())));
        EXPECT_EQ(c.text, AsfText(&status));
        EXPECT_EQ(0u, status);
    }
}

// With write_protect = 1 the write reports success but stores nothing: the shipped version stays
// and there is nothing to read back.
TEST_F(SimUmpTest, WriteProtectedAdapterAcceptsFirmwareAndKeepsItsOwn) {
    Start("asf_version = 5.01 shipped\nwrite_protect = 1\n");
    const Bytes firmware = UmpFirmware("UMP 5.03");
    EXPECT_EQ(0u, MivoSimWriteUmpFirmware(handle, firmware.data(),
                                          static_cast<uint32_t>(firmware.size())));
    EXPECT_EQ("5.01 shipped", AsfText());
    uint32_t status = 0;
    ReadBack(&status);
    EXPECT_EQ(MIVO_SIM_ERR_NO_UMP, status);
}

TEST_F(SimUmpTest, RefusedCallsChangeNothing) {
    // The adapter's own failure rule hits the third MivoSimWriteUmpFirmware call; the two refused
    // calls before it are counted, so the cases must stay in this order.
    Start("asf_version = 5.01\nfail.MivoSimWriteUmpFirmware@3 = 77\n");
    const Bytes firmware = UmpFirmware("UMP 5.03");
    const uint32_t size = static_cast<uint32_t>(firmware.size());
    uint32_t bytes = 0;
    Bytes small(4);
    struct Case {
        const char* name;
        uint32_t status;
        std::function<uint32_t()> call;
    };
    // Each case must leave the reported text at 5.01: a null or empty buffer, the injected
    // failure, a size one past MIVO_SIM_UMP_MAX_BYTES, a read with no length pointer and both
    // calls outside diagnostic mode.
    const Case cases[] = {
        {"no data", MIVO_SIM_ERR_BAD_ARGUMENT,
         [&] { return MivoSimWriteUmpFirmware(handle, nullptr, size); }},
        {"empty", MIVO_SIM_ERR_BAD_ARGUMENT,
         [&] { return MivoSimWriteUmpFirmware(handle, firmware.data(), 0); }},
        {"injected failure", 77u, [&] { return MivoSimWriteUmpFirmware(handle, firmware.data(), size); }},
        {"too large", MIVO_SIM_ERR_BAD_RANGE,
         [&] { return MivoSimWriteUmpFirmware(handle, firmware.data(), MIVO_SIM_UMP_MAX_BYTES + 1); }},
        {"read without a length", MIVO_SIM_ERR_BAD_ARGUMENT,
         [&] { return MivoSimReadUmpFirmware(handle, small.data(), 4, nullptr); }},
        {"not in diagnostic mode", MIVO_SIM_ERR_NOT_IN_DIAG,
         [&] {
             // Leaving diagnostic mode makes both write and read refuse; it is entered again so
             // the calls after this case run as before.
             EXPECT_EQ(0u, MivoUnInitDiag(handle));
             uint32_t status = MivoSimWriteUmpFirmware(handle, firmware.data(), size);
             EXPECT_EQ(MIVO_SIM_ERR_NOT_IN_DIAG, MivoSimReadUmpFirmware(handle, small.data(), 4, &bytes));
             EXPECT_EQ(0u, MivoInitDiag(handle));
             return status;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.call());
        EXPECT_EQ("5.01", AsfText());
    }

    // A buffer too small for the firmware gets nothing but its length.
    ASSERT_EQ(0u, MivoSimWriteUmpFirmware(handle, firmware.data(), size));
    // A 4-byte buffer is too small: the call fails, reports the firmware's length in bytes and
    // leaves the buffer as it was, all zero.
    EXPECT_EQ(MIVO_SIM_ERR_BAD_RANGE, MivoSimReadUmpFirmware(handle, small.data(), 4, &bytes));
    EXPECT_EQ(size, bytes);
    EXPECT_EQ(Bytes(4, 0), small);
}

TEST_F(SimUmpTest, UmpFileThatIsNotARegularFileIsAnIoFailure) {
    Start("asf_version = 5.01\n");
    // A FIFO at ump.bin: both the ASF table and the read-back report MIVO_SIM_ERR_IO rather than
    // treating it as missing firmware.
    ASSERT_EQ(0, mkfifo(machine.AdapterPath("eth0", "ump.bin").c_str(), 0600));
    uint32_t status = 0;
    AsfText(&status);
    EXPECT_EQ(MIVO_SIM_ERR_IO, status);
    ReadBack(&status);
    EXPECT_EQ(MIVO_SIM_ERR_IO, status);
}

TEST_F(SimUmpTest, CallsAreCountedInTheStatistics) {
    Start("");
    const Bytes firmware = UmpFirmware("UMP 5.03");
    ASSERT_EQ(0u, MivoSimWriteUmpFirmware(handle, firmware.data(),
                                          static_cast<uint32_t>(firmware.size())));
    uint32_t status = 0;
    ReadBack(&status);
    ReadBack(&status);
    // The two UMP calls are counted in the same per-function counters as the interface calls: one
    // write and two reads.
    EXPECT_EQ(1u, MivoSimCallCount("MivoSimWriteUmpFirmware"));
    EXPECT_EQ(2u, MivoSimCallCount("MivoSimReadUmpFirmware"));
}

}  // namespace
}  // namespace telvar::test::sim
