// The read-back check every NVRAM write path makes on what it would leave,
// held to the reader it stands for. The first byte of an input chooses a
// simulated adapter (chip family and flash kind); the rest is the whole
// NVRAM content to be left on it. The check is made with the part's own
// geometry; whenever it says the content reads back, the content is put on
// the adapter and the installed-firmware scan (what -c runs) must read it
// without a failure. A file that inspect's check passes must pass the
// check of every part that tells its size by its content.
#include <string>

#include "adapters/firmware_scan.h"
#include "adapters/library_session.h"
#include "mivo/mivo.h"
#include "adapters/nvram_info.h"
#include "images/read_back.h"
#include "run/state.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
telvar::test::fuzz::PresetMachines* g_machines = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvar::test::fuzz::SilenceStdout();
    unsetenv("MIVO_SIM_STATS");
    g_machines = new telvar::test::fuzz::PresetMachines(
        telvar::test::fuzz::MakePresetMachines("read_back", false, fixture::BuildNvram(telvar::test::fuzz::SeedSpec())));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    const size_t preset = data[0] % telvar::test::fuzz::ADAPTER_PRESET_COUNT;
    const uint8_t* content = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    const bool eeprom = telvar::test::fuzz::ADAPTER_PRESETS[preset].flash == fixture::FlashKind::Eeprom;

    // The part's geometry, as the write paths learn it from the device.
    if (!telvar::test::fuzz::StartMachine(g_machines->dirs[preset], 0)) __builtin_trap();
    g_inventory.assign(g_adapterCount, AdapterInventory{});
    g_currentAdapter = 0;
    NvramGeometry geometry;
    if (!EnterDiagnosticMode() || !GetNvramGeometry(&geometry)) __builtin_trap();
    MivoUninitialize();

    ReadBackVerdict verdict;
    const bool reads_back = CheckNvramReadsBack(content, length, geometry, nullptr, &verdict);
    ReadBackVerdict file_verdict;
    if (CheckFileReadsBack(content, length, &file_verdict) && geometry.rule != NvramSizeRule::Fixed && !reads_back)
        __builtin_trap();  // inspect would pass what the flasher refuses
    if (!reads_back) return 0;

    // Passed: the device holding it reads back through the scan.
    if (eeprom && length < fixture::ALIASED_EEPROM_SPAN) {
        const fixture::Bytes device = fixture::AliasedEeprom(fixture::Bytes(content, content + length));
        telvar::test::fuzz::WriteWhole(g_machines->nvram_paths[preset], device.data(), device.size());
    } else {
        telvar::test::fuzz::WriteWhole(g_machines->nvram_paths[preset], content, length);
    }
    if (!telvar::test::fuzz::StartMachine(g_machines->dirs[preset], 0)) __builtin_trap();
    g_inventory.assign(g_adapterCount, AdapterInventory{});
    g_currentAdapter = 0;
    if (ScanInstalledFirmware(g_inventory[0]) != NVRAM_STATUS_OK) __builtin_trap();
    if (CurrentAdapter().nvram_size != length) __builtin_trap();
    MivoUninitialize();
    return 0;
}
