// Which backup the history names for a restore to offer first: the first
// backup on the disk of the most recent run that changed the adapter, a run
// whose flasher run on it ended with status 0 or never ended.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "upgrade/restore_offer.h"

namespace telvar::test::upgrade {
namespace {

// The adapter whose last change is looked up. Rows for another adapter, or with the same mac in
// lower case, are measured against it.
constexpr char kMac[] = "001B2C3D4E01";

// One history record: "S" flash_start, "F<status>" flash, "E" end.
struct Step {
    const char* run;
    const char* event;
    const char* mode;
    const char* mac;
    // Path turns this name into a file in the test's directory, and "" stays "" so that it means
    // no backup.
    const char* backup;  // a name in the test's directory, or ""
};

struct RuleCase {
    const char* name;
    std::vector<Step> history;
    // The files that exist in the directory. A backup named in the history but absent here cannot
    // be offered.
    std::vector<const char*> on_disk;  // the backups that exist
    const char* first;                 // the backup offered first, "" for none
    const char* run;                   // the run its mark names
};

// A run that ends with flash status 5 changed nothing, while a run that started but never finished
// still counts and stays the last change even through a later failed run. Within the chosen run,
// the first backup that exists on disk is offered. Restore runs record no backup, so none is
// offered. Runs for other adapters are ignored, and the mac matches in either case.
const RuleCase kCases[] = {
    {"TheLastRunsFirstBackup",
     {{"r1", "S", "upgrade", kMac, "a"}, {"r1", "F0", "upgrade", kMac, "a"}, {"r1", "E", "upgrade", "", ""},
      {"r2", "S", "upgrade", kMac, "b"}, {"r2", "F0", "upgrade", kMac, "b"}, {"r2", "S", "upgrade", kMac, "c"},
      {"r2", "F0", "upgrade", kMac, "c"}, {"r2", "E", "upgrade", "", ""}},
     {"a", "b", "c"}, "b", "r2"},
    {"AFailedRunChangedNothing",
     {{"r1", "S", "upgrade", kMac, "a"}, {"r1", "F0", "upgrade", kMac, "a"}, {"r1", "E", "upgrade", "", ""},
      {"r2", "S", "upgrade", kMac, "b"}, {"r2", "F5", "upgrade", kMac, "b"}, {"r2", "E", "upgrade", "", ""}},
     {"a", "b"}, "a", "r1"},
    {"AnInterruptedRunMayHaveChangedIt",
     {{"r1", "S", "upgrade", kMac, "a"}, {"r1", "F0", "upgrade", kMac, "a"}, {"r1", "E", "upgrade", "", ""},
      {"r2", "S", "upgrade", kMac, "b"}},
     {"a", "b"}, "b", "r2"},
    {"AnInterruptedRunStaysTheLastThroughAFailedOne",
     {{"r1", "S", "upgrade", kMac, "a"}, {"r2", "S", "upgrade", kMac, "b"}, {"r2", "F5", "upgrade", kMac, "b"}},
     {"a", "b"}, "a", "r1"},
    // The first stage was refused before its backup was saved.
    {"TheFirstBackupOnTheDisk",
     {{"r1", "S", "upgrade", kMac, "a"}, {"r1", "F5", "upgrade", kMac, "a"}, {"r1", "S", "upgrade", kMac, "b"},
      {"r1", "F0", "upgrade", kMac, "b"}},
     {"b"}, "b", "r1"},
    {"ARestoreSavesNone",
     {{"r1", "S", "upgrade", kMac, "a"}, {"r1", "F0", "upgrade", kMac, "a"}, {"r2", "S", "restore", kMac, ""},
      {"r2", "F0", "restore", kMac, ""}},
     {"a"}, "", ""},
    {"AnotherAdaptersRunsDoNotCount",
     {{"r1", "S", "upgrade", kMac, "a"}, {"r1", "F0", "upgrade", kMac, "a"},
      {"r2", "S", "upgrade", "001B2C3D4E02", "b"}, {"r2", "F0", "upgrade", "001B2C3D4E02", "b"}},
     {"a", "b"}, "a", "r1"},
    {"MacTextInAnyCase",
     {{"r1", "S", "upgrade", "001b2c3d4e01", "a"}, {"r1", "F0", "upgrade", "001b2c3d4e01", "a"}}, {"a"}, "a", "r1"},
    {"NoBackupOnTheDisk", {{"r1", "S", "upgrade", kMac, "a"}, {"r1", "F0", "upgrade", kMac, "a"}}, {}, "", ""},
};

class FirstBackupRule : public ::testing::TestWithParam<RuleCase> {
protected:
    // mkdtemp fills in the XXXXXX of pattern in place, so each row gets its own fresh directory
    // and no file from one row can count for another.
    void SetUp() override {
        char pattern[] = "/tmp/restore-offer-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = std::string(pattern) + "/";
    }
    // Only the files this test made are unlinked before the directory is removed.
    void TearDown() override {
        for (const std::string& path : made_) unlink(path.c_str());
        rmdir(dir_.c_str());
    }
    // An empty name gives an empty string rather than the directory itself, so "no backup"
    // compares equal to an empty result.
    std::string Path(const char* name) const { return *name ? dir_ + name : std::string(); }
    void Make(const char* name) {
        FILE* file = std::fopen(Path(name).c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        made_.push_back(Path(name));
    }
    std::string dir_;
    std::vector<std::string> made_;
};

TEST_P(FirstBackupRule, Case) {
    const RuleCase& c = GetParam();
    for (const char* name : c.on_disk) Make(name);
    ChangingRuns runs;
    for (const Step& step : c.history) {
        HistoryRecord r;
        r.run = step.run;
        // The time text is built from the run name's second character, so each run gets its own
        // time and the expected mark can be rebuilt from the run name.
        r.time = std::string("2026-12-1") + step.run[1] + "T10:00:00Z";
        r.mode = step.mode;
        r.mac = step.mac;
        r.backup = Path(step.backup);
        const std::string event = step.event;
        // "S" becomes a flash start and "E" an end. Anything else is a flash whose status is
        // parsed from the text after the F, so "F5" gives 5.
        r.event = event == "S" ? HISTORY_FLASH_START : event == "E" ? HISTORY_END : HISTORY_FLASH;
        if (event[0] == 'F') r.status = std::stoi(event.substr(1));
        // Records are fed one at a time in history order, the same order the rules above depend
        // on.
        FollowChangingRuns(&runs, r);
    }
    const LastChangingRun* last = LastChangeOf(runs, kMac);
    // When no run changed the adapter, the expected result is a default FirstBackup whose path is
    // empty.
    const FirstBackup first = last == nullptr ? FirstBackup{} : FirstBackupOf(*last);
    EXPECT_EQ(first.path, Path(c.first));
    // The mark text is checked only where a backup is offered.
    if (*c.first) {
        EXPECT_EQ(first.mark, std::string("the NVRAM from before run ") + c.run + " (2026-12-1" + c.run[1] +
                                  "T10:00:00Z), the last run that changed this adapter");
    }
}

INSTANTIATE_TEST_SUITE_P(History, FirstBackupRule, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// The marked backup goes to the front; the others keep their order.
TEST(PutFirstBackupFirst, MovesOnlyTheNamedBackup) {
    // Entries are bare file names, and a path counts only when it equals the directory plus a
    // name. "/dir/c" moves c to the front while a, b and d keep their order. A path in another
    // directory, or an empty one, changes nothing.
    std::vector<std::string> names = {"a", "b", "c", "d"};
    PutFirstBackupFirst(names, "/dir/", "/dir/c");
    EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b", "d"}));
    PutFirstBackupFirst(names, "/dir/", "/elsewhere/a");
    EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b", "d"}));
    PutFirstBackupFirst(names, "/dir/", "");
    EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b", "d"}));
}

}  // namespace
}  // namespace telvar::test::upgrade
