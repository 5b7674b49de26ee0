/*
 * Answers chip-family questions about the current adapter by shifting a revision word down to a
 * family code and looking that code up in CHIP_FAMILIES, where codes past the table fall back to
 * CHIP_FAMILY_BEYOND. A compile-time self-test checks the table's rows first. HasNVRAMInterface
 * reads the `chip_rev` family, and every other predicate reads the `asic_rev` family. The
 * int-returning predicates turn their flag into 1 or 0 through Answer.
 */
#include "adapters/chip_family.h"

#include "run/state.h"

namespace {

// The table's self-test: each row stands at its own code, the families of
// the narrower properties lie inside the wider ones, and the two derived
// columns say what their rule says.
constexpr bool ChipFamilyRowIsSound(const ChipFamily& row, uint32_t index) {
    // This recomputes new_access from the other columns. Row 8 is UMP-capable, so it must be a
    // new-access family; row 6 has none of the marks, so it must not be.
    const bool new_access = row.code == 1 || row.code == 2 || row.family_3to5 || row.family_4or5 || row.ump_capable;
    // code == index keeps ChipFamilyOf's direct indexing honest: CHIP_FAMILIES[4] must describe
    // family 4.
    return row.code == index && (!row.family_4or5 || row.family_3to5) && (!row.new_access || row.nvram_interface) &&
           row.new_access == new_access && row.known == (row.code == 0 || new_access);
}

constexpr bool ChipFamiliesAreSound() {
    for (uint32_t i = 0; i < CHIP_FAMILIES.size(); i++)
        if (!ChipFamilyRowIsSound(CHIP_FAMILIES[i], i)) return false;
    const ChipFamily& beyond = CHIP_FAMILY_BEYOND;
    return !beyond.family_3to5 && !beyond.family_4or5 && !beyond.ump_capable && !beyond.new_access && !beyond.known;
}

// Because the check runs at compile time, an edit to the table that breaks a column rule fails the
// build instead of misanswering at run time.
static_assert(ChipFamiliesAreSound(), "CHIP_FAMILIES: a row contradicts the rules of its columns");

uint32_t AsicFamilyCode() { return ChipFamilyCode(CurrentAdapter().phy_nic.asic_rev); }
const ChipFamily& AsicFamily() { return ChipFamilyOf(AsicFamilyCode()); }

int Answer(bool value) { return value ? 1 : 0; }

}  // namespace

int HasNVRAMInterface() {
    return Answer(ChipFamilyOf(ChipFamilyCode(CurrentAdapter().phy_nic.chip_rev)).nvram_interface);
}
int IsFamily4or5() { return Answer(AsicFamily().family_4or5); }
int IsUmpCapable() { return Answer(AdapterIsUmpCapable(CurrentAdapter())); }
bool AdapterIsUmpCapable(const AdapterRecord& adapter) {
    return FamilyIsUmpCapable(ChipFamilyCode(adapter.phy_nic.asic_rev));
}
bool IsFamily0() { return AsicFamilyCode() == 0; }
bool IsFamily1() { return AsicFamilyCode() == 1; }
bool IsFamily2() { return AsicFamilyCode() == 2; }
bool IsFamily3() { return AsicFamilyCode() == 3; }
int IsFamily3to5() { return Answer(AsicFamily().family_3to5); }
bool IsNewAccessFamily() { return AsicFamily().new_access; }
bool IsKnownFamily() { return AsicFamily().known; }
