// The installed-firmware report (-c), byte for byte, on simulated machines.

#include <string>

#include "tests/e2e/e2e_harness.h"
#include "sim/tool/sim_machine.h"

namespace telvar::test::utility {

using namespace e2e;

namespace {

using fixture::ConfSet;
using fixture::RomEntry;
using fixture::RomKind;

const std::string kHeader = "MAC          PCI-ID              NIC\n";
const std::string kColumns =
    "     Image      Version\n"
    "----------------------------------------------------------------------\n";

// The block of one adapter: identity line, then the version lines given.
std::string Block(const std::string& identity, const std::string& versions) {
    return kHeader + identity + " \n\n" + kColumns + versions + "\n";
}

class Report : public E2eSandbox {
protected:
    struct Adapter {
        fixture::NvramSpec spec;
        fixture::Conf conf;
    };
    static Adapter Make(uint8_t mac_last, const std::string& description) {
        Adapter a;
        a.spec.mac = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, mac_last};
        a.spec.vendor_id = 0x1A2B;
        a.spec.device_id = 0x1660;
        a.spec.subsys_vendor_id = 0x1A2B;
        a.spec.subsys_device_id = 0x7051;
        a.spec.bc_major = 3;
        a.spec.bc_minor = 12;
        a.conf = fixture::IdentityConf(a.spec);
        ConfSet(a.conf, "description", description);
        for (const fixture::ConfEntry& e : fixture::FlashConf(3, 3, fixture::FlashKind::Unbuffered))
            ConfSet(a.conf, e.key, e.value);
        return a;
    }
    void Add(const std::string& name, const Adapter& a) {
        fixture::WriteSimAdapter(SimDir(), name, a.conf, fixture::BuildNvram(a.spec));
    }
};

TEST_F(Report, ListsEveryAdapterWithItsImages) {
    Adapter first = Make(0x01, "Dual Port Server Adapter");
    first.spec.entries = {RomEntry(RomKind::Pxe, {12, 4, 7}), fixture::ManagementEntry("ASFIPMI 6.05")};
    Add("eth0", first);

    // A UMP-capable adapter with iSCSI boot and no CLP.
    Adapter second = Make(0xAB, "Quad Port");
    second.spec.entries = {RomEntry(RomKind::Iscsi, {2, 3, 4})};
    for (const fixture::ConfEntry& e : fixture::FlashConf(5, 5, fixture::FlashKind::Buffered))
        ConfSet(second.conf, e.key, e.value);
    ConfSet(second.conf, "asf_version", "1.4 UMP");
    second.spec.boot.physical_offset = true;
    Add("eth1", second);

    // An adapter on the old directory format with a CLP image.
    Adapter third = Make(0x0C, "");
    third.spec.bc_major = 2;
    third.spec.bc_minor = 5;
    third.spec.entries = {RomEntry(RomKind::Clp, {9, 8, 7})};
    Add("eth2", third);

    RunResult r = Run({"-c"});
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    EXPECT_EQ(r.out, Block("001B2C3D4E01 1A2B-1660-1A2B-7051 Dual Port Server Adapter",
                           "        BC      3.12\n"
                           "       PXE      12.4.7\n"
                           "      IPMI      6.5\n") +
                         Block("001B2C3D4EAB 1A2B-1660-1A2B-7051 Quad Port",
                               "        BC      3.12\n"
                               "     iSCSI      2.3.4\n"
                               "       UMP      1.4\n") +
                         // Old format: any signed image is PXE, tags unread.
                         Block("001B2C3D4E0C 1A2B-1660-1A2B-7051 ",
                               "        BC      2.5\n"
                               "       PXE      9.8.7\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(Exists("/var/opt/telvar/nicfwupg.log"));
}

TEST_F(Report, AdaptersWithoutInventoryShowAnEmptyIdentity) {
    // The first adapter's image directory points past its NVRAM: the scan
    // fails after reading the boot code version. The second cannot enter
    // diagnostic mode, so nothing is read at all.
    Adapter broken = Make(0x01, "broken");
    fixture::DirEntrySpec far = RomEntry(RomKind::Pxe, {1, 2, 3});
    far.code_start = 0x00F00000;
    broken.spec.entries = {far};
    Add("eth0", broken);
    Adapter no_diag = Make(0x02, "no diag");
    ConfSet(no_diag.conf, "fail.MivoInitDiag", "5");
    Add("eth1", no_diag);

    RunResult r = Run({"-c"});
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    const std::string empty_identity = std::string(12, ' ') + " 0000-0000-0000-0000 ";
    EXPECT_EQ(r.out, "Failed to read NVRAM!\r\n" +
                         Block(empty_identity, "        BC      3.12\n") +
                         Block(empty_identity, "        BC      0.0\n"));
}

TEST_F(Report, RefusesWithoutAUsableLibraryOrAdapter) {
    struct Case {
        const char* name;
        fixture::Conf library;
        std::string out;
    };
    const Case cases[] = {
        // Said as the upgrade says it; a library that does not start stays quiet.
        {"no adapter", {}, "No supported network adapters for firmware upgrade.\n"},
        {"initialisation fails", {{"fail.MivoInitializeEx", "7"}}, ""},
        {"library 3.0.1", {{"version", "3.0.1"}},
         "Unsupported MIVO version 3.0.1.\nExpect MIVO version 3.0.2 or later.\n"},
        {"library 2.9.9", {{"version", "2.9.9"}},
         "Unsupported MIVO version 2.9.9.\nExpect MIVO version 3.0.2 or later.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(SimDir());
        if (!c.library.empty()) fixture::WriteLibraryConf(SimDir(), c.library);
        RunResult r = Run({"-c"});
        EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(r);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Report, ReadsTheBootstrapAreaOnceAndWritesNothing) {
    Adapter a = Make(0x01, "x");
    a.spec.entries = {RomEntry(RomKind::Pxe, {1, 2, 3})};
    Add("eth0", a);
    const std::string stats = EnableLibraryStats();
    RunResult r = Run({"-c"});
    ASSERT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    // Bootstrap 128, boot code look-up 3, boot start and extension 5 + 2,
    // PXE pointer 1, version 2, tags 1 + 1.
    std::string text = ReadHostFile(stats);
    EXPECT_NE(text.find("MivoReadFirmware calls=8 words=143\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("MivoWriteFirmware"), std::string::npos) << text;
}

}  // namespace
}  // namespace telvar::test::utility
