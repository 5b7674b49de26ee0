// Where NVRAM content is read from: an adapter's NVRAM (the device source,
// made by adapters/nvram_access.h, which reads through the management
// library), or bytes in memory (a full image or backup file read whole, a
// buffer of the programming library). The readers of NVRAM content (the
// installed-firmware scan, file identification, the read-back check, the
// flasher, telvar-nvram) go through this interface and the directory walker
// on top of it (images/image_directory.h); a whole NVRAM is read by
// NvramSourceReadWhole alone. Reads of fixed fields of an adapter (the
// bootstrap area, the directory copy of the programming library) call
// ReadNvram (adapters/nvram_access.h) directly, as the device source does.
//
//   NvramSource device = AdapterNvram();                 // adapters/nvram_access.h
//   NvramSource file = MemoryNvram(data.data(), size);   // bytes of a file
//   uint8_t word[4];
//   if (NvramSourceRead(file, offset, word, 1) == 0) ...
//
// Reads are made in 32-bit words at byte offsets, as the library takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct NvramSource {
    // Null: a device, read through `device_read`.
    const uint8_t* data = nullptr;
    // Memory only: how many bytes at `data` are the content.
    uint32_t size = 0;
    // Memory only: reads fail as the library's do on the part itself, at an
    // offset off a word boundary or past the end, instead of reading zeros.
    // The read-back check (images/read_back.h) reads an NVRAM to be so.
    bool strict = false;
    // Device only: reads `words` 32-bit words at byte `offset` into `buffer`
    // and returns the library's status, 0 on success.
    uint32_t (*device_read)(uint64_t offset, void* buffer, uint32_t words) = nullptr;

    bool IsMemory() const { return data != nullptr; }
    // Memory: whether [offset, offset + length) lies inside the content.
    // A device source knows no end of its own; it answers true.
    bool Holds(uint64_t offset, uint64_t length) const {
        return !IsMemory() || offset + length <= size;
    }
};

// `size` bytes at `data`; the bytes must outlive the source.
NvramSource MemoryNvram(const uint8_t* data, uint32_t size);
// The same, read strictly (see NvramSource::strict).
NvramSource StrictMemoryNvram(const uint8_t* data, uint32_t size);

// Words moved per library call when a whole NVRAM is read or written: a
// flash part is programmed page by page, 4 KiB at a time.
constexpr uint32_t NVRAM_TRANSFER_WORDS = 1024;

// Status of a strict memory read off a word boundary or past the end.
constexpr uint32_t NVRAM_SOURCE_OUT_OF_BOUNDS = 0xFFFFFFFEu;
// Status of a read of a device source that has no reader.
constexpr uint32_t NVRAM_SOURCE_NO_DEVICE = 0xFFFFFFFDu;

// Reads `words` 32-bit words at byte `offset` into `buffer`. Returns 0 on
// success, otherwise the device's error number (the adapter's reader refuses
// an offset beyond the 32-bit address space without a library call);
// nothing is traced or printed. A memory source never fails: bytes past the
// end of its content read as zero, like the zero guard behind a file read
// with UtilReadFileMemAlloc, so a caller that checked a position against the
// size may read a fixed-size field just behind it. A strict memory source
// fails such reads with NVRAM_SOURCE_OUT_OF_BOUNDS instead.
uint32_t NvramSourceRead(const NvramSource& source, uint64_t offset, void* buffer, uint32_t words);

// NvramSourceRead whose failure of a device read is traced as
// "MivoReadFirmware() failed <status>\r\n", the library call that failed.
uint32_t NvramSourceReadTraced(const NvramSource& source, uint64_t offset, void* buffer, uint32_t words);

// NvramSourceReadTraced that also prints `failure` through Output when a
// device read fails (a strict memory source fails silently). Returns true
// when the read succeeded.
bool NvramSourceReadOrReport(const NvramSource& source, uint64_t offset, void* buffer, uint32_t words,
                             const char* failure = "Failed to read NVRAM!\r\n");

// Reads the first `size` bytes of `source` into *nvram (resized to `size`),
// NVRAM_TRANSFER_WORDS words at a time; the bytes of a last partial word
// read as zero. The one loop that reads a whole NVRAM: the flasher, the
// save of telvar-nvram and the programming library's checks all read
// through it. Returns 0, or the status of the read that failed with its
// offset in *failed_at (when given); nothing is traced or printed.
uint32_t NvramSourceReadWhole(const NvramSource& source, uint32_t size, std::vector<uint8_t>* nvram,
                              uint32_t* failed_at = nullptr);
