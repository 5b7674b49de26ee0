// Layout of the NVRAM content, shared by the device and by full image files:
// the 512-byte bootstrap area (header, image directory, manufacturing block),
// the boot code and the images the directory points to. Multi-byte numbers
// are big-endian except the CRC words, the PXE version pointer and the NVRAM
// size at bytes 242..243, which are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "images/nvram_helpers.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the NVRAM byte-order helpers assume a little-endian host"
#endif

constexpr uint32_t NVRAM_MAGIC = 0x669955AA;
// The NVRAM is read and written in 32-bit words.
constexpr uint32_t NVRAM_WORD_SIZE = 4;
// Largest serial EEPROM part; a smaller one repeats its content over this
// address space.
constexpr uint32_t EEPROM_SIZE_MAX = 65536;

// Status codes of the NVRAM routines (the directory walk, the geometry and
// validation of adapters/nvram_info.h).
constexpr int NVRAM_STATUS_OK = 0;
constexpr int NVRAM_STATUS_INVALID = 4;       // unreadable or invalid NVRAM
constexpr int NVRAM_STATUS_FLASH_QUERY = 33;  // the flash type query failed

// Bootstrap area.
constexpr uint32_t BOOTSTRAP_SIZE = 512;
constexpr uint32_t BOOTSTRAP_WORDS = BOOTSTRAP_SIZE / 4;
constexpr uint32_t BS_MAGIC = 0;
constexpr uint32_t BS_BC_SRAM_START = 4;  // boot code SRAM start address
constexpr uint32_t BS_BC_LENGTH = 8;      // boot code length in 32-bit words
constexpr uint32_t BS_BC_OFFSET = 12;     // boot code NVRAM offset (physical on paged flash)
constexpr uint32_t BS_CRC = 16;           // CRC-32 of bytes 0..15, little-endian
constexpr uint32_t BS_HEADER_CRC_LEN = 16;
constexpr uint32_t BS_HEADER_SIZE = 20;   // bytes 0..19, the CRC included

// Image directory.
constexpr uint32_t DIR_OFFSET = 20;
constexpr uint32_t DIR_ENTRY_SIZE = 12;
constexpr uint32_t DIR_ENTRIES = 8;
constexpr uint32_t DIR_SRAM_START = 0;  // entry-relative offsets
constexpr uint32_t DIR_CODE_LEN = 4;
constexpr uint32_t DIR_CODE_START = 8;

constexpr uint32_t CODE_LEN_TYPE_SHIFT = 24;
constexpr uint32_t CODE_LEN_TYPE_MASK = 0x1F;
constexpr uint32_t CODE_LEN_MARK_OTHER = 0x00800000;  // written by segmented programming
constexpr uint32_t CODE_LEN_MARK_TARGET1 = 0x00400000;
constexpr uint32_t CODE_LEN_WORDS_MASK = 0x003FFFFF;

// Manufacturing block.
constexpr uint32_t MFG_OFFSET = 116;
constexpr uint32_t MFG_CRC_LEN = 136;
constexpr uint32_t MFG_CRC = 252;  // CRC-32 of bytes 116..251, little-endian
constexpr uint32_t MFG_MAC = 126;  // 6 bytes, first octet first
constexpr uint32_t MFG_BC_MAJOR = 150;
constexpr uint32_t MFG_BC_MINOR = 151;
constexpr uint32_t MFG_DEVICE_ID = 160;
constexpr uint32_t MFG_VENDOR_ID = 162;
constexpr uint32_t MFG_SUBSYS_DEVICE_ID = 164;
constexpr uint32_t MFG_SUBSYS_VENDOR_ID = 166;
constexpr uint32_t MFG_FIXED_FIELDS_END = 168;  // one past the last fixed field read from files
constexpr uint32_t MFG_CONFIG1 = 196;
constexpr uint32_t MFG_CONFIG2 = 212;
constexpr uint32_t MFG_NVRAM_SIZE_WORD = 240;  // the word holding the size field
constexpr uint32_t MFG_NVRAM_SIZE_KB = 242;    // 16 bits, little-endian
constexpr uint32_t MAC_BYTES = 6;

// Images are placed at and above this offset.
constexpr uint32_t IMAGE_AREA_START = BOOTSTRAP_SIZE;

// Image types (bits 24..28 of code_len).
constexpr uint32_t IMAGE_TYPE_PXE = 0;
constexpr uint32_t IMAGE_TYPE_FW_INIT = 1;
constexpr uint32_t IMAGE_TYPE_FW_CPUA = 2;
constexpr uint32_t IMAGE_TYPE_FW_CPUB = 3;  // management firmware
constexpr uint32_t IMAGE_TYPE_FW_CFG = 4;
constexpr uint32_t IMAGE_TYPE_BOOTP = 5;
constexpr uint32_t IMAGE_TYPE_RPL = 6;
constexpr uint32_t IMAGE_TYPE_USER_BLOCK = 7;
constexpr uint32_t IMAGE_TYPE_TPM = 8;
constexpr uint32_t IMAGE_TYPE_UNKNOWN = 9;
constexpr uint32_t IMAGE_TYPE_LAST_KNOWN = IMAGE_TYPE_UNKNOWN;  // higher types are skipped

// The name of an image type; every type from 9 up is "Unknown".
const char* ImageTypeName(uint32_t type);

// Boot code 2.6 and later use the typed directory; earlier ones the old format.
constexpr uint8_t TYPED_DIR_MIN_MAJOR = 2;
constexpr uint8_t TYPED_DIR_MIN_MINOR = 6;
inline bool BootCodeUsesTypedDirectory(uint32_t major, uint32_t minor) {
    return major > TYPED_DIR_MIN_MAJOR || (major == TYPED_DIR_MIN_MAJOR && minor >= TYPED_DIR_MIN_MINOR);
}

// Boot code version header: first byte >> 2 == 3, second word zero, third
// word the SRAM address of a 16-byte version text.
constexpr uint32_t VERSION_HEADER_ID = 3;
constexpr uint32_t VERSION_HEADER_ID_SHIFT = 2;
constexpr uint32_t VERSION_HEADER_ZERO_WORD = 4;
constexpr uint32_t VERSION_HEADER_TEXT_PTR = 8;
constexpr uint32_t VERSION_TEXT_LEN = 16;

// Boot code extension block behind the boot code: magic, then a byte count.
constexpr uint32_t BC_EXTENSION_HEADER_LEN = 8;

// Option-ROM style images (PXE, iSCSI, CLP).
constexpr uint8_t ROM_SIGNATURE_0 = 0x55;
constexpr uint8_t ROM_SIGNATURE_1 = 0xAA;
constexpr uint32_t ROM_EFI_MARK = 4;          // F1 0E 00 00 on EFI-style images
constexpr uint32_t ROM_VERSION_POINTER = 8;   // 16 bits, little-endian
constexpr uint32_t ROM_VERSION_BASE = 28;     // the version lies at 28 + pointer
// A device reads the record as two words at (address & 0xFFFC): it is found
// within the low 16 bits of the address only.
constexpr uint32_t ROM_RECORD_WINDOW_MASK = 0xFFFC;
constexpr uint32_t ROM_VERSION_BUILD = 0;     // offsets within the version record
constexpr uint32_t ROM_VERSION_MINOR = 1;
constexpr uint32_t ROM_VERSION_MAJOR = 2;
constexpr uint32_t ROM_TAG_UNDI = 32;         // "UNDI" in a PXE boot agent
constexpr uint32_t ROM_TAG_KIND = 35;         // 'I' (iSCSI or UNDI) or 'C' (CLP)
constexpr uint32_t ROM_TAG_WORD2 = 36;        // "SBT " or "LP H"
constexpr uint32_t ROM_TAG_WORD3 = 40;        // iSCSI: any, ' ', ' ', 0; CLP: "DR "
constexpr char ROM_UNDI_TAG[] = "UNDI";
constexpr char ISCSI_TAG_WORD2[] = "SBT ";
constexpr char CLP_TAG_WORD2[] = "LP H";
constexpr char CLP_TAG_WORD3[] = "DR ";

// Management firmware image (type 3).
constexpr uint8_t MGMT_IMAGE_HEADER[4] = {0x0E, 0x00, 0x00, 0x03};
constexpr uint32_t MGMT_HEADER_ZERO_WORD = 4;  // must be zero
constexpr uint32_t MGMT_VERSION_POINTER = 8;   // low 16 bits of this big-endian word
constexpr uint32_t MGMT_VERSION_POINTER_MASK = 0xFFFF;
constexpr char IPMI_NAME_PREFIX[] = "ASFIPMI";
constexpr uint32_t IPMI_NAME_PREFIX_LEN = sizeof(IPMI_NAME_PREFIX) - 1;

// Standalone management and UMP firmware files.
constexpr uint8_t ASF_FILE_SIGNATURE[8] = {'A', 'S', 'F', 0x1A, 0, 0, 0, 0};
constexpr uint8_t UMP_FILE_SIGNATURE[8] = {'U', 'M', 'P', 0x1A, 0, 0, 0, 0};
constexpr uint32_t FILE_VERSION_TEXT_START = 20;

// Byte-order accessors over raw NVRAM bytes.
inline uint32_t LoadBE32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return SwapByteU32(v);
}
inline uint16_t LoadBE16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return SwapByteU16(v);
}
inline uint32_t LoadLE32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint16_t LoadLE16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
    v = SwapByteU32(v);
    std::memcpy(p, &v, sizeof v);
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
    v = SwapByteU16(v);
    std::memcpy(p, &v, sizeof v);
}
inline void StoreLE32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreLE16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// Directory entry i of a bootstrap area.
inline uint32_t DirEntryOffset(uint32_t i) { return DIR_OFFSET + DIR_ENTRY_SIZE * i; }
inline uint32_t DirCodeLen(const uint8_t* bootstrap, uint32_t i) {
    return LoadBE32(bootstrap + DirEntryOffset(i) + DIR_CODE_LEN);
}
inline uint32_t DirCodeStart(const uint8_t* bootstrap, uint32_t i) {
    return LoadBE32(bootstrap + DirEntryOffset(i) + DIR_CODE_START);
}
inline uint32_t CodeLenType(uint32_t code_len) {
    return (code_len >> CODE_LEN_TYPE_SHIFT) & CODE_LEN_TYPE_MASK;
}
inline uint32_t CodeLenWords(uint32_t code_len) { return code_len & CODE_LEN_WORDS_MASK; }

// Recomputes both check words of a bootstrap area after its fields changed.
inline void BootstrapUpdateCrcs(uint8_t* bootstrap) {
    StoreLE32(bootstrap + BS_CRC, NvramCrc32(bootstrap, BS_HEADER_CRC_LEN));
    StoreLE32(bootstrap + MFG_CRC, NvramCrc32(bootstrap + MFG_OFFSET, MFG_CRC_LEN));
}
