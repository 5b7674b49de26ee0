// telvar-nvram inspect, the analysis: what an image or backup file holds,
// read through the project's one NVRAM reading layer over the file's bytes
// in memory (every read outside the file reads zero bytes), so that a backup
// shows what the installed-firmware scan reads from the adapter it came
// from, and whether the file is sound.
#include "tools/nvram/inspect_analysis.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "adapters/file_info.h"
#include "images/nvram_contents.h"
#include "images/nvram_source.h"
#include "images/version_text.h"
#include "nvramlib/directory.h"

namespace {

// The longest version text taken from a standalone management or UMP file.
constexpr size_t FILE_TEXT_MAX = 64;

// The last image of each kind in directory order gives that kind's version.
void SetVersion(FileReport* report, const char* key, const std::string& text) {
    for (FoundVersion& version : report->versions) {
        if (std::strcmp(version.key, key) == 0) {
            version.text = text;
            return;
        }
    }
    for (const ComponentRow& row : COMPONENTS) {
        if (std::strcmp(row.names.key, key) == 0) report->versions.push_back({row.names.key, row.names.label, text});
    }
}

// Orders the versions as the report does: boot code, PXE, CLP, iSCSI, IPMI, UMP.
void SortVersions(FileReport* report) {
    std::vector<FoundVersion> sorted;
    for (const ComponentRow& row : COMPONENTS) {
        for (const FoundVersion& version : report->versions)
            if (std::strcmp(version.key, row.names.key) == 0) sorted.push_back(version);
    }
    report->versions = std::move(sorted);
}

// The version key of an option-ROM image: its tag, or PXE where no tag was
// read (old directory format, or a standalone file identified as PXE).
const char* RomVersionKey(const RomImage& rom, bool typed) {
    if (!typed) return "pxe";
    switch (rom.tag) {
        case RomTag::Pxe: return "pxe";
        case RomTag::Iscsi: return "iscsi";
        case RomTag::Clp: return "clp";
        case RomTag::NotRead: return "pxe";
        case RomTag::None: return nullptr;
    }
    return nullptr;
}

void InspectFullImage(const uint8_t* data, FileReport* report) {
    const uint32_t size = report->size;
    if (!ParseBootstrapArea(data, size, &report->info)) {
        report->problems.push_back("the file ends inside the bootstrap area's fixed fields");
        return;
    }
    report->has_bootstrap = true;
    const BootstrapInfo& info = report->info;
    if (info.fault != BootstrapFault::None)
        report->problems.push_back(std::string("bootstrap area: ") + BootstrapFaultName(info.fault));
    if (size < BOOTSTRAP_SIZE) {
        report->problems.push_back("the file ends inside the 512-byte bootstrap area");
        return;
    }
    report->config1 = LoadBE32(data + MFG_CONFIG1);
    report->config2 = LoadBE32(data + MFG_CONFIG2);
    report->nvram_size_kb = LoadLE16(data + MFG_NVRAM_SIZE_KB);

    // A file does not say whether it came from flash addressed by pages; the
    // boot code offset is taken as the linear offset it is everywhere else.
    const NvramSource file = MemoryNvram(data, size);
    report->boot_offset = BootCodeLinearOffset(info.bc_offset_field, false);
    report->boot_end = uint64_t{report->boot_offset} + uint64_t{info.bc_length_words} * NVRAM_WORD_SIZE;
    if (report->boot_end > size) report->problems.push_back("the boot code runs past the end of the file");
    ReadBootVersionHeader(file, report->boot_offset, info.bc_sram_start, &report->boot_header);
    if (report->boot_end <= size && ReadBootCodeRegion(file, report->boot_offset, info.bc_length_words,
                                                       &report->boot_region) == 0)
        report->boot_region_read = true;

    // As the scan decides: a boot code version header makes the directory typed.
    report->typed = info.typed_by_version || report->boot_header.text_read;
    // The scan's reading, except that an image starting past the end of a
    // cut file is not read as zero bytes (the scan's 16-bit record window
    // still reads inside the file or zeros).
    DirectoryWalk walk = ScanWalk(report->typed);
    walk.skip_outside_data = true;
    WalkImageDirectory(file, data, walk, &report->entries);

    // The flasher's own check of what it would leave, on the file as a
    // whole NVRAM of its size: a file passed here is one the flasher takes.
    if (info.fault == BootstrapFault::None) {
        report->read_back_judged = true;
        CheckFileReadsBack(data, size, &report->read_back);
        for (const std::string& problem : report->read_back.problems)
            report->problems.push_back("would not read back: " + problem);
    }

    SetVersion(report, "boot_code", VersionPair(info.bc_major, info.bc_minor));
    for (const DirImage& image : report->entries) {
        if (!image.InUse()) continue;
        if (uint64_t{image.code_start} + image.length > size) {
            report->problems.push_back("directory entry " + std::to_string(image.index) + " (" +
                                       DirTypeName(image.type) + ") runs past the end of the file");
        }
    }
    // The versions the installed-firmware scan would report for these bytes.
    const FirmwareContents contents = ContentsOfDirectory(report->entries, report->typed);
    for (const ComponentRow& row : COMPONENTS) {
        const ComponentVersion& found = contents.components[row.component];
        if (row.component != FIRMWARE_BOOT_CODE && found.present)
            SetVersion(report, row.names.key, ComponentVersionText(row.component, found));
    }
}

void InspectRomFile(const uint8_t* data, FileReport* report) {
    DirectoryWalk walk = FileWalk(true);
    walk.read_rom_tags = true;  // name PXE, iSCSI and CLP images
    ParseRomImage(MemoryNvram(data, report->size), 0, walk, false, &report->rom);
    report->has_rom = true;
    if (!report->rom.has_version) {
        report->problems.push_back("the version record lies outside the file");
        return;
    }
    const char* key = RomVersionKey(report->rom, true);
    SetVersion(report, key != nullptr ? key : "pxe", RomVersionText(report->rom));
}

// Standalone management and UMP files carry their version text from byte 20.
void InspectTextFile(const uint8_t* data, const char* key, FileReport* report) {
    const uint32_t size = report->size;
    if (size <= FILE_VERSION_TEXT_START) {
        report->problems.push_back("the file ends before its version text");
        return;
    }
    size_t end = FILE_VERSION_TEXT_START;
    while (end < size && data[end] != 0 && end - FILE_VERSION_TEXT_START < FILE_TEXT_MAX) end++;
    report->file_text.assign(reinterpret_cast<const char*>(data + FILE_VERSION_TEXT_START),
                             end - FILE_VERSION_TEXT_START);
    report->has_file_text = true;
    const VersionText version = ParseVersionText(data, FILE_VERSION_TEXT_START, size);
    if (!version.has_major || !version.has_minor) {
        report->problems.push_back("the version text holds no version");
        return;
    }
    SetVersion(report, key, VersionPair(version.major, version.minor));
}

void InspectSegmentedFile(const uint8_t* data, FileReport* report) {
    if (report->size < SEGMENTED_HEADER_SIZE) {
        report->problems.push_back("the file ends inside the segmented image header");
        return;
    }
    report->has_segments = true;
    report->seg_major = LoadLE32(data + SEG_HDR_VERSION_MAJOR);
    report->seg_minor = LoadLE32(data + SEG_HDR_VERSION_MINOR);
    report->seg_start = LoadLE32(data + SEG_HDR_START_ADDRESS);
    for (uint32_t i = 0; i < SEGMENT_COUNT; i++) {
        const uint8_t* field = data + SEG_HDR_SEGMENTS + i * SEGMENT_DESCRIPTOR_SIZE;
        SegmentReport& segment = report->segments[i];
        segment.descriptor.file_offset = LoadLE32(field);
        segment.descriptor.load_address = LoadLE32(field + NVRAM_WORD_SIZE);
        segment.descriptor.length = LoadLE32(field + 2 * NVRAM_WORD_SIZE);
        segment.inside_file = uint64_t{segment.descriptor.file_offset} + segment.descriptor.length <= report->size;
        if (!segment.inside_file)
            report->problems.push_back(std::string(SEGMENT_NAMES[i]) + " segment runs past the end of the file");
    }
}

bool IsSegmentedImage(const uint8_t* data, uint32_t size) {
    return size >= NVRAM_WORD_SIZE && LoadLE32(data + SEG_HDR_MAGIC) == SEGMENTED_IMAGE_MAGIC;
}

}  // namespace

void AnalyseImageFile(const uint8_t* data, FileReport* report) {
    const FirmwareFileKind kind = FirmwareFileKindOf(data, report->size);
    report->kind_name = FirmwareFileKindName(kind);
    switch (kind) {
        case FirmwareFileKind::FullImage:
            report->kind_key = "full_nvram_image";
            InspectFullImage(data, report);
            break;
        case FirmwareFileKind::BarePxe:
            report->kind_key = "option_rom";
            InspectRomFile(data, report);
            break;
        case FirmwareFileKind::Management:
            report->kind_key = "management_firmware";
            InspectTextFile(data, "ipmi", report);
            break;
        case FirmwareFileKind::Ump:
            report->kind_key = "ump_firmware";
            InspectTextFile(data, "ump", report);
            break;
        case FirmwareFileKind::Unknown:
            if (IsSegmentedImage(data, report->size)) {
                report->kind_key = "segmented_image";
                report->kind_name = "segmented image";
                InspectSegmentedFile(data, report);
            } else {
                report->problems.push_back("not a kind of image file this system knows");
            }
            break;
    }
    SortVersions(report);
}


std::string RomVersionText(const RomImage& rom) { return FirmwareVersionText(rom.Version(), true); }

bool ReadInspectedFile(const std::string& path, std::vector<uint8_t>* buffer, uint32_t* size, std::string* why) {
    // Looked at before it is read, so that the reason can be told: the
    // reader refuses anything but a regular file within the size limit.
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(status.st_size) > FIRMWARE_FILE_LIMIT) {
        *why = "larger than " + std::to_string(FIRMWARE_FILE_LIMIT) + " bytes";
        return false;
    }
    if (!UtilReadFileMemAlloc(path.c_str(), 0, 0, FIRMWARE_FILE_LIMIT, size, buffer)) {
        *why = "missing, unreadable or larger than " + std::to_string(FIRMWARE_FILE_LIMIT) + " bytes";
        return false;
    }
    return true;
}
