/*
 * Turns walked directory entries into per-component versions, and reads a whole NVRAM image into
 * them the way the installed-firmware scan would. ReadFirmwareContents parses the bootstrap area,
 * picks the directory format, walks the directory through a memory source and hands the entries to
 * ContentsOfDirectory, then adds the boot code version. InstalledContents builds the same
 * structure from an adapter's inventory, so the two can be compared.
 */
#include "images/nvram_contents.h"

#include "images/bootstrap.h"
#include "images/image_directory.h"
#include "images/nvram_source.h"
#include "images/version_text.h"

namespace {

void Take(ComponentVersion& version, uint32_t major, uint32_t minor, uint32_t build = 0) {
    version = {.present = true, .version = {.major = major, .minor = minor, .build = build}};
}

// The component an option-ROM image is.
FirmwareComponent RomComponent(const RomImage& rom, bool typed) {
    // The old format has no tags, and the walk marks an image Rom there only when it starts with
    // 55 AA, so every such image counts as the PXE agent.
    if (!typed) return FIRMWARE_PXE;
    switch (rom.tag) {
        case RomTag::Pxe: return FIRMWARE_PXE;
        case RomTag::Iscsi: return FIRMWARE_ISCSI;
        case RomTag::Clp: return FIRMWARE_CLP;
        case RomTag::NotRead:
        case RomTag::None: break;
    }
    // FIRMWARE_COMPONENTS stands for no component here; the caller drops such images instead of
    // indexing the array with it.
    return FIRMWARE_COMPONENTS;
}

}  // namespace

FirmwareContents ContentsOfDirectory(const std::vector<DirImage>& images, bool typed) {
    FirmwareContents contents;
    // This pair carries over from entry to entry. For example, a text that spells out 5.2 sets
    // 5.2, and a later text that spells out only 6 gives 6.2.
    uint32_t ipmi_major = 0, ipmi_minor = 0;
    for (const DirImage& image : images) {
        if (image.kind == DirImageKind::Rom && image.rom.has_version) {
            const FirmwareComponent component = RomComponent(image.rom, typed);
            if (component != FIRMWARE_COMPONENTS)
                Take(contents.components[component], image.rom.major, image.rom.minor, image.rom.build);
        }
        const ManagementImage& m = image.management;
        if (image.kind != DirImageKind::Management || !m.has_text) continue;
        // Matched counts how many numbers the text spelled out: 1 replaces only the major number,
        // 2 replaces both, and 0 leaves the pair unchanged.
        const int matched = m.version.Matched();
        if (matched >= 1) ipmi_major = m.version.major;
        if (matched == 2) ipmi_minor = m.version.minor;
        // An "ASFIPMI" text takes the pair as it stands, even when this text supplied no number
        // itself.
        if (m.is_ipmi) Take(contents.components[FIRMWARE_IPMI], ipmi_major, ipmi_minor);
    }
    return contents;
}

bool ReadFirmwareContents(const uint8_t* data, uint32_t size, FirmwareContents* contents) {
    *contents = FirmwareContents{};
    BootstrapInfo info;
    // The size test makes sure the whole 512-byte area is there before the walk reads directory
    // entries from `data`; on failure the contents stay cleared.
    if (!ParseBootstrapArea(data, size, &info) || size < BOOTSTRAP_SIZE) return false;

    // As the scan decides: a boot code version header makes the directory typed.
    const NvramSource file = MemoryNvram(data, size);
    BootVersionHeader header;
    ReadBootVersionHeader(file, BootCodeLinearOffset(info.bc_offset_field, false), info.bc_sram_start, &header);
    // The result of ReadBootVersionHeader is not used; only whether the header's text was read
    // adds to the version-based choice.
    const bool typed = info.typed_by_version || header.text_read;
    DirectoryWalk walk = ScanWalk(typed);
    walk.skip_outside_data = true;
    std::vector<DirImage> images;
    // The status is ignored, since a memory source never fails a read; images starting past the
    // data come back as OutsideData.
    WalkImageDirectory(file, data, walk, &images);
    *contents = ContentsOfDirectory(images, typed);
    // The boot code is always marked present on success, with the version taken from the bootstrap
    // fields.
    Take(contents->components[FIRMWARE_BOOT_CODE], info.bc_major, info.bc_minor);
    return true;
}

std::string ComponentVersionText(FirmwareComponent component, const ComponentVersion& version) {
    return FirmwareVersionText(version.version, COMPONENTS[component].names.triple);
}

FirmwareContents InstalledContents(const AdapterInventory& inventory) {
    FirmwareContents contents;
    for (const ComponentRow& row : COMPONENTS) {
        if (inventory.flags & row.installed_bit)
            contents.components[row.component] = {.present = true, .version = inventory.installed[row.component]};
    }
    return contents;
}
