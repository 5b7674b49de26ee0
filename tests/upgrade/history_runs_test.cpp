// Runs of the history without an end, followed as the records go by, and
// the text that names one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upgrade/history_runs.h"

namespace telvar::test::upgrade {
namespace {

// Runs without an end, as the records go by: a run cut inside a flasher
// run, one cut between two, an end whose start the rotation dropped, and
// the last run, which is handed over only once the history is read.
TEST(HistoryRuns, RunsWithoutAnEndAndTheFlasherRunThatHadStarted) {
    auto record = [](const std::string& run, const char* event, const char* component = "") {
        HistoryRecord r;
        r.time = "2026-12-13T20:02:11Z";
        r.mode = HISTORY_MODE_UPGRADE;
        r.run = run;
        r.event = event;
        r.component = component;
        return r;
    };
    const std::vector<HistoryRecord> history = {
        record("Z-0", HISTORY_FLASH, "pxe"),   record("Z-0", HISTORY_END),
        record("A-1", HISTORY_START),          record("A-1", HISTORY_FLASH_START, "pxe"),
        record("A-1", HISTORY_FLASH, "pxe"),   record("A-1", HISTORY_END),
        record("B-2", HISTORY_START),          record("B-2", HISTORY_FLASH_START, "boot_code"),
        record("C-3", HISTORY_START),          record("C-3", HISTORY_FLASH_START, "ump"),
        record("C-3", HISTORY_FLASH, "ump"),   record("D-4", HISTORY_START),
        record("D-4", HISTORY_END),            record("E-5", HISTORY_START),
    };
    std::vector<InterruptedRun> cut;
    RunFollower follower;
    follower.interrupted = [&cut](const InterruptedRun& run) { cut.push_back(run); };
    for (const HistoryRecord& r : history) FollowRun(&follower, r);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].first.run, "B-2");
    EXPECT_TRUE(cut[0].in_flash);
    EXPECT_EQ(cut[0].flash.component, "boot_code");
    EXPECT_EQ(cut[1].first.run, "C-3");
    EXPECT_FALSE(cut[1].in_flash);
    EXPECT_EQ(InterruptedRunText(cut[1]),
              "The upgrade run C-3, started 2026-12-13T20:02:11Z, was interrupted: no flasher run was in progress");
    // The last run has no end; no process of its name holds the lock.
    EXPECT_TRUE(follower.open);
    EXPECT_EQ(RunningRun(follower), "");
    FinishRuns(&follower, true);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[2].first.run, "E-5");
}


}  // namespace
}  // namespace telvar::test::upgrade
