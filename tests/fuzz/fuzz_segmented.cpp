// Segmented image files of the NVRAM programming library, programmed into a
// simulated adapter that takes writes. Byte 0 of an input chooses the
// adapter, byte 1 the directory type, target selector and mark; the rest is
// the file. Every input starts from the same NVRAM.
#include <string>

#include "adapters/nvram_info.h"
#include "images/nvram_layout.h"
#include "nvramlib/image_program.h"
#include "run/state.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
telvar::test::fuzz::PresetMachines* g_machines = nullptr;
fixture::Bytes* g_nvram = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvar::test::fuzz::SilenceStdout();
    unsetenv("MIVO_SIM_STATS");
    fixture::NvramSpec spec = telvar::test::fuzz::SeedSpec();
    spec.size = fixture::DEFAULT_NVRAM_SIZE;
    g_nvram = new fixture::Bytes(fixture::BuildNvram(spec));
    g_machines = new telvar::test::fuzz::PresetMachines(telvar::test::fuzz::MakePresetMachines("segmented", true, *g_nvram));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return -1;
    const size_t preset = data[0] % telvar::test::fuzz::ADAPTER_PRESET_COUNT;
    const uint32_t types[] = {IMAGE_TYPE_FW_CPUA, IMAGE_TYPE_FW_CPUB, IMAGE_TYPE_PXE, IMAGE_TYPE_FW_INIT};
    const uint32_t type = types[data[1] & 3];
    const uint32_t target = (data[1] & 4) ? TARGET_SELECTOR_1 : 2;
    const int mark = (data[1] & 8) ? 1 : 0;
    telvar::test::fuzz::WriteWhole(g_machines->nvram_paths[preset], g_nvram->data(), g_nvram->size());
    if (!telvar::test::fuzz::StartMachine(g_machines->dirs[preset], 0)) __builtin_trap();
    g_inventory.assign(g_adapterCount, AdapterInventory{});
    g_currentAdapter = 0;
    if (GetNVRAMInfo() != 1) __builtin_trap();  // the seed NVRAM is valid
    ProgramSegmentedImage(type, data + 2, size - 2, target, mark);
    MivoUninitialize();
    return 0;
}
