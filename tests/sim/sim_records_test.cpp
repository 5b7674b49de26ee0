// Enumeration, handles, the records the library fills and the calls refused
// before initialisation or for unknown handles.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "sim/sim_control.h"
#include "sim/sim_errors.h"
#include "sim/ump_firmware.h"
#include "tests/sim/sim_test_machine.h"

namespace telvar::test::sim {
namespace {

// Sixteen zero bytes, room for four 32-bit words; every adapter in this file starts with this
// NVRAM, so a write shows against a known background.
const Bytes kSmallNvram(16, 0);

// Each test gets its own TempMachine, whose constructor points MIVO_SIM_DIR at a fresh directory
// and resets the library's process state, so no test sees another's adapters or handles.
class SimRecordsTest : public ::testing::Test {
protected:
    // The version is set before the call because the library refuses a record whose version member
    // is wrong; a failure is reported but the zero-filled record is still returned, so the checks
    // that follow show what was missing.
    MIVO_PHY_NIC PhyNic(uint32_t handle) {
        MIVO_PHY_NIC nic{};
        nic.version = MIVO_RECORD_VERSION;
        EXPECT_EQ(0u, MivoGetPhyNic(handle, &nic));
        return nic;
    }

    TempMachine machine;
};

// The expected order follows byte values: 'E' is 0x45, 'b' is 0x62 and 'e' is 0x65, giving Eth2,
// b, eth0, eth1; the dot directory and the two plain files must not appear, which the count of 4
// checks.
TEST_F(SimRecordsTest, EnumeratesAdapterDirectoriesInByteOrderWithDistinctHandles) {
    // Upper case sorts before lower case in byte order; files and dot-entries
    // are not adapters.
    for (const char* name : {"eth1", "eth0", "Eth2", "b"}) {
        machine.AddAdapter(name, "mac = 001122334455\n", kSmallNvram);
    }
    machine.AddAdapter(".hidden", "mac = 001122334455\n", kSmallNvram);
    machine.WriteFile("zz-not-an-adapter", "");
    machine.WriteFile("library.conf", "version = 3.0.2\n");

    std::vector<uint32_t> handles = InitAndListHandles();
    const char* expected[] = {"Eth2", "b", "eth0", "eth1"};
    ASSERT_EQ(4u, handles.size());
    for (size_t i = 0; i < handles.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        // Handles must be non-zero, differ from the enumeration index and differ from every
        // earlier handle, so a caller cannot get away with passing indexes.
        EXPECT_NE(0u, handles[i]);
        EXPECT_NE(i, handles[i]) << "a handle is not simply the index";
        for (size_t j = 0; j < i; ++j) EXPECT_NE(handles[j], handles[i]);
        MIVO_PHY_NIC nic = PhyNic(handles[i]);
        EXPECT_STREQ(expected[i], nic.if_name);
        EXPECT_EQ(handles[i], nic.handle);
    }
}

// The empty case uses the machine directory itself, the missing case a subdirectory that is never
// created.
TEST_F(SimRecordsTest, MissingOrEmptyMachineHasNoAdapters) {
    for (bool remove_dir : {false, true}) {
        SCOPED_TRACE(remove_dir ? "missing directory" : "empty directory");
        // Reset first so MivoInitializeEx reads MIVO_SIM_DIR again instead of keeping the previous
        // pass's state.
        MivoSimResetProcessState();
        std::string dir = machine.dir() + (remove_dir ? "/absent" : "");
        setenv("MIVO_SIM_DIR", dir.c_str(), 1);
        EXPECT_EQ(0u, MivoInitializeEx(nullptr));
        uint32_t count = 99;
        EXPECT_EQ(0u, MivoGetNumPhyNicEx(&count));
        EXPECT_EQ(0u, count);
        // With no adapters a null array of length 0 is accepted; compare the refusal of a null
        // array claiming length 2 below.
        EXPECT_EQ(0u, MivoGetAllPhyNicHandles(nullptr, 0));
    }
}

TEST_F(SimRecordsTest, HandleArrayShorterThanAdapterCountIsRefused) {
    machine.AddAdapter("a", "mac = 001122334455\n", kSmallNvram);
    machine.AddAdapter("b", "mac = 001122334455\n", kSmallNvram);
    ASSERT_EQ(0u, MivoInitializeEx(nullptr));
    uint32_t handles[2] = {};
    // Two adapters but room for one: the call refuses rather than filling a partial list.
    EXPECT_EQ(MIVO_SIM_ERR_BAD_ARGUMENT, MivoGetAllPhyNicHandles(handles, 1));
    EXPECT_EQ(MIVO_SIM_ERR_BAD_ARGUMENT, MivoGetAllPhyNicHandles(nullptr, 2));
}

// With only mac set, the record takes its if_name from the directory name, prints the MAC in upper
// case, copies it into mac_alt and uses fixed defaults: nic_type 2, status 0, driver_loaded 1 and
// zero for every ID and revision.
TEST_F(SimRecordsTest, OnlyMacGivenFillsDefaults) {
    machine.AddAdapter("eth7", "mac = 00a0b1c2d3e4\n", kSmallNvram);
    uint32_t handle = InitAndListHandles().at(0);

    MIVO_PHY_NIC nic = PhyNic(handle);
    EXPECT_STREQ("eth7", nic.if_name);
    EXPECT_STREQ("", nic.description);
    EXPECT_STREQ("00A0B1C2D3E4", nic.mac);
    EXPECT_STREQ("00A0B1C2D3E4", nic.mac_alt);
    EXPECT_EQ(2u, nic.nic_type);
    EXPECT_EQ(0u, nic.status);
    EXPECT_EQ(1u, nic.driver_loaded);
    EXPECT_EQ(0u, nic.vendor_id | nic.device_id | nic.subsys_vendor_id | nic.subsys_device_id |
                      nic.chip_rev | nic.asic_rev);

    MIVO_NIC_INFO info{};
    info.version = MIVO_RECORD_VERSION;
    ASSERT_EQ(0u, MivoGetZOLTNicInfoEx(handle, &info));
    EXPECT_EQ(0u, info.feature_bits);

    MIVO_ASF_TABLE asf{};
    asf.version = MIVO_ASF_RECORD_VERSION;
    // No asf_version in the conf means no ASF table at all, so the call fails instead of returning
    // an empty one.
    EXPECT_EQ(MIVO_SIM_ERR_NO_ASF, MivoGetASFTable(handle, &asf));

    ASSERT_EQ(0u, MivoInitDiag(handle));
    // Preset to 1 so a zero afterwards proves the call wrote the word.
    uint32_t flash_cfg = 1;
    EXPECT_EQ(0u, MivoReadNicMem(handle, 0, 0x7014, &flash_cfg, Key()));
    EXPECT_EQ(0u, flash_cfg);
    // Writable by default: a machine made by hand takes an upgrade.
    const Bytes word = {0xDE, 0xAD, 0xBE, 0xEF};
    // Offset 4 is a byte offset and the count is in 32-bit words, so this writes bytes 4 to 7, as
    // the expected copy below reproduces.
    EXPECT_EQ(0u, MivoWriteFirmware(handle, 4, word.data(), 1, Key()));
    Bytes expected = kSmallNvram;
    std::copy(word.begin(), word.end(), expected.begin() + 4);
    EXPECT_EQ(expected, machine.ReadNvram("eth7"));
}

// Puts a little-endian 32-bit value at a byte offset of an expected record.
void PutU32(Bytes& record, size_t offset, uint32_t value) {
    memcpy(record.data() + offset, &value, sizeof value);
}

// No terminator is copied: the zero after the text comes from the zero-filled record, and text
// that fills a field to its end leaves none.
void PutText(Bytes& record, size_t offset, const std::string& text) {
    memcpy(record.data() + offset, text.data(), text.size());
}

// The whole record is compared against offsets written out by hand, so a
// member at the wrong place, a stray write or a missing zero all show.
TEST_F(SimRecordsTest, EveryMemberLandsAtItsOffset) {
    const std::string asf_version = "0123456789ABCDEF";  // 16: no room for a zero
    // The directory is named dir-name but the conf sets if_name, which wins: the record expects
    // eth3. The MAC is given in lower case and reported in upper case; subsys_vendor_id is decimal
    // while the other IDs are hex.
    machine.AddAdapter("dir-name",
                       "if_name = eth3\n"
                       "description = Dual Port Server Adapter #2\n"
                       "mac = 0a1b2c3d4e5f\n"
                       "mac_alt = 00112233445a\n"
                       "vendor_id = 0x14E4\n"
                       "device_id = 0x1659\n"
                       "subsys_vendor_id = 4156\n"
                       "subsys_device_id = 0x7031\n"
                       "nic_type = 3\n"
                       "status = 1\n"
                       "driver_loaded = 0\n"
                       "chip_rev = 0x5001\n"
                       "asic_rev = 0x9002\n"
                       "feature_bits = 0x4\n"
                       "asf_version = " +
                           asf_version + "\n",
                       kSmallNvram);
    uint32_t handle = InitAndListHandles().at(0);

    Bytes phy(712, 0);
    // Offset 0 holds the record version 6 and offset 12 the handle the library assigned.
    PutU32(phy, 0, 6);
    PutU32(phy, 4, 1);
    PutU32(phy, 8, 3);
    PutU32(phy, 12, handle);
    PutText(phy, 16, "eth3");
    PutText(phy, 180, "Dual Port Server Adapter #2");
    // An explicit zero: the record starts filled with 0xA5 below, so the library must write this
    // member itself.
    PutU32(phy, 324, 0);
    // mac_alt's text sits at 328, before mac's at 348, so swapping the two members shows here.
    PutText(phy, 328, "00112233445A");
    PutText(phy, 348, "0A1B2C3D4E5F");
    PutU32(phy, 460, 0x14E4);
    PutU32(phy, 464, 0x1659);
    PutU32(phy, 468, 4156);
    PutU32(phy, 472, 0x7031);
    PutU32(phy, 596, 0x5001);
    PutU32(phy, 616, 0x9002);
    // The info record is 160 bytes with only its version and feature_bits, at 128, set.
    Bytes info(160, 0);
    PutU32(info, 0, 6);
    PutU32(info, 128, 0x4);
    // The ASF record is 1604 bytes and its version is a single byte, 8; the version text takes all
    // 16 bytes from 1576 with no zero after it.
    Bytes asf(1604, 0);
    asf[0] = 8;
    PutText(asf, 1576, asf_version);

    struct Case {
        const char* name;
        Bytes expected;
        std::function<uint32_t(void*)> fill;
    };
    const Case cases[] = {
        {"phy_nic", phy, [&](void* r) { return MivoGetPhyNic(handle, static_cast<MIVO_PHY_NIC*>(r)); }},
        {"nic_info", info,
         [&](void* r) { return MivoGetZOLTNicInfoEx(handle, static_cast<MIVO_NIC_INFO*>(r)); }},
        {"asf", asf, [&](void* r) { return MivoGetASFTable(handle, static_cast<MIVO_ASF_TABLE*>(r)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Poisoned beyond the version, as a caller that forgot to zero it.
        Bytes record(c.expected.size(), 0xA5);
        // The ASF record is recognised by its size, 1604, and has a one-byte version; the other
        // two records have a 4-byte one.
        size_t version_bytes = c.expected.size() == asf.size() ? 1 : 4;
        memcpy(record.data(), c.expected.data(), version_bytes);
        ASSERT_EQ(0u, c.fill(record.data()));
        // ASSERT stops at the first wrong byte, reporting its offset, instead of one failure per
        // byte.
        for (size_t i = 0; i < record.size(); ++i) {
            ASSERT_EQ(c.expected[i], record[i]) << "byte " << i;
        }
    }
}

// Each record is refused at versions 0, 5 and 7 and accepted at 6; the ASF setter adds 2, so that
// record is refused at 2, 7 and 9 and accepted at 8. The conf has asf_version so the ASF call can
// succeed at all.
TEST_F(SimRecordsTest, RecordOfWrongVersionIsRefused) {
    machine.AddAdapter("a", "mac = 001122334455\nasf_version = 1.0\n", kSmallNvram);
    uint32_t handle = InitAndListHandles().at(0);
    MIVO_PHY_NIC nic{};
    MIVO_NIC_INFO info{};
    MIVO_ASF_TABLE asf{};
    struct Case {
        const char* name;
        std::function<void(uint32_t)> set_version;
        std::function<uint32_t()> call;
    };
    const Case cases[] = {
        {"phy_nic", [&](uint32_t v) { nic.version = v; }, [&] { return MivoGetPhyNic(handle, &nic); }},
        {"nic_info", [&](uint32_t v) { info.version = v; },
         [&] { return MivoGetZOLTNicInfoEx(handle, &info); }},
        {"asf", [&](uint32_t v) { asf.version = static_cast<uint8_t>(v + 2); },
         [&] { return MivoGetASFTable(handle, &asf); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t version : {0u, 5u, 7u}) {
            c.set_version(version);
            EXPECT_EQ(MIVO_SIM_ERR_BAD_VERSION, c.call()) << "version " << version;
        }
        c.set_version(6);  // 8 for the ASF record
        EXPECT_EQ(0u, c.call());
    }
}

// Every function that takes a handle, called with a handle of its choosing.
struct ApiCall {
    const char* name;
    std::function<uint32_t(uint32_t handle)> call;
};

// The buffers are static so the capture-free lambdas can reach them and they outlive the returned
// list; the versions are set on every call so a refusal comes from the handle or the library
// state, not the record.
std::vector<ApiCall> AdapterCalls() {
    static uint32_t words[1];
    static MIVO_PHY_NIC nic;
    static MIVO_NIC_INFO info;
    static MIVO_ASF_TABLE asf;
    // Thirty-two bytes serve both as UMP data to write and as the read buffer.
    static uint8_t ump[32];
    static uint32_t ump_bytes;
    nic.version = MIVO_RECORD_VERSION;
    info.version = MIVO_RECORD_VERSION;
    asf.version = MIVO_ASF_RECORD_VERSION;
    return {
        {"MivoGetPhyNic", [](uint32_t h) { return MivoGetPhyNic(h, &nic); }},
        {"MivoGetZOLTNicInfoEx", [](uint32_t h) { return MivoGetZOLTNicInfoEx(h, &info); }},
        {"MivoInitDiag", [](uint32_t h) { return MivoInitDiag(h); }},
        {"MivoUnInitDiag", [](uint32_t h) { return MivoUnInitDiag(h); }},
        {"MivoReadFirmware", [](uint32_t h) { return MivoReadFirmware(h, 0, words, 1, Key()); }},
        {"MivoWriteFirmware", [](uint32_t h) { return MivoWriteFirmware(h, 0, words, 1, Key()); }},
        {"MivoReadNicMem", [](uint32_t h) { return MivoReadNicMem(h, 0, 0x7014, words, Key()); }},
        {"MivoGetASFTable", [](uint32_t h) { return MivoGetASFTable(h, &asf); }},
        {"MivoSimWriteUmpFirmware",
         [](uint32_t h) { return MivoSimWriteUmpFirmware(h, ump, sizeof ump); }},
        {"MivoSimReadUmpFirmware",
         [](uint32_t h) { return MivoSimReadUmpFirmware(h, ump, sizeof ump, &ump_bytes); }},
    };
}

// The adapter has an ASF table and the handle was valid when taken, so each refusal here comes
// only from the library being uninitialised.
TEST_F(SimRecordsTest, EveryCallButGetVersionFailsWhileNotInitialised) {
    machine.AddAdapter("a", "mac = 001122334455\nasf_version = 1.0\n", kSmallNvram);
    uint32_t handle = InitAndListHandles().at(0);
    ASSERT_EQ(0u, MivoUninitialize());

    std::vector<ApiCall> calls = AdapterCalls();
    uint32_t handles[1];
    uint32_t count;
    // These three take no handle; the argument is ignored.
    calls.push_back({"MivoUninitialize", [](uint32_t) { return MivoUninitialize(); }});
    calls.push_back({"MivoGetNumPhyNicEx", [&](uint32_t) { return MivoGetNumPhyNicEx(&count); }});
    calls.push_back({"MivoGetAllPhyNicHandles",
                     [&](uint32_t) { return MivoGetAllPhyNicHandles(handles, 1); }});
    for (const ApiCall& c : calls) {
        EXPECT_EQ(MIVO_SIM_ERR_NOT_INITIALISED, c.call(handle)) << c.name;
    }
    uint32_t major, minor, build;
    // MivoGetVersion is the one call that still succeeds while uninitialised.
    EXPECT_EQ(0u, MivoGetVersion(&major, &minor, &build));
}

TEST_F(SimRecordsTest, UnknownHandlesAreRefused) {
    machine.AddAdapter("a", "mac = 001122334455\nasf_version = 1.0\n", kSmallNvram);
    machine.AddAdapter("b", "mac = 001122334455\nasf_version = 1.0\n", kSmallNvram);
    std::vector<uint32_t> handles = InitAndListHandles();
    ASSERT_EQ(2u, handles.size());
    // Zero, one, the neighbours of the two real handles and the largest 32-bit value; each must be
    // refused by every call in the list.
    const uint32_t unknown[] = {0, 1, handles[1] + 1, handles[0] - 1, 0xFFFFFFFF};
    for (const ApiCall& c : AdapterCalls()) {
        for (uint32_t handle : unknown) {
            EXPECT_EQ(MIVO_SIM_ERR_BAD_HANDLE, c.call(handle)) << c.name << " " << handle;
        }
    }
}

}  // namespace
}  // namespace telvar::test::sim
