// Shared pieces of the fuzz targets: a private scratch directory, simulated
// machines in it, and a clean run state before every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/tool/sim_machine.h"

namespace telvar::test::fuzz {

// A directory of this process, removed at exit (not after a crash): under
// $TELVAR_FUZZ_SCRATCH, else on tmpfs when /dev/shm is there, since every
// input is written to a file.
const std::string& ScratchDir();

// Replaces the file at `path` with `size` bytes of `data`; aborts on failure,
// which is the harness's fault, not the input's.
void WriteWhole(const std::string& path, const uint8_t* data, size_t size);

// Standard output goes to /dev/null: the targets print reports and prompts
// (TELVAR_FUZZ_STDOUT=1 keeps it).
void SilenceStdout();

// Zeroes the process-wide run state and makes the simulated library forget
// everything, as in a freshly started process. `flags` is the new RunFlags.
void ResetRunState(uint32_t flags = 0);

// The simulated adapters the NVRAM targets choose from with an input's
// first byte: chip family, flash kind, UMP version text.
struct AdapterPreset {
    const char* name;
    uint32_t chip_family;
    uint32_t asic_family;
    fixture::FlashKind flash;
    const char* ump_version;  // asf_version; empty for none
};
constexpr AdapterPreset ADAPTER_PRESETS[] = {
    {"legacy-seeprom", 0, 0, fixture::FlashKind::Eeprom, ""},
    {"eeprom", 3, 3, fixture::FlashKind::Eeprom, ""},
    {"buffered", 3, 3, fixture::FlashKind::Buffered, ""},
    {"unbuffered-45", 4, 4, fixture::FlashKind::Unbuffered, ""},
    {"buffered-ump", 5, 5, fixture::FlashKind::Buffered, "UMP 1.04"},
    {"unbuffered-ump", 9, 9, fixture::FlashKind::Unbuffered, "UMP 2.10"},
    {"family7-eeprom", 7, 7, fixture::FlashKind::Eeprom, ""},
    {"eeprom-45", 5, 4, fixture::FlashKind::Eeprom, ""},
};
constexpr size_t ADAPTER_PRESET_COUNT = sizeof ADAPTER_PRESETS / sizeof ADAPTER_PRESETS[0];

// The NVRAM the seeds are built on, and the identity every target's adapter
// has (the index seeds key their entries to it).
fixture::NvramSpec SeedSpec();

// Machine directories, one per preset, each holding one adapter "eth0" whose
// conf matches SeedSpec() and whose nvram.bin (first `nvram`) is rewritten
// per input. `writable` lets the adapter take writes.
struct PresetMachines {
    std::string dirs[ADAPTER_PRESET_COUNT];
    std::string nvram_paths[ADAPTER_PRESET_COUNT];
};
PresetMachines MakePresetMachines(const std::string& name, bool writable, const fixture::Bytes& nvram);

// Points the simulated library at `dir` and starts a run on it: run state
// reset to `flags`, library initialised, adapters enumerated. False when no
// adapter was found.
bool StartMachine(const std::string& dir, uint32_t flags);

// The simulated adapter conf of a preset.
fixture::Conf PresetConf(const AdapterPreset& preset, bool writable);

}  // namespace telvar::test::fuzz
