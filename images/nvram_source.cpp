/*
 * Reads NVRAM content in 32-bit words from one of two kinds of source: a device, through its
 * `device_read` callback, or a byte buffer that reads as zero past its end unless it is strict.
 * NvramSourceRead picks the path. NvramSourceReadTraced and NvramSourceReadOrReport add a trace
 * line and then a printed message on top of it, both only when a device read fails.
 * NvramSourceReadWhole reads a whole NVRAM in chunks of NVRAM_TRANSFER_WORDS and shows progress
 * only for a device.
 */
#include "images/nvram_source.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "console/output.h"
#include "console/progress.h"

NvramSource MemoryNvram(const uint8_t* data, uint32_t size) {
    NvramSource source;
    // A source of no bytes still reads as memory (all zero).
    static const uint8_t kEmpty[1] = {0};
    // Keeping the pointer non-null keeps IsMemory true; a null `data` would otherwise make the
    // source a device without a reader, whose reads return NVRAM_SOURCE_NO_DEVICE.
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
    if (!source.IsMemory()) return source.device_read != nullptr ? source.device_read(offset, buffer, words)
                                                                 : NVRAM_SOURCE_NO_DEVICE;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t length = static_cast<size_t>(words) * 4;
    // This is checked before the buffer is touched, so a refused strict read leaves the buffer as
    // it was. Example: with size 10, offset 8 and one word, 8 + 4 > 10 fails here, while a
    // non-strict read copies bytes 8..9 and zeros the other two.
    if (source.strict && (offset % 4 != 0 || !source.Holds(offset, length))) return NVRAM_SOURCE_OUT_OF_BOUNDS;
    std::memset(out, 0, length);
    if (offset < source.size) {
        size_t available = static_cast<size_t>(source.size - offset);
        std::memcpy(out, source.data + offset, length < available ? length : available);
    }
    return 0;
}

uint32_t NvramSourceReadTraced(const NvramSource& source, uint64_t offset, void* buffer, uint32_t words) {
    const uint32_t status = NvramSourceRead(source, offset, buffer, words);
    if (status != 0 && !source.IsMemory())
        Trace("MivoReadFirmware() failed %lu\r\n", static_cast<unsigned long>(status));
    return status;
}

bool NvramSourceReadOrReport(const NvramSource& source, uint64_t offset, void* buffer, uint32_t words,
                             const char* failure) {
    if (NvramSourceReadTraced(source, offset, buffer, words) == 0) return true;
    if (!source.IsMemory()) Output("%s", failure);
    return false;
}

uint32_t NvramSourceReadWhole(const NvramSource& source, uint32_t size, std::vector<uint8_t>* nvram,
                              uint32_t* failed_at) {
    // The buffer is zero-filled first because only size / 4 whole words are read, so for a size of
    // 10, bytes 8 and 9 stay zero.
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
