/*
 * Reads candidate firmware files into a buffer padded with zero bytes, tells their kind from their
 * leading bytes, and reads out the versions they carry. GetFirmwareInfoFromFile records everything
 * a file carries in an ImageCandidate: for a full image, the bootstrap fields and the image
 * directory; for the other kinds, a ROM record or a version text at FILE_VERSION_TEXT_START.
 * ReadComponentFile instead checks one component's file the way the flasher does. In those checks,
 * management and UMP texts are cut at VERSION_TEXT_LEN bytes, while identification reads them to
 * the end of the file.
 */
#include "adapters/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "adapters/firmware_scan.h"
#include "adapters/nvram_info.h"
#include "console/output.h"
#include "images/bootstrap.h"
#include "images/image_directory.h"
#include "images/nvram_layout.h"
#include "images/nvram_source.h"
#include "images/version_text.h"
#include "run/descriptor.h"

namespace {

// GetFirmwareInfoFromFile returns this when the file could not be read, and 0 for every file it
// did read.
constexpr int FILE_INFO_UNREADABLE = 3;

unsigned long ErrorNumber() { return static_cast<unsigned long>(errno); }

// The size test comes first, so memcmp never reads past the data, and a file shorter than a
// signature matches nothing.
bool StartsWith(const uint8_t* data, uint32_t size, const uint8_t* bytes, uint32_t length) {
    return size >= length && std::memcmp(data, bytes, length) == 0;
}

constexpr uint8_t NVRAM_MAGIC_BYTES[4] = {0x66, 0x99, 0x55, 0xAA};
constexpr uint8_t ROM_SIGNATURE[2] = {ROM_SIGNATURE_0, ROM_SIGNATURE_1};

// A ROM without a version record leaves the candidate's PXE fields and flag untouched.
void TakePxeVersion(const RomImage& rom, ImageCandidate* candidate) {
    if (!rom.has_version) return;
    candidate->offered[FIRMWARE_PXE].build = rom.build;
    candidate->offered[FIRMWARE_PXE].minor = rom.minor;
    candidate->offered[FIRMWARE_PXE].major = rom.major;
    candidate->flags |= CAND_PXE_INFO;
}

// Files need both numbers of a version text.
bool TakeBoth(const VersionText& text, FirmwareVersion* version) {
    // Build is always 0; a text missing either number returns false and leaves *version unchanged.
    if (!text.has_major || !text.has_minor) return false;
    *version = {.major = text.major, .minor = text.minor, .build = 0};
    return true;
}

void IdentifyFullImage(const uint8_t* data, uint32_t size, ImageCandidate* candidate) {
    BootstrapInfo info;
    // Too short to hold the manufacturing fields: nothing to identify.
    if (!ParseBootstrapArea(data, size, &info)) return;
    candidate->offered[FIRMWARE_BOOT_CODE].major = info.bc_major;
    candidate->offered[FIRMWARE_BOOT_CODE].minor = info.bc_minor;
    candidate->flags |= CAND_BC_INFO;
    candidate->device_id = info.device_id;
    candidate->vendor_id = info.vendor_id;
    candidate->subsys_device_id = info.subsys_device_id;
    candidate->subsys_vendor_id = info.subsys_vendor_id;
    static_assert(sizeof candidate->mac == sizeof info.mac_text, "MAC texts have one size");
    std::memcpy(candidate->mac, info.mac_text, sizeof candidate->mac);

    // The file's own boot code version decides the format; a version header
    // in its boot code does not.
    std::vector<DirImage> images;
    // typed_by_version from the file's own bootstrap area picks the directory format, as the
    // comment above says.
    WalkImageDirectory(MemoryNvram(data, size), data, FileWalk(info.typed_by_version), &images);
    // The last qualifying entry in directory order wins.
    for (const DirImage& image : images) {
        // Every qualifying entry overwrites the one before it, which is why the last one in
        // directory order wins.
        if (image.kind == DirImageKind::Rom) TakePxeVersion(image.rom, candidate);
        const ManagementImage& m = image.management;
        if (image.kind == DirImageKind::Management && m.has_text && m.is_ipmi &&
            TakeBoth(m.version, &candidate->offered[FIRMWARE_IPMI]))
            candidate->flags |= CAND_IPMI_INFO;
    }
}

// The version text of a standalone management or UMP file as far as the
// adapter keeps it: the text field of its image, or of the ASF record.
VersionText FileVersionText(const uint8_t* data, uint32_t size) {
    // An empty text makes TakeBoth fail. Otherwise the window ends at the file's end or at
    // VERSION_TEXT_LEN bytes past the start, whichever comes first: a file only 5 bytes longer
    // than the start gives a 5-byte text.
    if (size <= FILE_VERSION_TEXT_START) return VersionText{};
    return ParseVersionText(data, FILE_VERSION_TEXT_START, std::min<size_t>(size, FILE_VERSION_TEXT_START + VERSION_TEXT_LEN));
}

// Reads the file for identification: false (printed) when it cannot be.
bool ReadCandidateFile(const char* path, std::vector<uint8_t>* buffer, uint32_t* size) {
    // Offset 0 with count 0 asks for the whole file, capped at FIRMWARE_FILE_LIMIT.
    if (UtilReadFileMemAlloc(path, 0, 0, FIRMWARE_FILE_LIMIT, size, buffer)) return true;
    Output("Failed to read file (%s) into memory!\n", path);
    return false;
}

}  // namespace

int UtilReadFileMemAlloc(const char* path, uint32_t offset, uint32_t count, uint32_t limit, uint32_t* size,
                         std::vector<uint8_t>* buffer) {
    // The buffer is cleared before any step can fail, so every early return leaves it empty, as
    // the header promises.
    buffer->clear();
    // Only a regular file has a size worth checking and content that stays
    // put.
    FileDescriptor file;
    struct stat status;
    int error = 0;
    if (!OpenRegularFile(path, LastLink::Follow, &file, &status, &error)) {
        if (error == NOT_REGULAR_FILE)
            Trace("UtilReadFileMemAlloc() %s is not a regular file\r\n", path);
        else
            Trace("UtilReadFileMemAlloc() open() %s failed %lu\r\n", path, static_cast<unsigned long>(error));
        return 0;
    }
    // Compared at full width: a file of 4 GiB and more must not pass as small.
    uint64_t file_size = static_cast<uint64_t>(status.st_size);
    if (file_size > limit) {
        Output("File size %lu is too big, max is %lu!\r\n", static_cast<unsigned long>(file_size),
               static_cast<unsigned long>(limit));
        return 0;
    }
    Trace("File Name   : %s\r\n", path);
    Trace("File Size   : %lu\r\n", static_cast<unsigned long>(file_size));
    // The cast cannot truncate: file_size has already passed the check against the 32-bit limit.
    if (count == 0) count = static_cast<uint32_t>(file_size);

    std::vector<uint8_t> data;
    try {
        // Widening before the addition keeps count plus the guard from wrapping at 32 bits. For
        // example, count 0x100000 gives a buffer of 0x100064 bytes, with the last 100 bytes zero.
        data.assign(static_cast<size_t>(count) + READ_BUFFER_GUARD, 0);
    } catch (const std::bad_alloc&) {
        Output("Cannot allocate memory for size %lu\r\n", static_cast<unsigned long>(count));
        return 0;
    }
    if (lseek(file.Get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
        Trace("UtilReadFileMemAlloc() lseek() %s failed %lu\r\n", path, ErrorNumber());
        return 0;
    }
    // Only one read is made, and a short one counts as failure below rather than being retried.
    ssize_t got = read(file.Get(), data.data(), count);
    if (got < 0) {
        Trace("UtilReadFileMemAlloc() read() %s failed %lu\r\n", path, ErrorNumber());
        return 0;
    }
    if (static_cast<uint64_t>(got) < count) {
        Trace("UtilReadFileMemAlloc() read() %s expected %lu bytes, read only %d\r\n", path,
              static_cast<unsigned long>(count), static_cast<int>(got));
        return 0;
    }
    *size = count;
    *buffer = std::move(data);
    Trace("Offset      : 0x%08x\n", offset);
    Trace("Bytes Read  : %lu\n", static_cast<unsigned long>(count));
    return 1;
}

// The signatures are tested in the order of the enum, and the first match decides.
FirmwareFileKind FirmwareFileKindOf(const uint8_t* data, uint32_t size) {
    if (StartsWith(data, size, NVRAM_MAGIC_BYTES, sizeof NVRAM_MAGIC_BYTES)) return FirmwareFileKind::FullImage;
    if (StartsWith(data, size, ROM_SIGNATURE, sizeof ROM_SIGNATURE)) return FirmwareFileKind::BarePxe;
    if (StartsWith(data, size, ASF_FILE_SIGNATURE, sizeof ASF_FILE_SIGNATURE)) return FirmwareFileKind::Management;
    if (StartsWith(data, size, UMP_FILE_SIGNATURE, sizeof UMP_FILE_SIGNATURE)) return FirmwareFileKind::Ump;
    return FirmwareFileKind::Unknown;
}

const char* FirmwareFileKindName(FirmwareFileKind kind) {
    switch (kind) {
        case FirmwareFileKind::Unknown: return "unknown";
        case FirmwareFileKind::FullImage: return "full NVRAM image";
        case FirmwareFileKind::BarePxe: return "PXE image";
        case FirmwareFileKind::Management: return "management firmware";
        case FirmwareFileKind::Ump: return "UMP firmware";
    }
    // This covers a value outside the enumerators, which the switch does not handle.
    return "unknown";
}

bool ReadOptionRomFile(const uint8_t* data, uint32_t size, RomImage* rom) {
    *rom = RomImage{};
    if (FirmwareFileKindOf(data, size) != FirmwareFileKind::BarePxe) return false;
    DirectoryWalk walk = FileWalk(true);
    // Tags must be read, because the return value below depends on rom->tag.
    walk.read_rom_tags = true;
    ParseRomImage(MemoryNvram(data, size), 0, walk, true, rom);
    return rom->has_version && (rom->tag == RomTag::Pxe || rom->tag == RomTag::Iscsi || rom->tag == RomTag::Clp);
}

bool ReadManagementFileVersion(const uint8_t* data, uint32_t size, FirmwareVersion* version) {
    // The size test guards the memcmp, so the prefix is compared only when all its bytes lie
    // inside the file.
    if (FirmwareFileKindOf(data, size) != FirmwareFileKind::Management ||
        size < FILE_VERSION_TEXT_START + IPMI_NAME_PREFIX_LEN ||
        std::memcmp(data + FILE_VERSION_TEXT_START, IPMI_NAME_PREFIX, IPMI_NAME_PREFIX_LEN) != 0)
        return false;
    return TakeBoth(FileVersionText(data, size), version);
}

bool ReadUmpFileVersion(const uint8_t* data, uint32_t size, FirmwareVersion* version) {
    if (FirmwareFileKindOf(data, size) != FirmwareFileKind::Ump) return false;
    const size_t end = std::min<size_t>(size, FILE_VERSION_TEXT_START + VERSION_TEXT_LEN);
    // strnlen measures the text only inside the same window that FileVersionText uses, so a
    // missing terminator cannot carry the scan past it.
    const size_t length = size <= FILE_VERSION_TEXT_START
                              ? 0
                              : strnlen(reinterpret_cast<const char*>(data) + FILE_VERSION_TEXT_START,
                                        end - FILE_VERSION_TEXT_START);
    // The UMP version scan reads no version from a shorter text.
    if (length < UMP_TEXT_MIN_LENGTH) return false;
    return TakeBoth(FileVersionText(data, size), version);
}

ComponentFile ReadComponentFile(FirmwareComponent component, const char* path, bool ump_capable,
                                FirmwareVersion* version) {
    std::vector<uint8_t> buffer;
    uint32_t size = 0;
    // On every result other than Offered, *version is left as the caller passed it.
    if (!ReadCandidateFile(path, &buffer, &size)) return ComponentFile::Unreadable;
    const uint8_t* data = buffer.data();
    bool offered = false;
    switch (component) {
        case FIRMWARE_PXE:
        case FIRMWARE_CLP:
        case FIRMWARE_ISCSI: {
            RomImage rom;
            const RomTag tag = component == FIRMWARE_PXE   ? RomTag::Pxe
                               : component == FIRMWARE_CLP ? RomTag::Clp
                                                           : RomTag::Iscsi;
            // The tag must also match the component, so a CLP ROM named in the PXE index comes
            // back WrongKind.
            offered = ReadOptionRomFile(data, size, &rom) && rom.tag == tag;
            if (offered) *version = rom.Version();
            break;
        }
        case FIRMWARE_IPMI:
            offered = ReadManagementFileVersion(data, size, version);
            break;
        case FIRMWARE_UMP:
            // For an adapter that is not UMP-capable, the file is not examined at all.
            offered = ump_capable && ReadUmpFileVersion(data, size, version);
            break;
        // A standalone file never offers these two, so they fall through to WrongKind.
        case FIRMWARE_BOOT_CODE:
        case FIRMWARE_COMPONENTS:
            break;
    }
    return offered ? ComponentFile::Offered : ComponentFile::WrongKind;
}

// Adds to the candidate without resetting it: each field is written only when its flag is set here
// as well.
int GetFirmwareInfoFromFile(ImageCandidate* candidate, const char* path) {
    std::vector<uint8_t> buffer;
    uint32_t size = 0;
    if (!ReadCandidateFile(path, &buffer, &size)) return FILE_INFO_UNREADABLE;
    const uint8_t* data = buffer.data();
    switch (FirmwareFileKindOf(data, size)) {
        case FirmwareFileKind::FullImage:
            IdentifyFullImage(data, size, candidate);
            break;
        case FirmwareFileKind::BarePxe: {
            RomImage rom;
            // Unlike ReadOptionRomFile, no tag or kind is required here, and a ROM without a
            // version adds nothing.
            ParseRomImage(MemoryNvram(data, size), 0, FileWalk(false), false, &rom);
            TakePxeVersion(rom, candidate);
            break;
        }
        // Identification reads the text to the end of the file; what the
        // upgrade offers is judged by ReadComponentFile.
        case FirmwareFileKind::Management:
            if (TakeBoth(ParseVersionText(data, FILE_VERSION_TEXT_START, size), &candidate->offered[FIRMWARE_IPMI]))
                candidate->flags |= CAND_IPMI_INFO;
            break;
        case FirmwareFileKind::Ump:
            // IsUmpCapable reads the current adapter, so g_currentAdapter must already name the
            // adapter the file is meant for.
            if (IsUmpCapable() &&
                TakeBoth(ParseVersionText(data, FILE_VERSION_TEXT_START, size), &candidate->offered[FIRMWARE_UMP]))
                candidate->flags |= CAND_UMP_INFO;
            break;
        case FirmwareFileKind::Unknown:
            break;
    }
    // Unknown and unrecognised files also return 0; only an unreadable file reports an error.
    return 0;
}
