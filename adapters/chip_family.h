// Chip family codes: bits 12 and up of the revision words of the library's
// adapter record (`chip_rev` for the flash configuration register, `asic_rev`
// for every other test). CHIP_FAMILIES is the one place that knows which
// family has what; the predicates on the current adapter (below) and the
// simulated machines of the tests both read it.
#pragma once

#include <array>
#include <cstdint>

#include "run/state.h"

constexpr uint32_t CHIP_FAMILY_SHIFT = 12;

constexpr uint32_t ChipFamilyCode(uint32_t revision) { return revision >> CHIP_FAMILY_SHIFT; }
constexpr uint32_t ChipRevisionOfFamily(uint32_t family) { return family << CHIP_FAMILY_SHIFT; }

// What a family carries. `nvram_interface` is read on the `chip_rev`
// family, the rest on the `asic_rev` family.
struct ChipFamily {
    uint32_t code;
    // The flash configuration register (families 0 and 7 have a legacy
    // serial EEPROM only).
    bool nvram_interface;
    // Families 3 to 5: segmented images are at most 32 KiB.
    bool family_3to5;
    // Families 4 and 5: bit 25 of the register tells buffered or large parts.
    bool family_4or5;
    // UMP firmware.
    bool ump_capable;
    // The new NVRAM access: the flash configuration register and the flash
    // device description (families 1 to 5, 8 and 9).
    bool new_access;
    // A family the programming library knows: 0 or a new-access family.
    bool known;
};

constexpr std::array<ChipFamily, 10> CHIP_FAMILIES = {{
    // code  nvram_interface  3to5   4or5   ump    new_access  known
    {0, false, false, false, false, false, true},
    {1, true, false, false, false, true, true},
    {2, true, false, false, false, true, true},
    {3, true, true, false, false, true, true},
    {4, true, true, true, false, true, true},
    {5, true, true, true, true, true, true},
    {6, true, false, false, false, false, false},
    {7, false, false, false, false, false, false},
    {8, true, false, false, true, true, true},
    {9, true, false, false, true, true, true},
}};

// A code past the table: it has the register and nothing else.
constexpr ChipFamily CHIP_FAMILY_BEYOND = {UINT32_MAX, true, false, false, false, false, false};

constexpr const ChipFamily& ChipFamilyOf(uint32_t code) {
    return code < CHIP_FAMILIES.size() ? CHIP_FAMILIES[code] : CHIP_FAMILY_BEYOND;
}

constexpr bool FamilyHasNvramInterface(uint32_t family) { return ChipFamilyOf(family).nvram_interface; }
constexpr bool FamilyIs4or5(uint32_t family) { return ChipFamilyOf(family).family_4or5; }
constexpr bool FamilyIsUmpCapable(uint32_t family) { return ChipFamilyOf(family).ump_capable; }

// Whether the adapter whose library record this is carries UMP firmware.
bool AdapterIsUmpCapable(const AdapterRecord& adapter);

// Predicates on the current adapter (g_currentAdapter): HasNVRAMInterface
// on its `chip_rev` family, the others on its `asic_rev` family. The first
// four answer 1 or 0, the numbers their callers (and the programming
// library's tables) take; the others are plain predicates.
int HasNVRAMInterface();
int IsFamily4or5();
int IsUmpCapable();
int IsFamily3to5();
bool IsFamily2();
bool IsNewAccessFamily();
// Kept as part of the documented family predicates, though no program of
// this system calls them.
bool IsFamily0();
bool IsFamily1();
bool IsFamily3();
bool IsKnownFamily();
