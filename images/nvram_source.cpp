#include "images/nvram_source.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "mivo/mivo.h"
#include "mivo/mivo_key.h"
#include "console/output.h"
#include "console/progress.h"
#include "run/state.h"

uint32_t ReadNvram(uint64_t offset, void* buffer, uint32_t words) {
    if (offset > UINT32_MAX) return NVRAM_OFFSET_OUT_OF_RANGE;
    return MivoReadFirmware(CurrentAdapter().phy_nic.handle, static_cast<uint32_t>(offset), buffer,
                            words, MIVO_ACCESS_KEY);
}

uint32_t WriteNvram(uint64_t offset, const void* data, uint32_t words) {
    AdapterRecord& adapter = CurrentAdapter();
    adapter.nvram_dirty = 1;
    if (offset > UINT32_MAX) return NVRAM_OFFSET_OUT_OF_RANGE;
    return MivoWriteFirmware(adapter.phy_nic.handle, static_cast<uint32_t>(offset), data, words, MIVO_ACCESS_KEY);
}

uint32_t ReadNvramTraced(uint64_t offset, void* buffer, uint32_t words) {
    uint32_t status = ReadNvram(offset, buffer, words);
    if (status != 0) Trace("MivoReadFirmware() failed %lu\r\n", static_cast<unsigned long>(status));
    return status;
}

bool ReadNvramOrReport(uint64_t offset, void* buffer, uint32_t words, const char* failure) {
    if (ReadNvramTraced(offset, buffer, words) == 0) return true;
    Output("%s", failure);
    return false;
}

NvramSource AdapterNvram() { return NvramSource{}; }

NvramSource MemoryNvram(const uint8_t* data, uint32_t size) {
    NvramSource source;
    // A source of no bytes still reads as memory (all zero).
    static const uint8_t kEmpty[1] = {0};
    source.data = data != nullptr ? data : kEmpty;
    source.size = data != nullptr ? size : 0;
    return source;
}

NvramSource StrictMemoryNvram(const uint8_t* data, uint32_t size) {
    NvramSource source = MemoryNvram(data, size);
    source.strict = true;
    return source;
}

uint32_t NvramSourceRead(const NvramSource& source, uint64_t offset, void* buffer, uint32_t words) {
    if (!source.IsMemory()) return ReadNvram(offset, buffer, words);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t length = static_cast<size_t>(words) * 4;
    if (source.strict && (offset % 4 != 0 || !source.Holds(offset, length))) return NVRAM_SOURCE_OUT_OF_BOUNDS;
    std::memset(out, 0, length);
    if (offset < source.size) {
        size_t available = static_cast<size_t>(source.size - offset);
        std::memcpy(out, source.data + offset, length < available ? length : available);
    }
    return 0;
}

bool NvramSourceReadOrReport(const NvramSource& source, uint64_t offset, void* buffer, uint32_t words,
                             const char* failure) {
    if (!source.IsMemory()) return ReadNvramOrReport(offset, buffer, words, failure);
    return NvramSourceRead(source, offset, buffer, words) == 0;
}

uint32_t NvramSourceReadWhole(const NvramSource& source, uint32_t size, std::vector<uint8_t>* nvram,
                              uint32_t* failed_at) {
    nvram->assign(size, 0);
    const uint32_t whole_words = size / 4;
    // Bytes in memory are read at once; a part through the library may take a while.
    std::optional<ProgressPhase> progress;
    if (!source.IsMemory()) progress.emplace("reading the NVRAM", whole_words);
    for (uint32_t done = 0; done < whole_words; done += NVRAM_TRANSFER_WORDS) {
        const uint32_t words = std::min(NVRAM_TRANSFER_WORDS, whole_words - done);
        const uint32_t offset = done * 4;
        const uint32_t status = NvramSourceRead(source, offset, nvram->data() + offset, words);
        if (status != 0) {
            if (failed_at != nullptr) *failed_at = offset;
            return status;
        }
        if (progress) progress->Advance(words);
    }
    return 0;
}
