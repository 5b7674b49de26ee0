// Byte swaps, CRC-32 and flash address conversion shared by every NVRAM
// reader and writer. The first four are exported from the executable's
// dynamic symbol table under these plain names.
#pragma once

#include <cstdint>

#define TELVAR_EXPORT __attribute__((visibility("default")))

extern "C" {
TELVAR_EXPORT uint16_t SwapByteU16(uint16_t value);
TELVAR_EXPORT uint32_t SwapByteU32(uint32_t value);
// Bitwise reflected CRC-32 (polynomial 0xEDB88320) with neither an initial
// nor a final complement: callers pass 0xFFFFFFFF and complement the result.
TELVAR_EXPORT uint32_t Q5ComputeCrc32(const uint8_t* data, uint32_t length, uint32_t crc);
// Page-addressed flash: page number in bits 9 and up, byte in page in 0..8,
// 264-byte pages.
TELVAR_EXPORT uint32_t FlashPhysicalToLogicalAddress(uint32_t address);
}

uint32_t FlashLogicalToPhysicalAddress(uint32_t address);

// The standard CRC-32 of a byte range, as stored in the NVRAM check words.
inline uint32_t NvramCrc32(const uint8_t* data, uint32_t length) {
    return ~Q5ComputeCrc32(data, length, 0xFFFFFFFFu);
}
