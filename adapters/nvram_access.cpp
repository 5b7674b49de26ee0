/*
 * Wraps the library's firmware read and write calls for the current adapter, refusing any offset
 * above 32 bits before it is narrowed, and hands ReadNvram to the source layer as the device
 * reader of AdapterNvram. Writes mark the adapter dirty, which makes GetNVRAMInfo read the
 * bootstrap area again.
 */
#include "adapters/nvram_access.h"

#include "mivo/mivo.h"
#include "mivo/mivo_key.h"
#include "run/state.h"

uint32_t ReadNvram(uint64_t offset, void* buffer, uint32_t words) {
    if (offset > UINT32_MAX) return NVRAM_OFFSET_OUT_OF_RANGE;
    return MivoReadFirmware(CurrentAdapter().phy_nic.handle, static_cast<uint32_t>(offset), buffer,
                            words, MIVO_ACCESS_KEY);
}

uint32_t WriteNvram(uint64_t offset, const void* data, uint32_t words) {
    AdapterRecord& adapter = CurrentAdapter();
    // Marked before the range check, so even a refused write makes the next GetNVRAMInfo reread
    // rather than use its cached area.
    adapter.nvram_dirty = 1;
    if (offset > UINT32_MAX) return NVRAM_OFFSET_OUT_OF_RANGE;
    return MivoWriteFirmware(adapter.phy_nic.handle, static_cast<uint32_t>(offset), data, words, MIVO_ACCESS_KEY);
}

uint32_t ReadNvramTraced(uint64_t offset, void* buffer, uint32_t words) {
    return NvramSourceReadTraced(AdapterNvram(), offset, buffer, words);
}

bool ReadNvramOrReport(uint64_t offset, void* buffer, uint32_t words, const char* failure) {
    return NvramSourceReadOrReport(AdapterNvram(), offset, buffer, words, failure);
}

NvramSource AdapterNvram() {
    NvramSource source;
    source.device_read = ReadNvram;
    return source;
}
