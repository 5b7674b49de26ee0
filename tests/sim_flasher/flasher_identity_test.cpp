// dravel writes onto the one adapter meant, and only a whole part: a backup
// of another adapter, a MAC that more than one adapter answers to, and a
// backup smaller than the part are refused, and nothing is written.
#include "tests/sim_flasher/flasher_test_support.h"

namespace telvar::test::flasher {
namespace {

using fixture::NvramSpec;

constexpr int kOtherAdapter = 14;
constexpr int kSharedMac = 15;

NvramSpec SecondSpec() {
    NvramSpec spec = AdapterSpec();
    spec.mac = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x02};
    spec.bc_minor = 2;
    return spec;
}

// A small EEPROM adapter on the old directory format.
NvramSpec EepromSpec(uint32_t size) {
    NvramSpec spec;
    spec.mac = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x01};
    spec.size = size;
    spec.bc_major = 2;
    spec.bc_minor = 5;
    spec.entries = {fixture::RomEntry(fixture::RomKind::Pxe, {8, 1, 2})};
    return spec;
}

struct IdentityCase {
    const char* name;
    NvramSpec first;            // eth0, the adapter the MAC names
    fixture::Conf first_extra;  // beside the identity and flash settings of its spec
    bool eeprom;                // eth0 is an EEPROM, else unbuffered flash
    bool second;                // eth1 is there, from SecondSpec()
    fixture::Conf second_extra;
    Bytes image;
    std::vector<std::string> args;  // "IMAGE" stands for the image's path
    int status;
    const char* says;  // in the failure line; empty for success
};

Bytes Built(const NvramSpec& spec) { return fixture::BuildNvram(spec); }

NvramSpec OtherPci() {
    NvramSpec spec = AdapterSpec();
    spec.device_id = 0x16A1;
    return spec;
}

std::vector<IdentityCase> Cases() {
    NvramSpec own_older = AdapterSpec();
    own_older.bc_minor = 0;
    return {
        {"OwnBackup", AdapterSpec(), {}, false, true, {}, Built(own_older), {kMac, "restorenvram", "IMAGE"}, 0, ""},
        {"AnotherAdaptersBackup", AdapterSpec(), {}, false, true, {}, Built(SecondSpec()),
         {kMac, "restorenvram", "IMAGE"}, kOtherAdapter,
         "was saved from the adapter with MAC 001B2C3D4E02 and PCI identity 1E7A-16A0-1E7A-0001, not from this one "
         "(MAC 001B2C3D4E01, PCI identity 1E7A-16A0-1E7A-0001); nothing was written"},
        {"AnotherPciIdentity", AdapterSpec(), {}, false, false, {}, Built(OtherPci()),
         {kMac, "restorenvram", "IMAGE"}, kOtherAdapter, "PCI identity 1E7A-16A1-1E7A-0001, not from this one"},
        {"AnotherIdentityAskedFor", AdapterSpec(), {}, false, true, {}, Built(SecondSpec()),
         {kMac, "restorenvram", "-anyid", "IMAGE"}, 0, ""},
        // eth1's second MAC is eth0's MAC: the MAC names two adapters.
        {"SecondMacOfAnotherAdapter", AdapterSpec(), {}, false, true, {{"mac_alt", kMac}}, Built(own_older),
         {kMac, "restorenvram", "IMAGE"}, kSharedMac,
         "more than one adapter answers to MAC 001B2C3D4E01: eth0 (MAC 001B2C3D4E01), eth1 (MAC 001B2C3D4E02, "
         "second MAC 001B2C3D4E01); nothing was written"},
        {"SharedMacUpgrade", AdapterSpec(), {}, false, true, {{"mac", kMac}, {"mac_alt", kMac}},
         Built(SecondSpec()), {kMac, "upgrade", "-bc", "IMAGE", "/var/opt/telvar/nicfw_backup/b"}, kSharedMac,
         "more than one adapter answers to MAC 001B2C3D4E01"},
        {"EepromBackupOfAnEepromOfItsSize", EepromSpec(32 * 1024), {}, true, false, {},
         Built([] {
             NvramSpec older = EepromSpec(32 * 1024);
             older.bc_minor = 4;
             return older;
         }()),
         {kMac, "restorenvram", "IMAGE"}, 0, ""},
        // Half the part: the other half would keep what it holds.
        {"EepromBackupOfHalfThePart", EepromSpec(32 * 1024), {}, true, false, {}, Built(EepromSpec(16 * 1024)),
         {kMac, "restorenvram", "IMAGE"}, kBadImage,
         "the image holds 16384 bytes, not the size of the adapter's NVRAM"},
    };
}

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class FlasherIdentity : public FlasherSandbox, public ::testing::WithParamInterface<IdentityCase> {
protected:
    void WriteAdapter(const char* name, const NvramSpec& spec, bool eeprom, const fixture::Conf& extra) {
        fixture::Conf conf = fixture::IdentityConf(spec);
        fixture::ConfSet(conf, "description", "Server Adapter");
        const fixture::Conf flash = eeprom ? fixture::FlashConf(2, 2, fixture::FlashKind::Eeprom)
                                           : fixture::FlashConf(5, 5, fixture::FlashKind::Unbuffered);
        for (const fixture::ConfEntry& e : flash) fixture::ConfSet(conf, e.key, e.value);
        for (const fixture::ConfEntry& e : extra) fixture::ConfSet(conf, e.key, e.value);
        fixture::WriteSimAdapter(SimDir(), name, conf, fixture::BuildNvram(spec));
    }
    Bytes AdapterNvram(const char* name) const {
        return fixture::ReadBinaryFile(SimDir() + "/" + name + "/" + fixture::NVRAM_FILE);
    }
};

TEST_P(FlasherIdentity, WritesOnlyTheAdapterMeant) {
    const IdentityCase& c = GetParam();
    WriteAdapter("eth0", c.first, c.eeprom, c.first_extra);
    if (c.second) WriteAdapter("eth1", SecondSpec(), false, c.second_extra);
    const Bytes first_before = AdapterNvram("eth0");
    const Bytes second_before = c.second ? AdapterNvram("eth1") : Bytes{};
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
        if (arg == "IMAGE") arg = PutImage("image.bin", c.image);
    }

    const e2e::RunResult result = Dravel(args);
    if (c.status == 0) {
        EXPECT_EQ(0, result.exit_code) << ::testing::PrintToString(result);
        EXPECT_EQ(c.image, AdapterNvram("eth0"));
    } else {
        EXPECT_TRUE(FailedWithOneLine(result, c.status, c.says));
        EXPECT_EQ(first_before, AdapterNvram("eth0"));
        EXPECT_FALSE(Exists("/var/opt/telvar/nicfw_backup/b")) << "refused before anything was saved";
    }
    if (c.second) {
        EXPECT_EQ(second_before, AdapterNvram("eth1"));
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, FlasherIdentity, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace telvar::test::flasher
