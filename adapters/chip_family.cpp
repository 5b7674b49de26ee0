#include "adapters/chip_family.h"

#include "adapters/nvram_info.h"
#include "run/state.h"

int HasNVRAMInterface() { return FamilyHasNvramInterface(ChipFamilyCode(CurrentAdapter().phy_nic.chip_rev)); }

int IsFamily4or5() { return FamilyIs4or5(ChipFamilyCode(CurrentAdapter().phy_nic.asic_rev)); }

int IsUmpCapable() { return FamilyIsUmpCapable(ChipFamilyCode(CurrentAdapter().phy_nic.asic_rev)); }
