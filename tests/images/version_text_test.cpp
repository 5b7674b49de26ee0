// Version texts and the order of two versions: field by field, as
// unsigned numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "images/version_text.h"

namespace telvar::test::images {
namespace {

struct OrderCase {
    std::vector<uint32_t> installed, candidate;
    VersionOrder order;
};

// The order is the candidate's against the installed version. {3,9} against {3,10} is Newer
// because 10 is more than 9 as a number. 0x80000000 is Newer than 0x7FFFFFFF because fields
// compare unsigned, and the first unequal field decides, as in 1.0.0 against 0.255.255.
TEST(CompareTest, VersionsCompareFieldByFieldAsUnsignedNumbers) {
    const OrderCase cases[] = {
        {{3, 9}, {3, 10}, VersionOrder::Newer},
        {{3, 10}, {3, 9}, VersionOrder::Older},
        {{3, 6}, {3, 6}, VersionOrder::Same},
        {{8, 3, 4}, {8, 3, 4}, VersionOrder::Same},
        {{1, 0, 0}, {0, 255, 255}, VersionOrder::Older},
        {{0, 0, 0}, {0, 0, 1}, VersionOrder::Newer},
        {{0x7FFFFFFF, 0}, {0x80000000u, 0}, VersionOrder::Newer},
        {{UINT32_MAX, 1}, {UINT32_MAX, 0}, VersionOrder::Older},
    };
    for (const OrderCase& c : cases) {
        // The size of installed alone picks the two-field or three-field call; candidate is
        // expected to have the same size.
        const VersionOrder order =
            c.installed.size() == 2 ? CompareVersions({c.installed[0], c.installed[1]}, {c.candidate[0], c.candidate[1]})
                                    : CompareVersions({c.installed[0], c.installed[1], c.installed[2]},
                                                      {c.candidate[0], c.candidate[1], c.candidate[2]});
        EXPECT_EQ(order, c.order) << c.installed[0] << "." << c.installed[1] << " vs " << c.candidate[0] << "."
                                  << c.candidate[1];
    }
}

// ParseVersionText returns how many fields it read and writes only those, so an unread output
// keeps its 99. Only the digit just before the dot is the major: "ASFIPMI 10.01" gives 0 and 1. At
// most two digits follow the dot: "3.123" gives a minor of 12, while "7.x" and "1.-5" match the
// major alone.
TEST(VersionText, ReadsOneDigitBeforeTheDotAndUpToTwoAfter) {
    struct Case {
        const char* text;
        int matched;
        uint32_t major, minor;
    };
    const Case cases[] = {
        {"ASFIPMI 6.05", 2, 6, 5}, {"2.05", 2, 2, 5},   {"12.34", 2, 2, 34}, {"3.123", 2, 3, 12},
        {"ASFIPMI 10.01", 2, 0, 1}, {"7.x", 1, 7, 99},  {"no dot", 0, 99, 99}, {".5", 0, 99, 99},
        {"x.05", 0, 99, 99},        {"1.-5", 1, 1, 99},
    };
    for (const Case& c : cases) {
        // Both start at 99 so an output the parser did not write shows as 99.
        uint32_t major = 99, minor = 99;
        int matched = ParseVersionText(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text), &major, &minor);
        EXPECT_EQ(matched, c.matched) << c.text;
        EXPECT_EQ(major, c.major) << c.text;
        EXPECT_EQ(minor, c.minor) << c.text;
    }
    // The length bounds the text even without a terminator.
    const uint8_t unterminated[4] = {'A', 'B', 'C', 'D'};
    uint32_t major = 0, minor = 0;
    EXPECT_EQ(ParseVersionText(unterminated, sizeof unterminated, &major, &minor), 0);
}

}  // namespace
}  // namespace telvar::test::images
