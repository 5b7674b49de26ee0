// telvar-nvram inspect: what an image or backup file holds, read through the
// project's one NVRAM reading layer over the file's bytes in memory (every
// read outside the file reads zero bytes), so that a backup shows what the
// installed-firmware scan reads from the adapter it came from.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "images/bootstrap.h"
#include "adapters/file_info.h"
#include "images/image_directory.h"
#include "images/nvram_layout.h"
#include "images/nvram_source.h"
#include "images/read_back.h"
#include "images/version_text.h"
#include "nvramlib/directory.h"
#include "nvramlib/image_program.h"
#include "console/json_writer.h"
#include "nvramlib/tool/tool.h"

namespace {

// The longest version text taken from a standalone management or UMP file.
constexpr size_t FILE_TEXT_MAX = 64;

// One installed version, as the report names and writes it.
struct FoundVersion {
    const char* key;    // JSON member name
    const char* label;  // report column
    // The version as built by VersionPair or VersionTriple.
    std::string text;
};

// The report's order: boot code, PXE, CLP, iSCSI, IPMI, UMP.
constexpr const char* VERSION_KEYS[][2] = {
    {"boot_code", "BC"}, {"pxe", "PXE"}, {"clp", "CLP"}, {"iscsi", "iSCSI"}, {"ipmi", "IPMI"}, {"ump", "UMP"},
};

// One descriptor of a segmented header, plus whether its bytes lie within the file. inside_file
// starts true and InspectSegmentedFile sets it from the file size.
struct SegmentReport {
    SegmentDescriptor descriptor{};
    bool inside_file = true;
};

// Everything Inspect learns about one file. One reader, chosen by file kind, fills it, and then
// PrintText or PrintJson reads it. The has_* flags say which sections hold data; an empty problems
// list makes the file sound and the exit status TOOL_OK.
struct FileReport {
    std::string path;
    uint32_t size = 0;
    const char* kind_key = "unknown";
    const char* kind_name = "unknown";
    std::vector<std::string> problems;  // why the file is not sound

    // Whole NVRAM images.
    bool has_bootstrap = false;
    BootstrapInfo info;
    uint32_t boot_offset = 0;
    // 64-bit because offset plus length in bytes can pass 32 bits; boot_offset up to boot_end is
    // the boot code's byte range.
    uint64_t boot_end = 0;
    BootVersionHeader boot_header;
    bool boot_region_read = false;
    BootCodeRegion boot_region;
    // Whether the directory is read in the typed format, which decides how ROM tags and entry
    // contents are reported.
    bool typed = false;
    uint32_t config1 = 0, config2 = 0;
    uint16_t nvram_size_kb = 0;
    std::vector<DirImage> entries;
    // Whether the file, flashed whole, would read back as the flasher
    // demands of what it leaves (images/read_back.h).
    bool read_back_judged = false;
    ReadBackVerdict read_back;

    // Option-ROM files.
    bool has_rom = false;
    RomImage rom;

    // Management and UMP files.
    bool has_file_text = false;
    std::string file_text;

    // Segmented image files.
    bool has_segments = false;
    // Header version and start address, read little-endian from the segmented header.
    uint32_t seg_major = 0, seg_minor = 0, seg_start = 0;
    // Filled for every slot; output skips slots of length 0.
    SegmentReport segments[SEGMENT_COUNT];

    // In VERSION_KEYS order once SortVersions has run.
    std::vector<FoundVersion> versions;
};

std::string PciKey(const BootstrapInfo& info) {
    return PciKeyText(info.vendor_id, info.device_id, info.subsys_vendor_id, info.subsys_device_id);
}

std::string Triple(const RomImage& rom) { return VersionTriple(rom.major, rom.minor, rom.build); }

// The last image of each kind in directory order gives that kind's version.
void SetVersion(FileReport* report, const char* key, const std::string& text) {
    // An existing entry of this key is overwritten, so a later image of the same kind replaces an
    // earlier one.
    for (FoundVersion& version : report->versions) {
        if (std::strcmp(version.key, key) == 0) {
            version.text = text;
            return;
        }
    }
    // Otherwise the key is appended with its report label; a key missing from VERSION_KEYS adds
    // nothing.
    for (const auto& names : VERSION_KEYS) {
        if (std::strcmp(names[0], key) == 0) report->versions.push_back({names[0], names[1], text});
    }
}

// Orders the versions as the report does.
void SortVersions(FileReport* report) {
    // Rebuilds the list by walking VERSION_KEYS, so boot code comes first and UMP last, whatever
    // order the versions were found in.
    std::vector<FoundVersion> sorted;
    for (const auto& names : VERSION_KEYS) {
        for (const FoundVersion& version : report->versions)
            if (std::strcmp(version.key, names[0]) == 0) sorted.push_back(version);
    }
    report->versions = std::move(sorted);
}

// The version key of an option-ROM image: its tag, or PXE where no tag was
// read (old directory format, or a standalone file identified as PXE).
const char* RomVersionKey(const RomImage& rom, bool typed) {
    // Without a typed directory there is no tag to tell ROMs apart, so every version counts as
    // PXE.
    if (!typed) return "pxe";
    switch (rom.tag) {
        case RomTag::Pxe: return "pxe";
        case RomTag::Iscsi: return "iscsi";
        case RomTag::Clp: return "clp";
        case RomTag::NotRead: return "pxe";
        // An untagged ROM in a typed directory yields no key: InspectRomFile then falls back to
        // PXE, while InspectFullImage records nothing.
        case RomTag::None: return nullptr;
    }
    return nullptr;
}

// Reads a whole NVRAM image in stages: bootstrap fields, configuration words, boot code position
// and version header, image directory, read-back check and versions. A stage that finds the file
// too short records a problem and returns, leaving later fields at their defaults.
void InspectFullImage(const uint8_t* data, FileReport* report) {
    const uint32_t size = report->size;
    // Without the fixed fields, has_bootstrap stays false and no bootstrap section is output.
    if (!ParseBootstrapArea(data, size, &report->info)) {
        report->problems.push_back("the file ends inside the bootstrap area's fixed fields");
        return;
    }
    report->has_bootstrap = true;
    const BootstrapInfo& info = report->info;
    // A bootstrap fault only adds a problem; reading goes on, though the read-back check below is
    // skipped.
    if (info.fault != BootstrapFault::None)
        report->problems.push_back(std::string("bootstrap area: ") + BootstrapFaultName(info.fault));
    // has_bootstrap is already set, so the MAC and PCI-ID are still reported; both output
    // functions test the size against BOOTSTRAP_SIZE again before using the fields below.
    if (size < BOOTSTRAP_SIZE) {
        report->problems.push_back("the file ends inside the 512-byte bootstrap area");
        return;
    }
    // The configuration words are read big-endian, the NVRAM size in kilobytes little-endian.
    report->config1 = LoadBE32(data + MFG_CONFIG1);
    report->config2 = LoadBE32(data + MFG_CONFIG2);
    report->nvram_size_kb = LoadLE16(data + MFG_NVRAM_SIZE_KB);

    // A file does not say whether it came from flash addressed by pages; the
    // boot code offset is taken as the linear offset it is everywhere else.
    const NvramSource file = MemoryNvram(data, size);
    report->boot_offset = BootCodeLinearOffset(info.bc_offset_field, false);
    // An offset of 0x400 and 0x100 words give boot_end 0x800. The 64-bit sum keeps a large length
    // from wrapping back below the size.
    report->boot_end = uint64_t{report->boot_offset} + uint64_t{info.bc_length_words} * NVRAM_WORD_SIZE;
    if (report->boot_end > size) report->problems.push_back("the boot code runs past the end of the file");
    ReadBootVersionHeader(file, report->boot_offset, info.bc_sram_start, &report->boot_header);
    // The region is read only when the boot code lies wholly inside the file; a nonzero result
    // leaves boot_region_read false.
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
        // Judged only for a fault-free bootstrap. Each read-back problem is copied with a prefix,
        // so it counts against the file being sound.
        report->read_back_judged = true;
        CheckFileReadsBack(data, size, &report->read_back);
        for (const std::string& problem : report->read_back.problems)
            report->problems.push_back("would not read back: " + problem);
    }

    // The boot code version is always set. The directory images then add PXE, CLP, iSCSI and IPMI
    // versions in directory order.
    SetVersion(report, "boot_code", VersionPair(info.bc_major, info.bc_minor));
    for (const DirImage& image : report->entries) {
        if (!image.InUse()) continue;
        // A 64-bit sum, so an offset near the top of the range plus a length cannot wrap and pass.
        if (uint64_t{image.code_start} + image.length > size) {
            report->problems.push_back("directory entry " + std::to_string(image.index) + " (" +
                                       DirTypeName(image.type) + ") runs past the end of the file");
        }
        if (image.kind == DirImageKind::Rom && image.rom.has_version) {
            const char* key = RomVersionKey(image.rom, report->typed);
            if (key != nullptr) SetVersion(report, key, Triple(image.rom));
        }
        const ManagementImage& m = image.management;
        // Only IPMI images whose version text gave both a major and a minor number set a version.
        if (image.kind == DirImageKind::Management && m.is_ipmi && m.version.has_major && m.version.has_minor)
            SetVersion(report, "ipmi", VersionPair(m.version.major, m.version.minor));
    }
}

// Reads a standalone option ROM at offset 0 with tag reading on. has_rom is set even when no
// version was found, so the tag is still output.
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
    // An untagged ROM still reports its version under PXE.
    SetVersion(report, key != nullptr ? key : "pxe", Triple(report->rom));
}

// Standalone management and UMP files carry their version text from byte 20.
void InspectTextFile(const uint8_t* data, const char* key, FileReport* report) {
    const uint32_t size = report->size;
    // At least one byte past the start is needed for any text.
    if (size <= FILE_VERSION_TEXT_START) {
        report->problems.push_back("the file ends before its version text");
        return;
    }
    size_t end = FILE_VERSION_TEXT_START;
    while (end < size && data[end] != 0 && end - FILE_VERSION_TEXT_START < FILE_TEXT_MAX) end++;
    report->file_text.assign(reinterpret_cast<const char*>(data + FILE_VERSION_TEXT_START),
                             end - FILE_VERSION_TEXT_START);
    report->has_file_text = true;
    // The version is parsed separately from the same start. Text with no major and minor is kept
    // for display but counts as a problem.
    const VersionText version = ParseVersionText(data, FILE_VERSION_TEXT_START, size);
    if (!version.has_major || !version.has_minor) {
        report->problems.push_back("the version text holds no version");
        return;
    }
    SetVersion(report, key, VersionPair(version.major, version.minor));
}

// Reads the little-endian header fields and SEGMENT_COUNT descriptors, each three 32-bit words:
// file offset, load address and length.
void InspectSegmentedFile(const uint8_t* data, FileReport* report) {
    // A short header leaves has_segments false, so no segment table is output.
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
        // A 64-bit sum compared with the file size; a segment ending exactly at the end of the
        // file is inside it.
        segment.inside_file = uint64_t{segment.descriptor.file_offset} + segment.descriptor.length <= report->size;
        if (!segment.inside_file)
            report->problems.push_back(std::string(SEGMENT_NAMES[i]) + " segment runs past the end of the file");
    }
}

// Recognised by its magic word; Inspect asks only for files that FirmwareFileKindOf calls Unknown.
bool IsSegmentedImage(const uint8_t* data, uint32_t size) {
    return size >= NVRAM_WORD_SIZE && LoadLE32(data + SEG_HDR_MAGIC) == SEGMENTED_IMAGE_MAGIC;
}

// Picks the reader by FirmwareFileKindOf and sets the JSON kind key. kind_name comes from the
// library's name for the kind, except for segmented images, which that classification reports as
// Unknown.
void Inspect(const uint8_t* data, FileReport* report) {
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
                // A file of no known kind gets a problem, so inspecting it fails.
                report->problems.push_back("not a kind of image file this system knows");
            }
            break;
    }
    // Runs after every reader, including those that returned early.
    SortVersions(report);
}

// ---- text -------------------------------------------------------------------

const char* Yes(bool value) { return value ? "ok" : "BAD"; }

// Short text for a directory entry's content column; for ROMs it depends on the directory format.
std::string EntryContent(const DirImage& image, bool typed) {
    switch (image.kind) {
        case DirImageKind::Free: return "free";
        case DirImageKind::UnknownType: return "skipped (type above 9)";
        case DirImageKind::OutsideData: return "outside the file";
        case DirImageKind::Other: return "not interpreted";
        case DirImageKind::Rom: {
            // In the old format, an entry without the 55 AA signature is not taken for a ROM.
            if (!typed && !image.rom.is_signed) return "not an option ROM (no 55 AA)";
            std::string name = typed ? RomTagName(image.rom.tag) : "option ROM";
            // A typed ROM without a tag is called untagged rather than given RomTagName's name.
            if (typed && image.rom.tag == RomTag::None) name = "untagged option ROM";
            return name + (image.rom.has_version ? " " + Triple(image.rom) : std::string(" (no version)"));
        }
        case DirImageKind::Management: {
            const ManagementImage& m = image.management;
            if (!m.header_ok) return "management firmware, header not 0E 00 00 03";
            if (!m.has_text) return "management firmware without a version text";
            return "management firmware \"" + PrintableText(m.text) + "\"";
        }
    }
    // Reached only for values outside the enumeration.
    return "";
}

// Console report: file and kind, then each section whose flag is set, the versions table, and last
// one line per problem.
void PrintText(const FileReport& r) {
    std::printf("File:            %s (%lu bytes)\n", PrintableText(r.path).c_str(), static_cast<unsigned long>(r.size));
    std::printf("Kind:            %s\n", r.kind_name);
    if (r.has_bootstrap) {
        const BootstrapInfo& info = r.info;
        std::printf("Bootstrap area:  %s (magic %s, bootstrap CRC %s, manufacturing CRC %s)\n",
                    BootstrapFaultName(info.fault), Yes(info.magic_ok), Yes(info.header_crc_ok), Yes(info.mfg_crc_ok));
        std::printf("MAC:             %s\n", info.mac_text);
        std::printf("PCI-ID:          %s\n", PciKey(info).c_str());
    }
    // Boot code, configuration words and directory need the whole 512-byte bootstrap area,
    // matching InspectFullImage's early return.
    if (r.has_bootstrap && r.size >= BOOTSTRAP_SIZE) {
        const BootstrapInfo& info = r.info;
        std::printf("Boot code:       %u.%u at 0x%08X, %lu bytes, SRAM 0x%08X\n", info.bc_major, info.bc_minor,
                    r.boot_offset, static_cast<unsigned long>(r.boot_end - r.boot_offset), info.bc_sram_start);
        // The same offset field read as for flash addressed by 264-byte pages, since a file cannot
        // tell which kind of flash it came from.
        std::printf("                 (at 0x%08X if saved from flash addressed by 264-byte pages)\n",
                    BootCodeLinearOffset(info.bc_offset_field, true));
        if (r.boot_header.text_read) {
            // strnlen bounds the text at VERSION_TEXT_LEN in case the header holds no zero byte.
            std::string text(reinterpret_cast<const char*>(r.boot_header.text),
                             strnlen(reinterpret_cast<const char*>(r.boot_header.text), VERSION_TEXT_LEN));
            std::printf("Boot version:    \"%s\"\n", PrintableText(text).c_str());
        }
        if (r.boot_region_read && r.boot_region.has_extension)
            std::printf("Boot extension:  region of %lu bytes in all\n",
                        static_cast<unsigned long>(r.boot_region.length));
        std::printf("Config words:    %s %s\n", Hex32(r.config1).c_str(), Hex32(r.config2).c_str());
        if (r.read_back_judged)
            std::printf("Reads back:      %s\n", r.read_back.ReadsBack() ? "yes" : "no (see the problems below)");
        std::printf("Directory:       %s format\n", r.typed ? "typed" : "old");
        std::printf("   # Type                     Offset     Length  Content\n");
        for (const DirImage& image : r.entries) {
            // Unused directory slots are left out, here and in the JSON.
            if (!image.InUse()) continue;
            std::printf("  %2u %2u %-20s 0x%08X %10lu  %s\n", image.index, image.type, DirTypeName(image.type),
                        image.code_start, static_cast<unsigned long>(image.length),
                        EntryContent(image, r.typed).c_str());
        }
    }
    if (r.has_rom) {
        std::printf("Option ROM:      %s\n", r.rom.tag == RomTag::None ? "untagged" : RomTagName(r.rom.tag));
    }
    if (r.has_file_text) std::printf("Version text:    \"%s\"\n", PrintableText(r.file_text).c_str());
    if (r.has_segments) {
        std::printf("Header version:  %lu.%lu, start address 0x%08X\n", static_cast<unsigned long>(r.seg_major),
                    static_cast<unsigned long>(r.seg_minor), r.seg_start);
        std::printf("  Segment         File offset  Load address     Length\n");
        for (uint32_t i = 0; i < SEGMENT_COUNT; i++) {
            const SegmentDescriptor& s = r.segments[i].descriptor;
            // Segments of length 0 are left out, here and in the JSON.
            if (s.length == 0) continue;
            std::printf("  %-15s  0x%08X    0x%08X %10lu\n", SEGMENT_NAMES[i], s.file_offset, s.load_address,
                        static_cast<unsigned long>(s.length));
        }
    }
    if (!r.versions.empty()) {
        std::printf("\n     Image      Version\n");
        std::printf("----------------------------------------------------------------------\n");
        for (const FoundVersion& version : r.versions)
            std::printf("%10s      %s\n", version.label, version.text.c_str());
    }
    for (const std::string& problem : r.problems) std::printf("Problem:         %s\n", problem.c_str());
}

// ---- JSON -------------------------------------------------------------------

const char* RomTagKey(RomTag tag) {
    // Lower-case JSON keys; the return after the switch covers values outside the enumeration.
    switch (tag) {
        case RomTag::NotRead: return "not_read";
        case RomTag::None: return "none";
        case RomTag::Pxe: return "pxe";
        case RomTag::Iscsi: return "iscsi";
        case RomTag::Clp: return "clp";
    }
    return "none";
}

const char* EntryKindKey(DirImageKind kind) {
    switch (kind) {
        case DirImageKind::Free: return "free";
        case DirImageKind::UnknownType: return "skipped";
        case DirImageKind::OutsideData: return "outside_file";
        case DirImageKind::Other: return "not_interpreted";
        case DirImageKind::Rom: return "option_rom";
        case DirImageKind::Management: return "management_firmware";
    }
    return "free";
}

void JsonRom(JsonWriter& json, const RomImage& rom) {
    json.Key("tag").String(RomTagKey(rom.tag));
    // True unless a signature check was made and failed, so a ROM that was never checked counts as
    // signed.
    json.Key("signed").Bool(rom.is_signed || !rom.signature_checked);
    json.Key("version");
    if (rom.has_version)
        json.String(Triple(rom));
    else
        json.Null();
}

void JsonEntry(JsonWriter& json, const DirImage& image, uint32_t file_size) {
    json.BeginObject();
    json.Key("index").Number(image.index);
    json.Key("type").Number(image.type);
    json.Key("type_name").String(DirTypeName(image.type));
    json.Key("sram_start").String(Hex32(image.sram_start));
    json.Key("code_len").String(Hex32(image.code_len));
    json.Key("offset").Number(image.code_start);
    json.Key("length").Number(image.length);
    // A 64-bit sum, as in InspectFullImage's check.
    json.Key("inside_file").Bool(uint64_t{image.code_start} + image.length <= file_size);
    json.Key("content").String(EntryKindKey(image.kind));
    if (image.kind == DirImageKind::Rom) JsonRom(json, image.rom);
    if (image.kind == DirImageKind::Management) {
        const ManagementImage& m = image.management;
        json.Key("header_ok").Bool(m.header_ok);
        json.Key("version_text");
        if (m.has_text)
            json.String(m.text);
        else
            json.Null();
        json.Key("ipmi").Bool(m.is_ipmi);
    }
    json.EndObject();
}

// One JSON document with the same sections as PrintText, under the same conditions. sound is true
// exactly when problems is empty.
void PrintJson(const FileReport& r, FILE* out) {
    JsonWriter json;
    json.BeginObject();
    json.Key("file").String(r.path);
    json.Key("size").Number(r.size);
    json.Key("kind").String(r.kind_key);
    json.Key("kind_name").String(r.kind_name);
    json.Key("sound").Bool(r.problems.empty());
    json.Key("problems").BeginArray();
    for (const std::string& problem : r.problems) json.String(problem);
    json.EndArray();
    if (r.has_bootstrap) {
        const BootstrapInfo& info = r.info;
        json.Key("bootstrap").BeginObject();
        json.Key("valid").Bool(info.fault == BootstrapFault::None);
        json.Key("fault").String(BootstrapFaultName(info.fault));
        json.Key("magic_ok").Bool(info.magic_ok);
        json.Key("bootstrap_crc_ok").Bool(info.header_crc_ok);
        json.Key("manufacturing_crc_ok").Bool(info.mfg_crc_ok);
        json.EndObject();
        json.Key("mac").String(info.mac_text);
        json.Key("pci_id").String(PciKey(info));
        json.Key("boot_code").BeginObject();
        json.Key("version").String(VersionPair(info.bc_major, info.bc_minor));
        json.Key("sram_start").String(Hex32(info.bc_sram_start));
        json.Key("offset_field").String(Hex32(info.bc_offset_field));
        // Offsets, lengths and the version text need the whole bootstrap area; otherwise only the
        // fixed fields above are given.
        if (r.size >= BOOTSTRAP_SIZE) {
            json.Key("offset").Number(r.boot_offset);
            json.Key("offset_if_page_addressed").Number(BootCodeLinearOffset(info.bc_offset_field, true));
            json.Key("length").Number(r.boot_end - r.boot_offset);
            json.Key("inside_file").Bool(r.boot_end <= r.size);
            json.Key("version_text");
            if (r.boot_header.text_read) {
                const char* text = reinterpret_cast<const char*>(r.boot_header.text);
                json.String(std::string(text, strnlen(text, VERSION_TEXT_LEN)));
            } else {
                json.Null();
            }
            json.Key("extension").Bool(r.boot_region_read && r.boot_region.has_extension);
            // Present only when the region was read.
            if (r.boot_region_read) json.Key("region_length").Number(r.boot_region.length);
        }
        json.EndObject();
    }
    if (r.has_bootstrap && r.size >= BOOTSTRAP_SIZE) {
        json.Key("config_words").BeginObject();
        json.Key("first").String(Hex32(r.config1));
        json.Key("second").String(Hex32(r.config2));
        json.EndObject();
        json.Key("nvram_size_kb").Number(r.nvram_size_kb);
        json.Key("reads_back");
        if (r.read_back_judged)
            json.Bool(r.read_back.ReadsBack());
        else
            json.Null();
        json.Key("directory_format").String(r.typed ? "typed" : "old");
        json.Key("directory").BeginArray();
        for (const DirImage& image : r.entries)
            if (image.InUse()) JsonEntry(json, image, r.size);
        json.EndArray();
    }
    if (r.has_rom) {
        json.Key("option_rom").BeginObject();
        JsonRom(json, r.rom);
        json.EndObject();
    }
    if (r.has_file_text) json.Key("version_text").String(r.file_text);
    if (r.has_segments) {
        json.Key("segmented").BeginObject();
        json.Key("header_version").String(VersionPair(r.seg_major, r.seg_minor));
        json.Key("start_address").String(Hex32(r.seg_start));
        json.Key("segments").BeginArray();
        for (uint32_t i = 0; i < SEGMENT_COUNT; i++) {
            const SegmentDescriptor& s = r.segments[i].descriptor;
            if (s.length == 0) continue;
            json.BeginObject();
            json.Key("name").String(SEGMENT_NAMES[i]);
            json.Key("file_offset").Number(s.file_offset);
            json.Key("load_address").String(Hex32(s.load_address));
            json.Key("length").Number(s.length);
            json.Key("inside_file").Bool(r.segments[i].inside_file);
            json.EndObject();
        }
        json.EndArray();
        json.EndObject();
    }
    // Always present, possibly empty, in report order.
    json.Key("versions").BeginObject();
    for (const FoundVersion& version : r.versions) json.Key(version.key).String(version.text);
    json.EndObject();
    json.EndObject();
    // Written in one piece once the document is complete.
    std::fputs(json.Text().c_str(), out);
}

}  // namespace

// A file that cannot be read: the reason on standard error and, with
// --json, a document that says so.
int InspectUnreadable(const ToolRequest& request, FILE* out, const std::string& why) {
    // With JSON output, the document keeps the members found in PrintJson's output (file, kind,
    // sound, problems, versions), adds readable false, and lists the reason as its only problem.
    if (out != nullptr) {
        JsonWriter json;
        json.BeginObject();
        json.Key("file").String(request.path);
        json.Key("readable").Bool(false);
        json.Key("error").String(why);
        json.Key("kind").String("unknown");
        json.Key("sound").Bool(false);
        json.Key("problems").BeginArray();
        json.String(why);
        json.EndArray();
        json.Key("versions").BeginObject().EndObject();
        json.EndObject();
        std::fputs(json.Text().c_str(), out);
    }
    // The reason is reported in every case, and the status is TOOL_FAILED.
    return ToolFail(TOOL_FAILED, "cannot read %s: %s", PrintableText(request.path).c_str(), why.c_str());
}

// Stats, reads and inspects one file, prints text or JSON, and fails when any problem was found.
int RunInspect(const ToolRequest& request, FILE* out) {
    // Looked at before it is read, so that the reason can be told: the
    // reader refuses anything but a regular file within the size limit.
    struct stat status;
    // stat's errno gives a reason such as a missing file or a denied directory.
    if (stat(request.path.c_str(), &status) != 0) return InspectUnreadable(request, out, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return InspectUnreadable(request, out, "not a regular file");
    // Sizes above FIRMWARE_FILE_LIMIT are refused before any byte is read.
    if (static_cast<uint64_t>(status.st_size) > FIRMWARE_FILE_LIMIT)
        return InspectUnreadable(request, out,
                                 "larger than " + std::to_string(FIRMWARE_FILE_LIMIT) + " bytes");
    std::vector<uint8_t> buffer;
    uint32_t size = 0;
    // The read can still fail after the checks above, for instance if the file changed after stat;
    // the message then names the possible reasons.
    if (!UtilReadFileMemAlloc(request.path.c_str(), 0, 0, FIRMWARE_FILE_LIMIT, &size, &buffer))
        return InspectUnreadable(request, out, "missing, unreadable or larger than " +
                                                   std::to_string(FIRMWARE_FILE_LIMIT) + " bytes");
    FileReport report;
    report.path = request.path;
    report.size = size;
    Inspect(buffer.data(), &report);
    if (out != nullptr)
        PrintJson(report, out);
    else
        PrintText(report);
    // Problems do not stop the report. The first one is repeated in the failure message, and the
    // status is TOOL_FAILED.
    if (report.problems.empty()) return TOOL_OK;
    return ToolFail(TOOL_FAILED, "%s: %s", PrintableText(request.path).c_str(), report.problems.front().c_str());
}
