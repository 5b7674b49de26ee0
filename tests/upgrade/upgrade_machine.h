// Simulated machines and firmware repositories for the upgrade tests, and the
// expected transcript of a run, written the way the utility writes it: to the
// console and the log, to the console only, or to the log only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"
#include "sim/tool/sim_machine.h"

namespace telvar::test::upgrade {

// The three adapters of the tests (the names are defaults: the library lists
// adapters in name order, so a test renames them to order them):
//   Ump     eth0, UMP-capable (asic family 5, buffered flash): boot code 3.18,
//           PXE 12.4.7, UMP 1.4
//   Old     eth1, EEPROM adapter on the old directory format: boot code 2.5,
//           PXE 8.1.2
//   Jumper  eth2, a model with the write-protect jumper, protected
//           (write_protect = 1): boot code 3.12, PXE 12.4.7, IPMI 6.05
enum class Kind { Ump, Old, Jumper };

struct SimAdapter {
    Kind kind;
    std::string name;
    std::string mac;          // 12 upper-case hexadecimal digits
    std::string description;
    std::string key;          // PCI identity as the index files write it
    fixture::NvramSpec spec;
    fixture::Conf conf;
};

SimAdapter MakeAdapter(Kind kind);

// What a run writes, split by channel.
struct Transcript {
    std::string console;
    std::string log;
    Transcript& Both(const std::string& text) {
        console += text;
        log += text;
        return *this;
    }
    Transcript& ConsoleOnly(const std::string& text) {
        console += text;
        return *this;
    }
    Transcript& LogOnly(const std::string& text) {
        log += text;
        return *this;
    }
};

// Message texts of an upgrade run.
extern const char kBanner[];
extern const char kNoticeUpgrade[];
extern const char kNoticeRestore[];
extern const char kComplete[];
extern const char kWithErrors[];
std::string FoundLine(const SimAdapter& a);
std::string SelectingLine(const SimAdapter& a);
std::string JumperWarning();
std::string FailedUpgradeLog(const SimAdapter& a, const std::string& status_hex);
std::string FailedUpgradeConsole(const SimAdapter& a);

constexpr char kBootCodeDir[] = "/opt/telvar/nic_fw/bootcode/";
constexpr char kBackupDir[] = "/var/opt/telvar/nicfw_backup/";
constexpr char kLogFile[] = "/var/opt/telvar/nicfwupg.log";

// Backups a test writes itself are dated by DateBackup (a host path), so
// that the restore's question can be written in advance: BackupLine is the
// line that names the backup at `path` and that date.
void DateBackup(const std::string& host_path);
std::string BackupLine(const std::string& path);

// A sandbox with helpers to lay out adapters and firmware files.
class UpgradeSandbox : public e2e::E2eSandbox {
public:
    void AddAdapter(const SimAdapter& a);
    // A whole NVRAM image for `a` with boot code major.minor and the adapter's
    // identity, written to the boot code directory under `file`.
    void AddBootCode(const SimAdapter& a, const std::string& file, uint8_t major, uint8_t minor,
                     std::vector<fixture::DirEntrySpec> entries = {});
    // A file of the PXE, IPMI or UMP directory and its index line.
    void AddPxe(const SimAdapter& a, const std::string& file, fixture::RomVersion version);
    void AddIpmi(const SimAdapter& a, const std::string& file, const std::string& version);
    void AddUmp(const SimAdapter& a, const std::string& file, const std::string& text);
    void AddClp(const SimAdapter& a, const std::string& file, const std::string& version);
    // The adapter's NVRAM as the simulated library holds it now.
    fixture::Bytes Nvram(const SimAdapter& a) const;

private:
    void AppendIndex(const std::string& index, const std::string& line);
};

}  // namespace telvar::test::upgrade
