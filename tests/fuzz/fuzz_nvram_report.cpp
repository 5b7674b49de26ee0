// The bootstrap validation, the installed-firmware scan and the report on any
// NVRAM content of a simulated adapter. The first byte of an input chooses the
// adapter (chip family and flash kind); the rest is the NVRAM (for a small
// EEPROM, its content).
#include <string>

#include "upgrade/drivers.h"
#include "run/state.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
telvar::test::fuzz::PresetMachines* g_machines = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvar::test::fuzz::SilenceStdout();
    unsetenv("MIVO_SIM_STATS");
    g_machines = new telvar::test::fuzz::PresetMachines(
        telvar::test::fuzz::MakePresetMachines("report", false, fixture::BuildNvram(telvar::test::fuzz::SeedSpec())));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    const size_t preset = data[0] % telvar::test::fuzz::ADAPTER_PRESET_COUNT;
    // A small EEPROM repeats its content over the 64 KiB the size probe
    // reads, so the input is the part's content, not the address space.
    const size_t length = size - 1;
    if (telvar::test::fuzz::ADAPTER_PRESETS[preset].flash == fixture::FlashKind::Eeprom && length >= BOOTSTRAP_SIZE &&
        length < fixture::ALIASED_EEPROM_SPAN) {
        const fixture::Bytes device = fixture::AliasedEeprom(fixture::Bytes(data + 1, data + size));
        telvar::test::fuzz::WriteWhole(g_machines->nvram_paths[preset], device.data(), device.size());
    } else {
        telvar::test::fuzz::WriteWhole(g_machines->nvram_paths[preset], data + 1, length);
    }
    setenv("MIVO_SIM_DIR", g_machines->dirs[preset].c_str(), 1);
    telvar::test::fuzz::ResetRunState(RUN_REPORT);
    ShowInstalledFirmware();
    return 0;
}
