#include "adapters/chip_family.h"

#include "run/state.h"

int HasNVRAMInterface() { return FamilyHasNvramInterface(ChipFamilyCode(CurrentAdapter().phy_nic.chip_rev)); }

int IsFamily4or5() { return FamilyIs4or5(ChipFamilyCode(CurrentAdapter().phy_nic.asic_rev)); }

int IsUmpCapable() { return FamilyIsUmpCapable(ChipFamilyCode(CurrentAdapter().phy_nic.asic_rev)); }

namespace {

uint32_t AsicFamily() { return ChipFamilyCode(CurrentAdapter().phy_nic.asic_rev); }

}  // namespace

int IsFamily0() { return AsicFamily() == 0; }
int IsFamily1() { return AsicFamily() == 1; }
int IsFamily2() { return AsicFamily() == 2; }
int IsFamily3() { return AsicFamily() == 3; }
int IsFamily3to5() { return AsicFamily() >= 3 && AsicFamily() <= 5; }

int IsNewAccessFamily() {
    return IsFamily1() || IsFamily2() || IsFamily3to5() || IsFamily4or5() || IsUmpCapable();
}

int IsKnownFamily() { return IsFamily0() || IsNewAccessFamily(); }
