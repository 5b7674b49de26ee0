// The index files pxe.info, ipmi.info, ump.info and clp.info: the first byte
// of an input chooses the component and the run mode, the rest is the index
// file. The adapter's key is the one the seeds carry, so entries reach the
// name checks, the CLP version parser and the confirmation.
#include <cstdio>
#include <cstring>

#include "run/state.h"
#include "tests/fuzz/fuzz_support.h"
#include "upgrade/candidates.h"

namespace {

const RunFlags MODES[] = {RUN_SILENT, RUN_SILENT | RUN_FORCE, RUN_ASSUME_DEFAULTS, RUN_SILENT | RUN_DEBUG};

void PrepareAdapter(RunFlags flags) {
    telvar::test::fuzz::ResetRunState(flags);
    const fixture::NvramSpec spec = telvar::test::fuzz::SeedSpec();
    g_adapterCount = 1;
    g_adapters.assign(1, AdapterRecord{});
    g_inventory.assign(1, AdapterInventory{});
    g_candidates.assign(1, ImageCandidate{});
    AdapterInventory& inventory = g_inventory[0];
    inventory.vendor_id = spec.vendor_id;
    inventory.device_id = spec.device_id;
    inventory.subsys_vendor_id = spec.subsys_vendor_id;
    inventory.subsys_device_id = spec.subsys_device_id;
    inventory.flags = INV_PXE | INV_BOOTCODE | INV_IPMI | INV_UMP | INV_CLP;
    inventory.installed[FIRMWARE_BOOT_CODE].major = spec.bc_major;
    inventory.installed[FIRMWARE_PXE].major = 1;
    inventory.installed[FIRMWARE_IPMI].major = 1;
    inventory.installed[FIRMWARE_UMP].major = 1;
    inventory.installed[FIRMWARE_CLP].major = 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvar::test::fuzz::SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    // The four components found through an index file.
    constexpr FirmwareComponent INDEXED[] = {FIRMWARE_PXE, FIRMWARE_IPMI, FIRMWARE_UMP, FIRMWARE_CLP};
    const FirmwareComponent kind = INDEXED[data[0] & 3];
    PrepareAdapter(MODES[(data[0] >> 2) & 3]);
    // fmemopen wants a buffer it may keep; a copy also gives empty input a byte.
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    FILE* index = fmemopen(text.data(), size - 1, "r");
    if (index == nullptr) return 0;
    SelectFromIndex(RecordsOf(0), kind, index);
    std::fclose(index);
    return 0;
}
