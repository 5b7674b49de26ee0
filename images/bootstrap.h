// The bootstrap area (bytes 0..511) and the boot code behind it, read the same
// way from a device and from a file: validity, manufacturing fields, the boot
// code's offset, its version header and its extension block.
//
//   BootstrapInfo info;
//   if (ParseBootstrapArea(data, size, &info)) {
//       printf("%s %u.%u %s\n", BootstrapFaultName(info.fault), info.bc_major, info.bc_minor, info.mac_text);
//   }
#pragma once

#include <cstdint>

#include "images/nvram_layout.h"
#include "images/nvram_source.h"

// The first check of CheckBootstrapArea that fails, in the order they are made.
enum class BootstrapFault {
    None,
    BadMagic,      // bytes 0..3 are not 66 99 55 AA
    BadHeaderCrc,  // bytes 16..19 do not hold the CRC-32 of bytes 0..15
    BadMfgCrc,     // bytes 252..255 do not hold the CRC-32 of bytes 116..251
    TooShort,      // fewer than 256 bytes: the manufacturing CRC is not there
};
// "valid", "bad magic", "bad bootstrap CRC", "bad manufacturing CRC", "too short".
const char* BootstrapFaultName(BootstrapFault fault);

// Checks the magic and both check words of `size` bytes of a bootstrap area.
BootstrapFault CheckBootstrapArea(const uint8_t* area, uint32_t size);

// Identity of a bootstrap area: its header words and manufacturing fields.
struct BootstrapInfo {
    BootstrapFault fault = BootstrapFault::TooShort;
    bool magic_ok = false;
    bool header_crc_ok = false;
    bool mfg_crc_ok = false;
    uint32_t bc_sram_start = 0;    // bytes 4..7
    uint32_t bc_length_words = 0;  // bytes 8..11
    uint32_t bc_offset_field = 0;  // bytes 12..15, physical on page-addressed flash
    uint8_t bc_major = 0;          // byte 150
    uint8_t bc_minor = 0;          // byte 151
    uint16_t device_id = 0;
    uint16_t vendor_id = 0;
    uint16_t subsys_device_id = 0;
    uint16_t subsys_vendor_id = 0;
    uint8_t mac[MAC_BYTES] = {};
    char mac_text[2 * MAC_BYTES + 1] = {};  // 12 upper-case hexadecimal digits
    // The boot code version alone asks for the typed directory (2.6 and up).
    bool typed_by_version = false;
};

// Fills `info` from the first `size` bytes of an NVRAM or image. Returns
// false, leaving `info` untouched, when the bytes end before the last fixed
// field (MFG_FIXED_FIELDS_END); the check words are judged when 256 bytes
// are there (else `fault` is TooShort and both CRC flags false).
bool ParseBootstrapArea(const uint8_t* area, uint32_t size, BootstrapInfo* info);

// The MAC address bytes as 12 upper-case hexadecimal digits.
void FormatMacText(const uint8_t* mac, char (&text)[2 * MAC_BYTES + 1]);

// The linear NVRAM offset of the boot code from bytes 12..15: on flash
// addressed by 264-byte pages they hold a page address.
uint32_t BootCodeLinearOffset(uint32_t offset_field, bool page_addressed);

// The boot code's own version header: first byte >> 2 == 3, a zero second
// word, then the SRAM address of its 16-byte version text.
struct BootVersionHeader {
    bool present = false;      // the header is there
    uint32_t text_offset = 0;  // NVRAM offset of the text (32-bit arithmetic)
    bool text_read = false;    // the text was read into `text`
    uint8_t text[VERSION_TEXT_LEN] = {};
};

// Reads the version header of the boot code at linear offset `start` whose
// SRAM start address (bytes 4..7) is `sram_start`: 3 words, and when the
// header is there the 4 words of its text. Returns 0, or the library's error
// number of the read that failed (nothing traced); what was learnt before
// the failure stays in `header`.
uint32_t ReadBootVersionHeader(const NvramSource& source, uint32_t start, uint32_t sram_start,
                               BootVersionHeader* header);

// The boot code region: the boot code and the extension block that may
// follow it (magic 0x669955AA, then a big-endian byte count N, N bytes).
struct BootCodeRegion {
    uint32_t start = 0;   // linear offset
    uint32_t length = 0;  // bytes, the extension included; at most UINT32_MAX
    bool has_extension = false;
};

// Reads the 2 words behind the boot code at `start` of `length_words` words
// and fills `region`. Returns 0, or the library's error number (nothing
// traced, `region` untouched).
uint32_t ReadBootCodeRegion(const NvramSource& source, uint32_t start, uint32_t length_words,
                            BootCodeRegion* region);
