// The chip family table: what each family code carries, and the predicates
// on the current adapter reading it.
#include <gtest/gtest.h>

#include <cstdint>

#include "adapters/chip_family.h"
#include "run/state.h"
#include "tests/support/in_process.h"

namespace telvar::test::adapters {
namespace {

TEST(ChipFamily, CodesAndWhatTheyCarry) {
    EXPECT_EQ(ChipFamilyCode(0x5123), 5u);
    EXPECT_EQ(ChipRevisionOfFamily(9), 0x9000u);
    for (uint32_t family = 0; family < 12; family++) {
        SCOPED_TRACE(family);
        EXPECT_EQ(FamilyHasNvramInterface(family), family != 0 && family != 7);
        EXPECT_EQ(FamilyIs4or5(family), family == 4 || family == 5);
        EXPECT_EQ(FamilyIsUmpCapable(family), family == 5 || family == 8 || family == 9);
    }
}

TEST(ChipFamily, PredicatesOnTheCurrentAdapterReadItsRevisions) {
    support::ResetRunState();
    g_adapters.assign(1, AdapterRecord{});
    g_adapterCount = 1;
    for (uint32_t family = 0; family < 12; family++) {
        SCOPED_TRACE(family);
        // The register is told by chip_rev, the rest by asic_rev: each
        // predicate must look at its own word only.
        g_adapters[0].phy_nic.chip_rev = ChipRevisionOfFamily(family) | 0x123;
        g_adapters[0].phy_nic.asic_rev = ChipRevisionOfFamily(7);
        EXPECT_EQ(HasNVRAMInterface(), family != 0 && family != 7 ? 1 : 0);
        g_adapters[0].phy_nic.chip_rev = ChipRevisionOfFamily(7);
        g_adapters[0].phy_nic.asic_rev = ChipRevisionOfFamily(family) | 0x123;
        EXPECT_EQ(IsFamily4or5(), family == 4 || family == 5 ? 1 : 0);
        EXPECT_EQ(IsUmpCapable(), family == 5 || family == 8 || family == 9 ? 1 : 0);
        EXPECT_EQ(IsFamily3to5(), family >= 3 && family <= 5 ? 1 : 0);
    }
    support::ResetRunState();
}

}  // namespace
}  // namespace telvar::test::adapters
