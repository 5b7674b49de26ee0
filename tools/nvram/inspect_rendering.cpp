// telvar-nvram inspect, the rendering: what the analysis found in a file
// (inspect_analysis.h), as console text or as one JSON document, and the
// command that reads, analyses and shows it.
#include <cstring>

#include "adapters/discovery.h"
#include "console/json_writer.h"
#include "images/version_text.h"
#include "nvramlib/directory.h"
#include "tools/nvram/inspect_analysis.h"
#include "tools/nvram/tool.h"

namespace {

// The PCI identity as text, shared by the console and JSON renderings so both show the same value
// for a bootstrap area.
std::string PciKey(const BootstrapInfo& info) { return PciIdentityText(PciIdentityOf(info)); }

// ---- text -------------------------------------------------------------------

const char* Yes(bool value) { return value ? "ok" : "BAD"; }

// Builds the Content column of the console directory table from the entry's kind. Option ROM
// entries get their version appended, or "(no version)" when none was found.
std::string EntryContent(const DirImage& image, bool typed) {
    switch (image.kind) {
        case DirImageKind::Free: return "free";
        case DirImageKind::UnknownType: return "skipped (type above 9)";
        case DirImageKind::OutsideData: return "outside the file";
        case DirImageKind::Other: return "not interpreted";
        case DirImageKind::Rom: {
            // In an old-format directory, an entry without the 55 AA signature is not called an
            // option ROM. In a typed directory the entry's type decides instead, and the signature
            // is not consulted here.
            if (!typed && !image.rom.is_signed) return "not an option ROM (no 55 AA)";
            std::string name = typed ? RomTagName(image.rom.tag) : "option ROM";
            // A typed entry whose tag is None is named "untagged option ROM" in place of the tag's
            // name.
            if (typed && image.rom.tag == RomTag::None) name = "untagged option ROM";
            // For example, a signed ROM in an old directory with version 1.2.3 reads "option ROM
            // 1.2.3".
            return name + (image.rom.has_version ? " " + RomVersionText(image.rom) : std::string(" (no version)"));
        }
        case DirImageKind::Management: {
            const ManagementImage& m = image.management;
            // The header check comes first, so a version text is shown only when the header
            // matched and a text was found.
            if (!m.header_ok) return "management firmware, header not 0E 00 00 03";
            if (!m.has_text) return "management firmware without a version text";
            return "management firmware \"" + PrintableText(m.text) + "\"";
        }
    }
    // Reached only for a value outside the enumerators; the column is then left empty.
    return "";
}

// Prints the sections in a fixed order: identity, then boot code and directory, then option ROM,
// version text, segments and the versions table. The problems always come last, so they follow
// whatever they refer to.
void PrintText(const FileReport& r) {
    std::printf("File:            %s (%lu bytes)\n", PrintableText(r.path).c_str(), static_cast<unsigned long>(r.size));
    std::printf("Kind:            %s\n", r.kind_name);
    if (r.has_bootstrap) {
        const BootstrapInfo& info = r.info;
        // Each check is shown as "ok" or "BAD" through Yes.
        std::printf("Bootstrap area:  %s (magic %s, bootstrap CRC %s, manufacturing CRC %s)\n",
                    BootstrapFaultName(info.fault), Yes(info.magic_ok), Yes(info.header_crc_ok), Yes(info.mfg_crc_ok));
        std::printf("MAC:             %s\n", info.mac_text);
        std::printf("PCI-ID:          %s\n", PciKey(info).c_str());
    }
    // Boot code, config words and directory need the whole bootstrap area. A shorter file with a
    // bootstrap shows only its fault, MAC and PCI identity.
    if (r.has_bootstrap && r.size >= BOOTSTRAP_SIZE) {
        const BootstrapInfo& info = r.info;
        std::printf("Boot code:       %u.%u at 0x%08X, %lu bytes, SRAM 0x%08X\n", info.bc_major, info.bc_minor,
                    r.boot_offset, static_cast<unsigned long>(r.boot_end - r.boot_offset), info.bc_sram_start);
        // The same offset field read as a page-addressed flash offset, shown beside the linear one
        // so the reader can tell which fits the file.
        std::printf("                 (at 0x%08X if saved from flash addressed by 264-byte pages)\n",
                    BootCodeLinearOffset(info.bc_offset_field, true));
        if (r.boot_header.text_read) {
            // The stored text need not end in NUL. strnlen stops at the first NUL or at
            // VERSION_TEXT_LEN, whichever comes first.
            std::string text(reinterpret_cast<const char*>(r.boot_header.text),
                             strnlen(reinterpret_cast<const char*>(r.boot_header.text), VERSION_TEXT_LEN));
            std::printf("Boot version:    \"%s\"\n", PrintableText(text).c_str());
        }
        if (r.boot_region_read && r.boot_region.has_extension)
            std::printf("Boot extension:  region of %lu bytes in all\n",
                        static_cast<unsigned long>(r.boot_region.length));
        std::printf("Config words:    %s %s\n", Hex32(r.config1).c_str(), Hex32(r.config2).c_str());
        // Printed only when the analysis judged it. The reasons for a "no" are among the problems
        // printed at the end.
        if (r.read_back_judged)
            std::printf("Reads back:      %s\n", r.read_back.ReadsBack() ? "yes" : "no (see the problems below)");
        std::printf("Directory:       %s format\n", r.typed ? "typed" : "old");
        std::printf("   # Type                     Offset     Length  Content\n");
        for (const DirImage& image : r.entries) {
            // Unused entries are left out, here and in the JSON. The # column keeps the
            // directory's own index, so gaps stay visible.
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
            // Segments of zero length are not listed. SEGMENT_NAMES is indexed by the same slot
            // number.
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
    // The JSON key for a tag. A value outside the enumerators falls back to "none".
    switch (tag) {
        case RomTag::NotRead: return "not_read";
        case RomTag::None: return "none";
        case RomTag::Pxe: return "pxe";
        case RomTag::Iscsi: return "iscsi";
        case RomTag::Clp: return "clp";
    }
    return "none";
}

// The JSON content key for an entry kind. A value outside the enumerators falls back to "free".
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
    // "signed" is false only when the signature was checked and found missing. A ROM whose
    // signature was never checked counts as signed.
    json.Key("signed").Bool(rom.is_signed || !rom.signature_checked);
    json.Key("version");
    // The version is written as null rather than left out, so the member is always present.
    if (rom.has_version)
        json.String(RomVersionText(rom));
    else
        json.Null();
}

// Writes one directory entry as an object. inside_file adds offset and length in 64 bits so the
// sum cannot wrap. For example, 0xFFFFFF00 plus 0x200 gives 0x100000100, which is past any 32-bit
// size, so the result is false.
void JsonEntry(JsonWriter& json, const DirImage& image, uint32_t file_size) {
    json.BeginObject();
    json.Key("index").Number(image.index);
    json.Key("type").Number(image.type);
    json.Key("type_name").String(DirTypeName(image.type));
    // SRAM start and code length are written as hex text, while offset and length are plain
    // numbers.
    json.Key("sram_start").String(Hex32(image.sram_start));
    json.Key("code_len").String(Hex32(image.code_len));
    json.Key("offset").Number(image.code_start);
    json.Key("length").Number(image.length);
    json.Key("inside_file").Bool(uint64_t{image.code_start} + image.length <= file_size);
    json.Key("content").String(EntryKindKey(image.kind));
    // Only option ROM and management entries carry extra members.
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

// Builds the whole document in memory and writes it with one fputs. A failed write shows only when
// the caller flushes and checks the stream.
void PrintJson(const FileReport& r, FILE* out) {
    JsonWriter json;
    json.BeginObject();
    json.Key("file").String(r.path);
    json.Key("size").Number(r.size);
    json.Key("kind").String(r.kind_key);
    json.Key("kind_name").String(r.kind_name);
    // "sound" holds exactly when no problem was recorded, the same rule that decides RunInspect's
    // exit status.
    json.Key("sound").Bool(r.problems.empty());
    json.Key("problems").BeginArray();
    for (const std::string& problem : r.problems) json.String(problem);
    json.EndArray();
    if (r.has_bootstrap) {
        const BootstrapInfo& info = r.info;
        json.Key("bootstrap").BeginObject();
        // The area is valid only when no fault was found. The fault name is written whether or not
        // there is one.
        json.Key("valid").Bool(info.fault == BootstrapFault::None);
        json.Key("fault").String(BootstrapFaultName(info.fault));
        json.Key("magic_ok").Bool(info.magic_ok);
        json.Key("bootstrap_crc_ok").Bool(info.header_crc_ok);
        json.Key("manufacturing_crc_ok").Bool(info.mfg_crc_ok);
        json.EndObject();
        // mac and pci_id are top-level members, not members of "bootstrap".
        json.Key("mac").String(info.mac_text);
        json.Key("pci_id").String(PciKey(info));
        json.Key("boot_code").BeginObject();
        json.Key("version").String(VersionPair(info.bc_major, info.bc_minor));
        json.Key("sram_start").String(Hex32(info.bc_sram_start));
        json.Key("offset_field").String(Hex32(info.bc_offset_field));
        // The same condition as the console rendering. A short file gives a boot_code object with
        // only the header's fields.
        if (r.size >= BOOTSTRAP_SIZE) {
            json.Key("offset").Number(r.boot_offset);
            json.Key("offset_if_page_addressed").Number(BootCodeLinearOffset(info.bc_offset_field, true));
            json.Key("length").Number(r.boot_end - r.boot_offset);
            // boot_end is 64-bit, so an end past 4 GiB compares correctly against the 32-bit size.
            json.Key("inside_file").Bool(r.boot_end <= r.size);
            json.Key("version_text");
            if (r.boot_header.text_read) {
                const char* text = reinterpret_cast<const char*>(r.boot_header.text);
                json.String(std::string(text, strnlen(text, VERSION_TEXT_LEN)));
            } else {
                json.Null();
            }
            // extension is false when the region was not read, and region_length is present only
            // when it was.
            json.Key("extension").Bool(r.boot_region_read && r.boot_region.has_extension);
            if (r.boot_region_read) json.Key("region_length").Number(r.boot_region.length);
        }
        json.EndObject();
    }
    // Config words, NVRAM size, read-back verdict and directory appear only for a whole bootstrap
    // area.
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
            // Unlike a directory entry's, a segment's inside_file is taken as the analysis set it,
            // not computed here.
            json.Key("inside_file").Bool(r.segments[i].inside_file);
            json.EndObject();
        }
        json.EndArray();
        json.EndObject();
    }
    json.Key("versions").BeginObject();
    // The versions object's members are written in the report's order, each named by its
    // FoundVersion key.
    for (const FoundVersion& version : r.versions) json.Key(version.key).String(version.text);
    json.EndObject();
    json.EndObject();
    std::fputs(json.Text().c_str(), out);
}

// A file that cannot be read: the reason on standard error and, with
// --json, a document that says so.
int InspectUnreadable(const ToolRequest& request, FILE* out, const std::string& why) {
    // A non-null out means a JSON run. The document then still has file, kind, sound, problems and
    // versions, so a reader can rely on those members even for an unreadable file.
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
        // An empty versions object, so a consumer can read versions without checking for it first.
        json.Key("versions").BeginObject().EndObject();
        json.EndObject();
        std::fputs(json.Text().c_str(), out);
    }
    return ToolFail(TOOL_FAILED, "cannot read %s: %s", PrintableText(request.path).c_str(), why.c_str());
}

}  // namespace

// Reads, analyses and renders one file; a non-null out selects the JSON document over console
// text. Returns TOOL_OK only for a sound file.
int RunInspect(const ToolRequest& request, FILE* out) {
    std::vector<uint8_t> buffer;
    uint32_t size = 0;
    std::string why;
    // A file that could not be read never reaches the analysis.
    if (!ReadInspectedFile(request.path, &buffer, &size, &why)) return InspectUnreadable(request, out, why);
    FileReport report;
    report.path = request.path;
    // AnalyseImageFile expects path and size to be set before it is called.
    report.size = size;
    AnalyseImageFile(buffer.data(), &report);
    if (out != nullptr)
        PrintJson(report, out);
    else
        PrintText(report);
    if (report.problems.empty()) return TOOL_OK;
    // The failure message names only the first problem; the full list is already in the report.
    return ToolFail(TOOL_FAILED, "%s: %s", PrintableText(request.path).c_str(), report.problems.front().c_str());
}
