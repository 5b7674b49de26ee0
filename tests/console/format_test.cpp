// UtcText: the time forms the history, the JSON outputs and the restore's
// description print.
#include <gtest/gtest.h>

#include <string>

#include "console/format.h"

namespace telvar::test::console {
namespace {

TEST(UtcText, TheFormsOfOneMoment) {
    // 2026-12-13 20:02:11 UTC
    const time_t when = 1797192131;
    EXPECT_EQ(UtcText(when, UTC_RFC3339), "2026-12-13T20:02:11Z");
    EXPECT_EQ(UtcText(when, UTC_READABLE), "2026-12-13 20:02:11 UTC");
    EXPECT_EQ(UtcText(0, UTC_RFC3339), "1970-01-01T00:00:00Z");
    // Longer than the text's room: nothing rather than a part.
    EXPECT_EQ(UtcText(when, "%Y-%m-%d %H:%M:%S and some more words"), "");
}

}  // namespace
}  // namespace telvar::test::console
