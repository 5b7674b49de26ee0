// Reading image files into memory and identifying what they carry.
#pragma once

#include <cstdint>
#include <vector>

#include "run/state.h"

// Largest candidate file identification reads.
constexpr uint32_t FIRMWARE_FILE_LIMIT = 0x100000;
// Zero bytes behind the data of every read buffer: fixed-size fields read a
// few bytes past a checked position, and text scans stop at a zero byte.
constexpr uint32_t READ_BUFFER_GUARD = 100;

// Reads `count` bytes (0: the whole file) from `offset` of the file at
// `path`, whose size must not exceed `limit`. On success returns 1, stores
// the count in *size and leaves the data, followed by READ_BUFFER_GUARD zero
// bytes, in *buffer. On failure returns 0 with *buffer empty.
int UtilReadFileMemAlloc(const char* path, uint32_t offset, uint32_t count, uint32_t limit, uint32_t* size,
                         std::vector<uint8_t>* buffer);

// Kinds of firmware file, told apart by their first bytes in this order.
enum class FirmwareFileKind {
    Unknown,
    FullImage,   // bytes 0..3 are the bootstrap magic 66 99 55 AA
    BarePxe,     // bytes 0..1 are the option-ROM signature 55 AA
    Management,  // bytes 0..7 are "ASF", 0x1A and four zero bytes
    Ump,         // bytes 0..7 are "UMP", 0x1A and four zero bytes
};
FirmwareFileKind FirmwareFileKindOf(const uint8_t* data, uint32_t size);
// "unknown", "full NVRAM image", "PXE image", "management firmware", "UMP firmware".
const char* FirmwareFileKindName(FirmwareFileKind kind);

// Identifies the file at `path` and records what it carries in `candidate`.
// Returns 0 when the file was read (recognised or not), 3 when it could not be.
int GetFirmwareInfoFromFile(ImageCandidate* candidate, const char* path);
