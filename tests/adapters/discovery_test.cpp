// Adapter discovery and the inventory built from it.
#include <gtest/gtest.h>

#include <string>

#include "adapters/discovery.h"
#include "sim/sim_control.h"
#include "tests/support/in_process.h"

namespace telvar::test::adapters {
namespace {

using fixture::ConfSet;

// The fixture's Adapter helper gives each adapter the default setup with its own last MAC byte and
// description.
class DiscoveryTest : public support::MachineTest {
protected:
    support::AdapterSetup Adapter(const std::string& description, uint8_t mac_last) {
        support::AdapterSetup setup = support::DefaultAdapter();
        setup.nvram_spec.mac[5] = mac_last;
        // The conf is rebuilt from the NVRAM spec after the MAC byte changes, so the conf's
        // identity agrees with the NVRAM's.
        setup.conf = fixture::IdentityConf(setup.nvram_spec);
        ConfSet(setup.conf, "description", description);
        return setup;
    }
};

TEST_F(DiscoveryTest, KeepsServedAdaptersInHandleOrder) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;
    };
    // Directory names fix the library's order; only "a-kept" and "h-kept" stay.
    const Case cases[] = {
        {"h-kept", nullptr, nullptr},
        {"b-unusable", "status", "1"},
        {"c-other-type", "nic_type", "3"},
        {"d-excluded", "device_id", "0x16DD"},
        {"e-no-driver", "driver_loaded", "0"},
        {"f-no-info", "fail.MivoGetZOLTNicInfoEx", "5"},
        {"g-no-record", "fail.MivoGetPhyNic", "5"},
        {"a-kept", nullptr, nullptr},
    };
    // Pre-incremented, so the adapters get MAC endings 1 to 8 in table order; "a-kept", eighth in
    // the table, ends in 08, as the MAC check below expects.
    uint8_t mac_last = 0;
    for (const Case& c : cases) {
        support::AdapterSetup setup = Adapter(c.name, ++mac_last);
        if (c.key) ConfSet(setup.conf, c.key, c.value);
        AddAdapter(c.name, setup);
    }
    DiscoverAndInventory();
    ASSERT_EQ(g_adapterCount, 2u);
    ASSERT_EQ(g_inventory.size(), 2u);
    // The kept records follow the library's order, which the directory names set: "a-kept" comes
    // first although it was added last.
    EXPECT_STREQ(g_inventory[0].description, "a-kept");
    EXPECT_STREQ(g_inventory[1].description, "h-kept");
    EXPECT_STREQ(g_inventory[0].mac, "020000000008");
    // Distinct handles show the two records came from two different adapters.
    EXPECT_NE(g_adapters[0].phy_nic.handle, g_adapters[1].phy_nic.handle);
}

TEST_F(DiscoveryTest, FindsAnAdapterByEitherMacTextInAnyCase) {
    AddAdapter("eth0", Adapter("first", 1));  // its second MAC is its first
    support::AdapterSetup second = Adapter("second", 2);
    ConfSet(second.conf, "mac_alt", "0A0B0C0D0E0F");
    AddAdapter("eth1", second);
    Discover();
    ASSERT_EQ(g_adapterCount, 2u);
    struct Case {
        const char* mac;
        bool by_alt;
        int index;
    };
    // Lookup ignores case but needs all 12 digits: 11 or 13 digits and the empty text find
    // nothing. The flag chooses which MAC is compared, so the second adapter's alternate is not
    // found as its first MAC, and its first MAC is not found as its alternate.
    const Case cases[] = {
        {"020000000001", false, 0}, {"020000000002", false, 1}, {"0a0b0c0d0e0f", true, 1},
        {"020000000001", true, 0},  {"0A0B0C0D0E0F", false, -1}, {"020000000002", true, -1},
        {"02000000000", false, -1}, {"0200000000011", false, -1}, {"", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mac) + (c.by_alt ? " second" : " first"));
        EXPECT_EQ(FindAdapterByMac(c.mac, c.by_alt), c.index);
    }
}

TEST_F(DiscoveryTest, NothingKeptWhenTheLibraryHasNoUsableAdapter) {
    // With no adapter directory at all, discovery keeps nothing; the reset after each run lets the
    // next Discover start as in a new process.
    Discover();
    EXPECT_EQ(g_adapterCount, 0u);
    EXPECT_TRUE(g_adapters.empty());
    MivoSimResetProcessState();

    AddAdapter("eth0", Adapter("x", 1));
    // A failing adapter count, or below a failing handle list, leaves nothing kept even though an
    // adapter exists.
    SetLibraryConf({{"fail.MivoGetNumPhyNicEx", "3"}});
    Discover();
    EXPECT_EQ(g_adapterCount, 0u);
    MivoSimResetProcessState();

    SetLibraryConf({{"fail.MivoGetAllPhyNicHandles", "3"}});
    Discover();
    EXPECT_EQ(g_adapterCount, 0u);
}

TEST_F(DiscoveryTest, DiagnosticModeFailureStopsTheInventory) {
    AddAdapter("eth0", Adapter("first", 1));
    support::AdapterSetup second = Adapter("second", 2);
    ConfSet(second.conf, "fail.MivoInitDiag", "7");
    AddAdapter("eth1", second);
    AddAdapter("eth2", Adapter("third", 3));
    DiscoverAndInventory();
    ASSERT_EQ(g_adapterCount, 3u);
    EXPECT_STREQ(g_inventory[0].description, "first");
    // The adapter before the failing one is inventoried in full.
    EXPECT_NE(g_inventory[0].flags & INV_BOOTCODE, 0u);
    // The adapter whose diagnostic mode fails and every adapter after it keep a zeroed record.
    for (uint32_t i : {1u, 2u}) {
        EXPECT_EQ(g_inventory[i].flags, 0u);
        EXPECT_STREQ(g_inventory[i].mac, "");
        EXPECT_EQ(g_inventory[i].vendor_id, 0);
    }
    // The third adapter was never touched.
    EXPECT_EQ(MivoSimCallCount("MivoInitDiag"), 2u);
}

TEST_F(DiscoveryTest, FailedScanKeepsNoIdentityButLeavesDiagnosticMode) {
    support::AdapterSetup broken = Adapter("broken", 1);
    broken.nvram_spec.bc_major = 1;
    broken.nvram_spec.bc_minor = 9;
    broken.nvram_spec.mfg_crc = fixture::CrcMode::Corrupt;
    AddAdapter("eth0", broken);
    AddAdapter("eth1", Adapter("good", 2));
    // The corrupt manufacturing checksum makes the first adapter's NVRAM scan fail; its three
    // complaint lines are the only output.
    std::string out = support::CaptureOutput([&] { DiscoverAndInventory(); });
    ASSERT_EQ(g_adapterCount, 2u);
    EXPECT_EQ(out, "Manufactory block bad checksum!\r\nFailed to get NVRAM information!\r\n"
                   "Please make sure no other applications are excersizing the same NIC.\r\n");
    // The failed adapter keeps no identity at all, so the jumper check on its zeroed ids gives 0.
    EXPECT_EQ(g_inventory[0].flags, 0u);
    EXPECT_STREQ(g_inventory[0].description, "");
    EXPECT_EQ(g_inventory[0].device_id, 0);
    EXPECT_EQ(HasWriteProtectJumper(g_inventory[0]), 0);
    EXPECT_STREQ(g_inventory[1].description, "good");
    // Both adapters leave diagnostic mode, the broken one included: MivoUnInitDiag ran once for
    // each.
    EXPECT_EQ(g_adapters[0].diag_open, 0u);
    EXPECT_EQ(g_adapters[1].diag_open, 0u);
    EXPECT_EQ(MivoSimCallCount("MivoUnInitDiag"), 2u);
}

TEST_F(DiscoveryTest, IdentityIsCutToTheInventoryFields) {
    support::AdapterSetup setup = Adapter(std::string(100, 'd'), 1);
    ConfSet(setup.conf, "vendor_id", "0x12341A2B");
    ConfSet(setup.conf, "mac_alt", "0a0b0c0d0e0f");
    AddAdapter("eth0", setup);
    DiscoverAndInventory();
    ASSERT_EQ(g_adapterCount, 1u);
    // A 100-character description is cut to 79 characters, vendor_id keeps only its low 16 bits
    // (0x12341A2B becomes 0x1A2B), and the alternate MAC is upper-cased.
    EXPECT_EQ(std::string(g_inventory[0].description), std::string(79, 'd'));
    EXPECT_EQ(g_inventory[0].vendor_id, 0x1A2B);
    EXPECT_STREQ(g_inventory[0].mac_alt, "0A0B0C0D0E0F");
}

TEST_F(DiscoveryTest, UnInitDiagFailureLeavesTheFlagSet) {
    support::AdapterSetup setup = Adapter("x", 1);
    ConfSet(setup.conf, "fail.MivoUnInitDiag", "4");
    AddAdapter("eth0", setup);
    DiscoverAndInventory();
    // When leaving diagnostic mode fails, the flag stays 1 and the inventory already taken is
    // still kept.
    EXPECT_EQ(g_adapters[0].diag_open, 1u);
    EXPECT_NE(g_inventory[0].flags & INV_BOOTCODE, 0u);
}

TEST(WriteProtectJumper, OnlyTheTwoModelsCarryIt) {
    struct Case {
        uint16_t vendor, device, subsys_vendor, subsys_device;
        int expected;
    };
    // Only vendor 0x1A2B, device 0x1660 and subsystem vendor 0x1A2B with subsystem device 0x7051
    // or 0x7052 give 1; each other row changes one of the four fields.
    const Case cases[] = {
        {0x1A2B, 0x1660, 0x1A2B, 0x7051, 1}, {0x1A2B, 0x1660, 0x1A2B, 0x7052, 1},
        {0x1A2B, 0x1660, 0x1A2B, 0x7053, 0}, {0x1A2B, 0x1661, 0x1A2B, 0x7051, 0},
        {0x1A2C, 0x1660, 0x1A2B, 0x7051, 0}, {0x1A2B, 0x1660, 0x1A2C, 0x7052, 0},
    };
    for (const Case& c : cases) {
        AdapterInventory inventory{};
        inventory.vendor_id = c.vendor;
        inventory.device_id = c.device;
        inventory.subsys_vendor_id = c.subsys_vendor;
        inventory.subsys_device_id = c.subsys_device;
        EXPECT_EQ(HasWriteProtectJumper(inventory), c.expected) << std::hex << c.subsys_device;
    }
}

}  // namespace

}  // namespace telvar::test::adapters
