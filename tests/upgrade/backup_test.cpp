// Backups that never collapse: whatever names the stages of one run, or two
// runs, compute for an adapter's backups, no backup is ever replaced; the
// first backup a run saves of an adapter (the first flasher run of that
// adapter in the history) holds its NVRAM from before the run, byte for
// byte, and -p puts it back. Through the built utility and the stand-in
// flasher.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::upgrade {

using namespace e2e;

namespace {

constexpr char kHistoryFile[] = "/var/opt/telvar/nicfwupg.history";

class Backups;

struct CollisionCase {
    const char* name;
    Kind kind;
    std::function<void(Backups&, const SimAdapter&)> firmware;
    // The upgrade runs, each followed by a restore of its pre-run backup.
    std::vector<std::vector<std::string>> runs;
    size_t backups_per_run;  // backups each run adds
};

void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.name; }

class Backups : public UpgradeSandbox, public ::testing::WithParamInterface<CollisionCase> {
protected:
    void SetUp() override {
        UpgradeSandbox::SetUp();
        if (access((BinDir() + "/dravel").c_str(), X_OK) != 0)
            GTEST_SKIP() << "the stand-in flasher is not built";
    }

    // Every file of the backup directory by name (sorted as /bin/ls sorts
    // them in the sandbox's C locale, the order -p offers them in).
    std::map<std::string, fixture::Bytes> BackupFiles() const {
        std::map<std::string, fixture::Bytes> files;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(HostPath(kBackupDir), ignored))
            files[entry.path().filename().string()] = fixture::ReadBinaryFile(entry.path().string());
        return files;
    }

    // The backup of the first flasher run of `mac` in the history's last run.
    std::string FirstBackupOfLastRun(const std::string& mac) const {
        static const std::regex kRun(R"re("run":"([^"]+)")re");
        static const std::regex kFlashStart(
            R"re("event":"flash_start","mode":"upgrade","mac":"([0-9A-F]{12})","component":"[a-z_]+","image":"[^"]*","backup":"([^"]*)")re");
        const std::string history = ReadFile(kHistoryFile);
        std::vector<std::string> lines;
        for (size_t start = 0, end; start < history.size(); start = end + 1) {
            end = history.find('\n', start);
            if (end == std::string::npos) end = history.size();
            lines.push_back(history.substr(start, end - start));
        }
        std::smatch match;
        if (lines.empty() || !std::regex_search(lines.back(), match, kRun)) return "no run in the history";
        const std::string last_run = match[1];
        for (const std::string& line : lines) {
            std::smatch run, flash;
            if (std::regex_search(line, run, kRun) && run[1] == last_run &&
                std::regex_search(line, flash, kFlashStart) && flash[1] == mac)
                return flash[2];
        }
        return "no flasher run of " + mac;
    }
};

TEST_P(Backups, NoneIsReplacedAndThePreRunOneComesBackThroughRestore) {
    const CollisionCase& c = GetParam();
    SimAdapter adapter = MakeAdapter(c.kind);
    fixture::ConfSet(adapter.conf, "write_protect", "0");
    AddAdapter(adapter);
    c.firmware(*this, adapter);

    for (size_t i = 0; i < c.runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        const fixture::Bytes before = Nvram(adapter);
        const std::map<std::string, fixture::Bytes> earlier = BackupFiles();

        const RunResult upgrade = Run(c.runs[i]);
        ASSERT_EQ(upgrade.exit_code, 0) << upgrade.out << upgrade.err;
        ASSERT_NE(Nvram(adapter), before);

        // Every earlier backup keeps its bytes; the run added its own.
        const std::map<std::string, fixture::Bytes> now = BackupFiles();
        for (const auto& [name, bytes] : earlier) {
            ASSERT_EQ(now.count(name), 1u) << name;
            EXPECT_EQ(now.at(name), bytes) << name << " was replaced";
        }
        ASSERT_EQ(now.size(), earlier.size() + c.backups_per_run) << ::testing::PrintToString(upgrade.out);

        const std::string first = FirstBackupOfLastRun(adapter.mac);
        ASSERT_EQ(first.rfind(kBackupDir, 0), 0u) << first;
        const std::string first_name = first.substr(sizeof kBackupDir - 1);
        ASSERT_EQ(earlier.count(first_name), 0u) << first;
        ASSERT_EQ(now.count(first_name), 1u) << first;
        EXPECT_EQ(now.at(first_name), before) << first << " does not hold the NVRAM from before the run";

        // -p offers this adapter's backups in listing order: yes to that one.
        std::string answers;
        for (const auto& entry : now) {
            answers += entry.first == first_name ? "y\n" : "n\n";
            if (entry.first == first_name) break;
        }
        const RunResult restore = RunWithInput({"-p"}, answers);
        ASSERT_EQ(restore.exit_code, 0) << restore.out << restore.err;
        EXPECT_EQ(Nvram(adapter), before);
    }
}

const CollisionCase kCollisions[] = {
    // The boot code stage saves MAC.bc3.18.p12.4.7.bin and programs an image
    // without a PXE agent; the PXE stage computes the same name for that
    // NVRAM in between, and used to replace the first backup with it.
    {"ForcedSameBootCodeThenOlderPxe", Kind::Ump,
     [](Backups& box, const SimAdapter& a) {
         box.AddBootCode(a, "same.bin", 3, 18);
         box.AddPxe(a, "pxe.bin", {12, 5, 0});
     },
     {{"-s", "-F"}}, 2},
    // The same upgrade again after a restore: the second run computes the
    // names of the first run's backups.
    {"TheSameUpgradeAfterARestore", Kind::Old,
     [](Backups& box, const SimAdapter& a) {
         box.AddBootCode(a, "old.bin", 2, 6);
         box.AddPxe(a, "pxe.bin", {8, 2, 0});
     },
     {{"-y"}, {"-y"}}, 2},
    // The management firmware command saves nothing: the utility saves the
    // NVRAM before it (twice, the second time under a name of its own).
    {"ManagementFirmwareAlone", Kind::Jumper,
     [](Backups& box, const SimAdapter& a) { box.AddIpmi(a, "ipmi.bin", "6.10"); },
     {{"-y"}, {"-y"}}, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, Backups, ::testing::ValuesIn(kCollisions),
                         [](const ::testing::TestParamInfo<CollisionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvar::test::upgrade
