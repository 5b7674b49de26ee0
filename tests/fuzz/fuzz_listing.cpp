// Directory listings as /bin/ls prints them: the first byte of an input
// chooses boot code or restore selection and the run mode, the rest is the
// listing text. Every name is checked and joined to its directory, and the
// joined file (absent on a fuzzing machine) handed to identification.
#include <string>
#include <vector>

#include "run/state.h"
#include "tests/fuzz/fuzz_support.h"
#include "upgrade/candidates.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvar::test::fuzz::SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    const bool restore = (data[0] & 1) != 0;
    const std::string listing(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> names;
    SplitListing(listing, names);
    for (const std::string& name : names)
        if (name.empty() || name.size() >= IMAGE_PATH_SIZE) __builtin_trap();
    // A restore with nothing listed ends the process, as it should; that
    // path is not for a fuzzer.
    if (restore && names.empty()) return 0;
    telvar::test::fuzz::ResetRunState((data[0] & 2) ? RUN_SILENT | RUN_DEBUG : RUN_SILENT);
    g_adapterCount = 1;
    g_adapters.assign(1, AdapterRecord{});
    g_inventory.assign(1, AdapterInventory{});
    g_candidates.assign(1, ImageCandidate{});
    g_inventory[0].flags = INV_BOOTCODE;
    SelectFromListing(RecordsOf(0), restore, listing);
    return 0;
}
