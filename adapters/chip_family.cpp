#include "adapters/nvram_info.h"
#include "run/state.h"

namespace {

uint32_t FamilyCode(uint32_t revision) { return revision >> CHIP_FAMILY_SHIFT; }

}  // namespace

int HasNVRAMInterface() {
    uint32_t family = FamilyCode(CurrentAdapter().phy_nic.chip_rev);
    return family != 0 && family != 7;
}

int IsFamily4or5() {
    uint32_t family = FamilyCode(CurrentAdapter().phy_nic.asic_rev);
    return family == 4 || family == 5;
}

int IsUmpCapable() {
    uint32_t family = FamilyCode(CurrentAdapter().phy_nic.asic_rev);
    return family == 5 || family == 8 || family == 9;
}
