/*
 * Byte swaps, a bitwise CRC-32 and conversion between page-addressed and linear flash offsets.
 */
#include "images/nvram_helpers.h"

constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;
constexpr uint32_t FLASH_PAGE_SIZE = 264;
constexpr uint32_t FLASH_PAGE_SHIFT = 9;
constexpr uint32_t FLASH_PAGE_OFFSET_MASK = 0x1FF;

uint16_t SwapByteU16(uint16_t value) {
    return static_cast<uint16_t>((value << 8) | (value >> 8));
}

uint32_t SwapByteU32(uint32_t value) {
    return (value << 24) | ((value << 8) & 0x00FF0000u) | ((value >> 8) & 0x0000FF00u) |
           (value >> 24);
}

uint32_t Q5ComputeCrc32(const uint8_t* data, uint32_t length, uint32_t crc) {
    for (uint32_t i = 0; i < length; i++) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; bit++) {
            uint32_t low = crc & 1u;
            crc >>= 1;
            // The crc's low bit is compared with the data bit, least significant bit first. When
            // they differ, the polynomial is applied after the shift.
            if (((byte >> bit) & 1u) ^ low) crc ^= CRC32_POLYNOMIAL;
        }
    }
    return crc;
}

uint32_t FlashPhysicalToLogicalAddress(uint32_t address) {
    // Physical 0x0203 is page 1, byte 3: 3 + 1 * 264 = 267.
    return (address & FLASH_PAGE_OFFSET_MASK) + (address >> FLASH_PAGE_SHIFT) * FLASH_PAGE_SIZE;
}

uint32_t FlashLogicalToPhysicalAddress(uint32_t address) {
    // Linear 267 gives page 1, byte 3: (1 << 9) | 3 = 0x0203.
    return ((address / FLASH_PAGE_SIZE) << FLASH_PAGE_SHIFT) | (address % FLASH_PAGE_SIZE);
}
