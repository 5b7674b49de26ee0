// Reading image files into memory and identifying what they carry.
#pragma once

#include <cstdint>
#include <vector>

#include "images/image_directory.h"
#include "run/components.h"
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

// The checks the flasher makes of a standalone image file before it programs
// it, which the upgrade's selection makes too, so that it offers only what
// the flasher takes, at the version the adapter then reports.
//
// An option-ROM file: it starts with 55 AA, its version record lies inside
// it, and its tags name a PXE boot agent, iSCSI boot or CLP image (`rom`).
bool ReadOptionRomFile(const uint8_t* data, uint32_t size, RomImage* rom);
// A management firmware file: its version text, as far as the adapter's
// image keeps it (the 16 bytes from byte 20, the text field the
// installed-firmware scan reads), begins with "ASFIPMI" and spells both
// numbers.
bool ReadManagementFileVersion(const uint8_t* data, uint32_t size, FirmwareVersion* version);
// A UMP firmware file: its version text, as far as the library's ASF record
// then reports it (the 16 bytes from byte 20), is one the UMP version scan
// reads, both numbers spelt.
bool ReadUmpFileVersion(const uint8_t* data, uint32_t size, FirmwareVersion* version);

// What a file named by a component's index file offers. The file's own
// version, and only when the file is of the component's kind: a PXE-tagged
// option ROM (pxe/), a CLP-tagged one (clp/), an "ASFIPMI" management file
// (ipmi/), a UMP file for a UMP-capable adapter (ump/; `ump_capable` says
// whether the adapter is one). An unreadable file prints "Failed to read
// file (%s) into memory!\n", as identification does.
enum class ComponentFile { Offered, Unreadable, WrongKind };
ComponentFile ReadComponentFile(FirmwareComponent component, const char* path, bool ump_capable,
                                FirmwareVersion* version);
