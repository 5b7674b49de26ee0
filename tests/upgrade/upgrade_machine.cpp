/*
 * Builds the simulated adapters and firmware files the upgrade tests run against, and the message
 * texts a run is expected to print. MakeAdapter looks up a kind's row in kKinds and turns it into
 * a SimAdapter: an NVRAM spec, a MAC text, an index key and a configuration list. UpgradeSandbox's
 * Add methods either write that adapter's NVRAM and configuration into the simulated library, or
 * write firmware images under the repository directories and append one index line per file naming
 * the adapter's key. Nvram reads an adapter's current image back so a test can check what a run
 * wrote.
 */
#include "tests/upgrade/upgrade_machine.h"

#include <sys/time.h>

#include <cstdio>

namespace telvar::test::upgrade {

using namespace e2e;

// These texts are compared byte for byte with what the utility writes, leading and trailing
// newlines included; kWithErrors keeps a space before its final newline.
const char kBanner[] = "Telvar Gigabit Server Adapter Firmware Upgrade Utility\n";
const char kNoticeUpgrade[] =
    "\nThe Firmware Upgrade will take several minutes.  Please be patient.\n";
const char kNoticeRestore[] =
    "\nThe Firmware Restore will take several minutes.  Please be patient.\n";
const char kComplete[] = "\nNIC firmware update complete.\n";
const char kWithErrors[] = "\nNIC firmware update completed with errors. \n";

namespace {

// Writes the four PCI IDs as upper-case hexadecimal fields of at least four digits joined by
// dashes, the form the index lines use; for the Ump row this gives 1A2B-1680-1A2B-7060.
std::string Key(const fixture::NvramSpec& spec) {
    char key[32];
    std::snprintf(key, sizeof key, "%04X-%04X-%04X-%04X", spec.vendor_id, spec.device_id,
                  spec.subsys_vendor_id, spec.subsys_device_id);
    return key;
}

// Copies every entry FlashConf returns for this chip, asic and flash kind into the configuration
// through ConfSet.
void SetFlash(fixture::Conf& conf, uint32_t chip, uint32_t asic, fixture::FlashKind kind) {
    for (const fixture::ConfEntry& e : fixture::FlashConf(chip, asic, kind))
        fixture::ConfSet(conf, e.key, e.value);
}

}  // namespace

// What sets the three adapters apart.
struct KindData {
    Kind kind;
    const char* name;
    const char* description;
    uint8_t mac_last;
    uint16_t device_id, subsys_device_id;
    uint32_t nvram_size;
    uint8_t bc_major, bc_minor;
    uint32_t family;  // chip and asic family
    fixture::FlashKind flash;
    const char* conf_key;  // one more adapter.conf setting
    const char* conf_value;
};

// One row per Kind, found by MakeAdapter through a search on kind, so the rows may be in any
// order; family fills both chip and asic, and a null conf_key adds no extra setting.
const KindData kKinds[] = {
    {Kind::Ump, "eth0", "Quad Port Gigabit Server Adapter", 0x01, 0x1680, 0x7060, 131072, 3, 18, 5,
     fixture::FlashKind::Buffered, "asf_version", "1.4 UMP"},
    {Kind::Old, "eth1", "Gigabit Server Adapter", 0x02, 0x1600, 0x7010, 65536, 2, 5, 7,
     fixture::FlashKind::Eeprom, nullptr, nullptr},
    {Kind::Jumper, "eth2", "Dual Port Gigabit Server Adapter", 0x03, 0x1660, 0x7051, 131072, 3, 12, 3,
     fixture::FlashKind::Unbuffered, "write_protect", "1"},
};

// Sets both the access and the modification time to the same second; a failing utimes is reported
// with the path but does not stop the test.
void DateBackup(const std::string& host_path) {
    // 2026-01-02 03:04:05 UTC
    const struct timeval times[2] = {{1767323045, 0}, {1767323045, 0}};
    EXPECT_EQ(utimes(host_path.c_str(), times), 0) << host_path;
}

std::string BackupLine(const std::string& path) { return "Backup " + path + ", saved 2026-01-02 03:04:05 UTC\n"; }

SimAdapter MakeAdapter(Kind kind) {
    // Starts from the first row so that a kind missing from the table still yields a complete
    // adapter; the loop then moves to the matching row.
    const KindData* data = &kKinds[0];
    for (const KindData& k : kKinds)
        if (k.kind == kind) data = &k;
    SimAdapter a;
    a.kind = kind;
    a.name = data->name;
    a.description = data->description;
    fixture::NvramSpec& s = a.spec;
    // Only the last MAC byte depends on the kind, so two adapters of the same kind get the same
    // MAC unless a test changes one.
    s.mac = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, data->mac_last};
    // Vendor and subsystem vendor are the same for every kind, so only the device IDs set the
    // kinds' keys apart.
    s.vendor_id = 0x1A2B;
    s.subsys_vendor_id = 0x1A2B;
    s.device_id = data->device_id;
    s.subsys_device_id = data->subsys_device_id;
    s.size = data->nvram_size;
    s.bc_major = data->bc_major;
    s.bc_minor = data->bc_minor;
    // Buffered flash addresses the boot code by pages.
    s.boot.physical_offset = data->flash == fixture::FlashKind::Buffered;
    // The directory entries decide what the NVRAM reports as installed: PXE on every kind, and a
    // management entry with IPMI text on the jumper kind only.
    switch (kind) {
    case Kind::Ump:
        s.entries = {fixture::RomEntry(fixture::RomKind::Pxe, {12, 4, 7})};
        break;
    case Kind::Old:
        s.entries = {fixture::RomEntry(fixture::RomKind::Pxe, {8, 1, 2})};
        break;
    case Kind::Jumper:
        s.entries = {fixture::RomEntry(fixture::RomKind::Pxe, {12, 4, 7}),
                     fixture::ManagementEntry(fixture::IpmiText("6.05"))};
        break;
    }
    // The MAC text, key and identity configuration are all taken from the finished spec, so they
    // match the NVRAM that BuildNvram makes from it.
    a.mac = fixture::MacText(s.mac);
    a.key = Key(s);
    a.conf = fixture::IdentityConf(s);
    fixture::ConfSet(a.conf, "description", a.description);
    SetFlash(a.conf, data->family, data->family, data->flash);
    if (data->conf_key != nullptr) fixture::ConfSet(a.conf, data->conf_key, data->conf_value);
    return a;
}

std::string FoundLine(const SimAdapter& a) {
    return "\nFound " + a.description + " MAC: " + a.mac + " \n";
}

std::string SelectingLine(const SimAdapter& a) {
    return "\nSelecting " + a.description + " MAC: " + a.mac + " \n";
}

std::string JumperWarning() {
    return "*** WARNING *** This adapter is equipped with a write protect jumper (J1).\n"
           "Insure the jumper has been moved to the write enable position.\n";
}

std::string FailedUpgradeLog(const SimAdapter& a, const std::string& status_hex) {
    return "ERROR: Upgrade of " + a.description + " MAC: " + a.mac +
           " failed with internal error " + status_hex + "\n";
}

std::string FailedUpgradeConsole(const SimAdapter& a) {
    return "ERROR: Upgrade of " + a.description + " MAC: " + a.mac + " failed.\n";
}

void UpgradeSandbox::AddAdapter(const SimAdapter& a) {
    // The adapter is written under its current name, so a renamed adapter must be renamed before
    // this call; the scenarios call it again with an altered copy to set faults or extra settings.
    fixture::WriteSimAdapter(SimDir(), a.name, a.conf, fixture::BuildNvram(a.spec));
}

void UpgradeSandbox::AddBootCode(const SimAdapter& a, const std::string& file, uint8_t major,
                                 uint8_t minor, std::vector<fixture::DirEntrySpec> entries) {
    // Starts from the adapter's own spec so identity, MAC, size and flash layout match, and
    // changes only the boot code version and the directory entries; with the default empty list
    // the image lists no option ROMs.
    fixture::NvramSpec spec = a.spec;
    spec.bc_major = major;
    spec.bc_minor = minor;
    spec.entries = std::move(entries);
    const fixture::Bytes image = fixture::BuildNvram(spec);
    WriteFile(kBootCodeDir + file, std::string(image.begin(), image.end()));
}

void UpgradeSandbox::AppendIndex(const std::string& index, const std::string& line) {
    // A missing index starts empty; each call adds one newline-terminated line, and a second call
    // for the same key adds a second line rather than replacing the first.
    const std::string old = Exists(index) ? ReadFile(index) : std::string();
    WriteFile(index, old + line + "\n");
}

void UpgradeSandbox::AddPxe(const SimAdapter& a, const std::string& file,
                            fixture::RomVersion version) {
    const fixture::Bytes bytes = fixture::PxeFile(version);
    // The version lives only inside the PXE image; the index line names just the key and the file.
    WriteFile("/opt/telvar/nic_fw/pxe/" + file, std::string(bytes.begin(), bytes.end()));
    AppendIndex("/opt/telvar/nic_fw/pxe/pxe.info", a.key + " " + file);
}

void UpgradeSandbox::AddIpmi(const SimAdapter& a, const std::string& file,
                             const std::string& version) {
    const fixture::Bytes bytes = fixture::ManagementFile(fixture::IpmiText(version));
    WriteFile("/opt/telvar/nic_fw/ipmi/" + file, std::string(bytes.begin(), bytes.end()));
    AppendIndex("/opt/telvar/nic_fw/ipmi/ipmi.info", a.key + " " + file);
}

void UpgradeSandbox::AddUmp(const SimAdapter& a, const std::string& file,
                            const std::string& text) {
    const fixture::Bytes bytes = fixture::UmpFile(text);
    WriteFile("/opt/telvar/nic_fw/ump/" + file, std::string(bytes.begin(), bytes.end()));
    AppendIndex("/opt/telvar/nic_fw/ump/ump.info", a.key + " " + file);
}

void UpgradeSandbox::AddClp(const SimAdapter& a, const std::string& file,
                            const std::string& version) {
    // The file carries the version its index line gives.
    unsigned major = 0, minor = 0, build = 0;
    // Expects exactly three dot-separated unsigned numbers; any part sscanf cannot read stays 0
    // and the check fails with the text.
    EXPECT_EQ(std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &build), 3) << version;
    const fixture::Bytes bytes = fixture::RomImage(
        fixture::RomKind::Clp,
        {static_cast<uint8_t>(major), static_cast<uint8_t>(minor), static_cast<uint8_t>(build)});
    WriteFile("/opt/telvar/nic_fw/clp/" + file, std::string(bytes.begin(), bytes.end()));
    // Unlike the PXE, IPMI and UMP indexes, the CLP line carries the version as a third word.
    AppendIndex("/opt/telvar/nic_fw/clp/clp.info", a.key + " " + file + " " + version);
}

fixture::Bytes UpgradeSandbox::Nvram(const SimAdapter& a) const {
    // Reads the NVRAM file from the adapter's directory under SimDir, by the same name AddAdapter
    // used, so the result includes whatever the run wrote.
    return fixture::ReadBinaryFile(SimDir() + "/" + a.name + "/" + fixture::NVRAM_FILE);
}

}  // namespace telvar::test::upgrade
