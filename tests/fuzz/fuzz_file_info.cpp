// Firmware file identification on any file content: the whole file read and
// identified as a candidate, and a partial read of it.
#include <cstring>
#include <string>

#include "adapters/chip_family.h"
#include "adapters/file_info.h"
#include "run/state.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvar::test::fuzz::SilenceStdout();
    g_path = telvar::test::fuzz::ScratchDir() + "/candidate.bin";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    telvar::test::fuzz::WriteWhole(g_path, data, size);
    // Identification runs for the current adapter; a UMP-capable one reads
    // the version of UMP files too.
    telvar::test::fuzz::ResetRunState(RUN_SILENT);
    g_adapterCount = 1;
    g_adapters.assign(1, AdapterRecord{});
    g_adapters[0].phy_nic.asic_rev = ChipRevisionOfFamily(5);
    static ImageCandidate candidate;
    std::memset(&candidate, 0, sizeof candidate);
    GetFirmwareInfoFromFile(&candidate, g_path.c_str());
    // A read of part of the file, as the readers of image headers make it.
    uint32_t read = 0;
    std::vector<uint8_t> buffer;
    const uint32_t offset = static_cast<uint32_t>(size / 3);
    if (UtilReadFileMemAlloc(g_path.c_str(), offset, static_cast<uint32_t>(size / 2), FIRMWARE_FILE_LIMIT, &read,
                             &buffer) == 1 &&
        (buffer.size() < read + READ_BUFFER_GUARD || std::memcmp(buffer.data(), data + offset, read) != 0))
        __builtin_trap();
    FirmwareFileKindName(FirmwareFileKindOf(data, static_cast<uint32_t>(size)));
    return 0;
}
