/*
 * Judges and decodes the bootstrap area and follows it to the boot code. CheckBootstrapArea gives
 * the first check that fails, while ParseBootstrapArea also records each check on its own and
 * copies the manufacturing fields. BootCodeLinearOffset turns the offset field into the linear
 * offset that ReadBootVersionHeader and ReadBootCodeRegion take as `start`. Both readers go
 * through NvramSource, so the same code serves a device and a file buffer, and both hand the
 * source's status back without tracing it.
 */
#include "images/bootstrap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t WORD = NVRAM_WORD_SIZE;
constexpr uint32_t CRC_AREA_END = MFG_CRC + WORD;  // the last check word ends here

}  // namespace

// Values outside the enumeration fall through the switch and get the TooShort name.
const char* BootstrapFaultName(BootstrapFault fault) {
    switch (fault) {
        case BootstrapFault::None: return "valid";
        case BootstrapFault::BadMagic: return "bad magic";
        case BootstrapFault::BadHeaderCrc: return "bad bootstrap CRC";
        case BootstrapFault::BadMfgCrc: return "bad manufacturing CRC";
        case BootstrapFault::TooShort: return "too short";
    }
    return "too short";
}

BootstrapFault CheckBootstrapArea(const uint8_t* area, uint32_t size) {
    if (size < WORD) return BootstrapFault::TooShort;
    // The magic is tested before the full length, so a short area with a wrong magic reports
    // BadMagic, not TooShort; the magic is read big-endian and the check words little-endian.
    if (LoadBE32(area + BS_MAGIC) != NVRAM_MAGIC) return BootstrapFault::BadMagic;
    if (size < CRC_AREA_END) return BootstrapFault::TooShort;
    if (NvramCrc32(area, BS_HEADER_CRC_LEN) != LoadLE32(area + BS_CRC)) return BootstrapFault::BadHeaderCrc;
    if (NvramCrc32(area + MFG_OFFSET, MFG_CRC_LEN) != LoadLE32(area + MFG_CRC)) return BootstrapFault::BadMfgCrc;
    return BootstrapFault::None;
}

void FormatMacText(const uint8_t* mac, char (&text)[2 * MAC_BYTES + 1]) {
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

bool ParseBootstrapArea(const uint8_t* area, uint32_t size, BootstrapInfo* info) {
    if (size < MFG_FIXED_FIELDS_END) return false;
    // Built in a local and copied at the end, so `info` changes only when true is returned.
    BootstrapInfo out;
    out.fault = CheckBootstrapArea(area, size);
    // Each flag is computed on its own, so every failing check shows even though `fault` names
    // only the first one.
    out.magic_ok = LoadBE32(area + BS_MAGIC) == NVRAM_MAGIC;
    out.header_crc_ok = NvramCrc32(area, BS_HEADER_CRC_LEN) == LoadLE32(area + BS_CRC);
    out.mfg_crc_ok = size >= CRC_AREA_END && NvramCrc32(area + MFG_OFFSET, MFG_CRC_LEN) == LoadLE32(area + MFG_CRC);
    out.bc_sram_start = LoadBE32(area + BS_BC_SRAM_START);
    out.bc_length_words = LoadBE32(area + BS_BC_LENGTH);
    out.bc_offset_field = LoadBE32(area + BS_BC_OFFSET);
    out.bc_major = area[MFG_BC_MAJOR];
    out.bc_minor = area[MFG_BC_MINOR];
    out.device_id = LoadBE16(area + MFG_DEVICE_ID);
    out.vendor_id = LoadBE16(area + MFG_VENDOR_ID);
    out.subsys_device_id = LoadBE16(area + MFG_SUBSYS_DEVICE_ID);
    out.subsys_vendor_id = LoadBE16(area + MFG_SUBSYS_VENDOR_ID);
    std::memcpy(out.mac, area + MFG_MAC, MAC_BYTES);
    FormatMacText(out.mac, out.mac_text);
    out.typed_by_version = BootCodeUsesTypedDirectory(out.bc_major, out.bc_minor);
    *info = out;
    return true;
}

uint32_t BootCodeLinearOffset(uint32_t offset_field, bool page_addressed) {
    return page_addressed ? FlashPhysicalToLogicalAddress(offset_field) : offset_field;
}

uint32_t ReadBootVersionHeader(const NvramSource& source, uint32_t start, uint32_t sram_start,
                               BootVersionHeader* header) {
    uint8_t head[VERSION_HEADER_TEXT_PTR + WORD];
    uint32_t status = NvramSourceRead(source, start, head, sizeof head / WORD);
    if (status != 0) return status;
    // A missing header is not an error: 0 is returned with `present` left unset.
    if ((head[0] >> VERSION_HEADER_ID_SHIFT) != VERSION_HEADER_ID || LoadBE32(head + VERSION_HEADER_ZERO_WORD) != 0) return 0;
    header->present = true;
    // The pointer is an SRAM address; subtracting the SRAM start and adding the boot code's NVRAM
    // offset maps it back, e.g. start 0x200, sram_start 0x10000 and pointer 0x10040 give 0x240,
    // all in wrapping 32-bit arithmetic.
    header->text_offset = start + LoadBE32(head + VERSION_HEADER_TEXT_PTR) - sram_start;
    status = NvramSourceRead(source, header->text_offset, header->text, VERSION_TEXT_LEN / WORD);
    if (status != 0) return status;
    header->text_read = true;
    return 0;
}

uint32_t ReadBootCodeRegion(const NvramSource& source, uint32_t start, uint32_t length_words,
                            BootCodeRegion* region) {
    // At full width: the word count and the extension's byte count come from
    // the NVRAM, and a sum that wrapped would make a huge region look small.
    uint64_t length = uint64_t{length_words} * WORD;
    uint8_t extension[BC_EXTENSION_HEADER_LEN];
    uint32_t status = NvramSourceRead(source, start + length, extension, BC_EXTENSION_HEADER_LEN / WORD);
    if (status != 0) return status;
    region->has_extension = LoadBE32(extension) == NVRAM_MAGIC;
    // Example: 0x1000 words give 16384 bytes; an extension whose count is 256 makes the region
    // 16384 + 256 + BC_EXTENSION_HEADER_LEN bytes.
    if (region->has_extension) length += uint64_t{LoadBE32(extension + WORD)} + BC_EXTENSION_HEADER_LEN;
    region->start = start;
    // A region longer than the address space covers all of it behind `start`.
    region->length = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
    return 0;
}
