// Chip family codes: bits 12 and up of the revision words of the library's
// adapter record (`chip_rev` for the flash configuration register, `asic_rev`
// for every other test). The one place that knows which family has what;
// the predicates on the current adapter (below) and the simulated
// machines of the tests both ask here.
#pragma once

#include <cstdint>

constexpr uint32_t CHIP_FAMILY_SHIFT = 12;

constexpr uint32_t ChipFamilyCode(uint32_t revision) { return revision >> CHIP_FAMILY_SHIFT; }
constexpr uint32_t ChipRevisionOfFamily(uint32_t family) { return family << CHIP_FAMILY_SHIFT; }

// `chip_rev` family: the adapter has the flash configuration register
// (families 0 and 7 have a legacy serial EEPROM only).
constexpr bool FamilyHasNvramInterface(uint32_t family) { return family != 0 && family != 7; }
// `asic_rev` family 4 or 5: bit 25 of the register tells buffered or large parts.
constexpr bool FamilyIs4or5(uint32_t family) { return family == 4 || family == 5; }
// `asic_rev` family that carries UMP firmware.
constexpr bool FamilyIsUmpCapable(uint32_t family) { return family == 5 || family == 8 || family == 9; }

// Predicates on the current adapter (g_currentAdapter): HasNVRAMInterface
// on its `chip_rev` family, the others on its `asic_rev` family.
int HasNVRAMInterface();
int IsFamily4or5();
int IsUmpCapable();
int IsFamily0();
int IsFamily1();
int IsFamily2();
int IsFamily3();
int IsFamily3to5();
// Families with the new NVRAM access: the flash configuration register and
// the flash device description.
int IsNewAccessFamily();
int IsKnownFamily();
