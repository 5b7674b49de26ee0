#include "images/nvram_contents.h"

#include "images/bootstrap.h"
#include "images/image_directory.h"
#include "images/nvram_source.h"
#include "images/version_text.h"

namespace {

void Take(ComponentVersion& version, uint32_t major, uint32_t minor, uint32_t build = 0) {
    version = {.present = true, .version = {.major = major, .minor = minor, .build = build}};
}

}  // namespace

bool ReadFirmwareContents(const uint8_t* data, uint32_t size, FirmwareContents* contents) {
    *contents = FirmwareContents{};
    BootstrapInfo info;
    if (!ParseBootstrapArea(data, size, &info) || size < BOOTSTRAP_SIZE) return false;
    Take(contents->components[FIRMWARE_BOOT_CODE], info.bc_major, info.bc_minor);

    // As the scan decides: a boot code version header makes the directory typed.
    const NvramSource file = MemoryNvram(data, size);
    BootVersionHeader header;
    ReadBootVersionHeader(file, BootCodeLinearOffset(info.bc_offset_field, false), info.bc_sram_start, &header);
    const bool typed = info.typed_by_version || header.text_read;
    DirectoryWalk walk = ScanWalk(typed);
    walk.skip_outside_data = true;
    std::vector<DirImage> images;
    WalkImageDirectory(file, data, walk, &images);
    for (const DirImage& image : images) {
        if (image.kind == DirImageKind::Rom && image.rom.has_version) {
            // The old format has no tags: its option ROM is the PXE agent.
            const RomTag tag = typed ? image.rom.tag : RomTag::Pxe;
            const FirmwareComponent component = tag == RomTag::Pxe || tag == RomTag::NotRead ? FIRMWARE_PXE
                                                : tag == RomTag::Iscsi                       ? FIRMWARE_ISCSI
                                                : tag == RomTag::Clp                         ? FIRMWARE_CLP
                                                                                             : FIRMWARE_COMPONENTS;
            if (component != FIRMWARE_COMPONENTS)
                Take(contents->components[component], image.rom.major, image.rom.minor, image.rom.build);
        }
        const ManagementImage& m = image.management;
        if (image.kind == DirImageKind::Management && m.is_ipmi && m.version.has_major && m.version.has_minor)
            Take(contents->components[FIRMWARE_IPMI], m.version.major, m.version.minor);
    }
    return true;
}

std::string ComponentVersionText(FirmwareComponent component, const ComponentVersion& version) {
    return FirmwareVersionText(version.version, COMPONENTS[component].triple);
}

FirmwareContents InstalledContents(const AdapterInventory& inventory) {
    FirmwareContents contents;
    for (const ComponentRow& row : COMPONENTS) {
        if (inventory.flags & row.installed_bit)
            contents.components[row.component] = {.present = true, .version = inventory.*row.installed};
    }
    return contents;
}
