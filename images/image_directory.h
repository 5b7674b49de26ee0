// The image directory walker and one parser per image kind, shared by every
// reader of an NVRAM: the installed-firmware scan (adapter source), file
// identification, the flasher and telvar-nvram (memory sources).
//
// WalkImageDirectory visits the 8 entries of a bootstrap area in order and
// reads each entry's image through an NvramSource with the parser of its
// kind: option-ROM images (PXE boot agent, iSCSI boot, CLP: type 0, or any
// signed image in the old format) and management firmware (type 3, with
// its "ASFIPMI" version text). What the readers do with the results (the
// last entry wins, numbers carried over, presence bits) is theirs.
//
// The scan and file identification read the same layout with a few
// differences of their own; each is one field of DirectoryWalk, and
// ScanWalk() and FileWalk() give the two sets. A sketch of an inspector:
//
//   std::vector<uint8_t> data; uint32_t size = 0;
//   UtilReadFileMemAlloc(path, 0, 0, limit, &size, &data);
//   BootstrapInfo info;
//   if (FirmwareFileKindOf(data.data(), size) == FirmwareFileKind::FullImage &&
//       ParseBootstrapArea(data.data(), size, &info)) {
//       DirectoryWalk walk = FileWalk(info.typed_by_version);
//       walk.read_rom_tags = true;  // name PXE, iSCSI and CLP images
//       std::vector<DirImage> images;
//       WalkImageDirectory(MemoryNvram(data.data(), size), data.data(), walk, &images);
//       for (const DirImage& image : images)
//           if (image.InUse())
//               printf("%u %s 0x%08X %u\n", image.index, ImageTypeName(image.type), image.code_start,
//                      image.length);
//   }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "images/nvram_layout.h"
#include "images/nvram_source.h"
#include "images/version_text.h"

// How a walk reads the directory's images. The defaults are the scan's.
struct DirectoryWalk {
    // Directory format, decided by the caller: the scan counts a boot code
    // version header as well (DirNVRAMIsTyped), file identification only the
    // boot code version of bytes 150..151 (BootCodeUsesTypedDirectory).
    // Typed: type 0 is an option-ROM image, type 3 management firmware,
    // types above 9 are skipped, the others are not interpreted. Old format:
    // every entry in use is an option-ROM image when it starts with 55 AA.
    bool typed = true;
    // Scan: a type 3 image counts only when its first 8 bytes are
    // 0E 00 00 03 00 00 00 00. Identification follows the text pointer
    // without testing them.
    bool check_management_header = true;
    // Scan: read the tags at image bytes 32..43 that tell a PXE boot agent,
    // iSCSI boot and CLP apart (typed format only; the old format has none).
    // Identification takes the version of every type 0 image and needs no
    // tag, so it reads none.
    bool read_rom_tags = true;
    // Scan: the device reads the version record as two words at
    // (A & 0xFFFC), A = image + 28 + pointer in 32 bits: the record is
    // followed within the low 16 bits of the address only. Identification
    // takes the record at the full offset.
    bool rom_record_in_16_bits = true;
    // Identification: an image that starts, and a version record or version
    // text that lies, at or past the end of the data is skipped. The scan
    // reads them, and a read the library refuses ends the walk.
    bool skip_outside_data = false;
    // Identification: the management version text runs up to the first zero
    // byte or the end of the data. The scan reads the 16-byte text field.
    // Needs a memory source.
    bool management_text_to_end = false;
};

// The installed-firmware scan of a device's directory.
DirectoryWalk ScanWalk(bool typed);
// File identification of a full image (memory source).
DirectoryWalk FileWalk(bool typed);

// What the tags of an option-ROM image say.
enum class RomTag {
    NotRead,  // tags not read (identification, old format, or a read failed)
    None,     // neither "UNDI" nor a complete iSCSI or CLP tag
    Pxe,      // "UNDI" at bytes 32..35
    Iscsi,    // 'I', "SBT ", any byte, two spaces and a zero at bytes 35..43
    Clp,      // 'C', "LP H", "DR " at bytes 35..42
};
// "not read", "untagged", "PXE", "iSCSI", "CLP".
const char* RomTagName(RomTag tag);

struct RomImage {
    bool signature_checked = false;  // old format: bytes 0..1 were read
    bool is_signed = false;          // they are 55 AA
    bool has_version = false;        // the version record was read
    uint8_t major = 0, minor = 0, build = 0;
    RomTag tag = RomTag::NotRead;

    FirmwareVersion Version() const { return {major, minor, build}; }
};

struct ManagementImage {
    bool header_ok = false;   // bytes 0..7 are 0E 00 00 03 and zeros
    bool has_text = false;    // the version text was read (see DirectoryWalk)
    uint64_t text_offset = 0; // where it starts
    std::string text;         // its bytes up to the first zero or its end
    bool is_ipmi = false;     // the text begins with "ASFIPMI"
    VersionText version;      // the parse of the text
};

enum class DirImageKind {
    Free,         // length bits zero
    UnknownType,  // typed format, type above 9: skipped
    OutsideData,  // skip_outside_data and the image starts past the data
    Other,        // typed format, a type that is not interpreted
    Rom,          // option-ROM image (`rom`)
    Management,   // management firmware (`management`)
};

struct DirImage {
    uint32_t index = 0;       // 0..7
    uint32_t sram_start = 0;  // the entry's three words
    uint32_t code_len = 0;
    uint32_t code_start = 0;  // linear NVRAM offset of the image
    uint32_t type = 0;        // bits 24..28 of code_len
    uint32_t length = 0;      // bytes (length bits times 4)
    DirImageKind kind = DirImageKind::Free;
    RomImage rom;
    ManagementImage management;
    // A read of this image failed on the device; the walk ended here and
    // the fields hold what was read before.
    bool read_failed = false;

    bool InUse() const { return kind != DirImageKind::Free; }
};

// The entry's words decoded; kind Free or, for an entry in use, what the
// walk's format makes of its type before any image is read.
DirImage DecodeDirEntry(const uint8_t* bootstrap, uint32_t index, const DirectoryWalk& walk);

// Walks the 8 directory entries of `bootstrap` (at least DIR_OFFSET + 96
// bytes: the cached bootstrap area, or a file's data) in order and appends
// one DirImage per entry to `images`. Images are read through `source`. A
// failed device read traces "MivoReadFirmware() failed <n>\r\n", prints
// "Failed to read NVRAM!\r\n" ("Failed to read NVRAM2!\r\n" for the tag word
// at image offset 32), appends the entry marked read_failed and returns
// NVRAM_STATUS_INVALID (4) at once. Returns 0 when every entry was visited.
int WalkImageDirectory(const NvramSource& source, const uint8_t* bootstrap, const DirectoryWalk& walk,
                       std::vector<DirImage>* images);

// The parsers, for images outside a directory walk (a bare PXE file is an
// option-ROM image at offset 0). Each returns false when a device read
// failed (reported as above); memory sources never fail.
//
// Option-ROM image at `image`: the version record through the pointer at
// image + 8, and with walk.read_rom_tags (and walk.typed) the tags. With
// `check_signature` the image counts only when it starts with 55 AA.
bool ParseRomImage(const NvramSource& source, uint64_t image, const DirectoryWalk& walk, bool check_signature,
                   RomImage* rom);
// The four bytes that the version pointer at image + 8 of the option-ROM
// image at `image` leads to (image + 28 + pointer), read within the
// pointer's 64 KiB window: the record's address keeps its low 16 bits only.
// The version record is the first three; telvar-nvram's PXE version word
// (nvramlib/nvram_device.h) is all four. Returns false when a device read
// failed (reported as above).
bool ReadRomVersionWord(const NvramSource& source, uint64_t image, uint8_t result[4]);
// Management firmware image at `image`: header, text pointer (low 16 bits of
// the big-endian word at image + 8) and version text.
bool ParseManagementImage(const NvramSource& source, uint64_t image, const DirectoryWalk& walk,
                          ManagementImage* management);
