// What a whole NVRAM image holds, component by component: the versions the
// installed-firmware scan would find on an adapter whose NVRAM held these
// bytes (the boot code version of bytes 150..151, the last option-ROM image
// of each tag, the last management image with an "ASFIPMI" text). The
// installed-firmware scan reads an adapter's directory through the same
// routine (ContentsOfDirectory), so a backup is described as the report
// shows it once restored. The restore's questions and telvar-nvram inspect
// describe a backup through it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "images/image_directory.h"
#include "run/components.h"
#include "run/state.h"

// A component's version in an image or an adapter; `present` says whether
// it is there at all.
struct ComponentVersion {
    bool present = false;
    FirmwareVersion version{};
};

struct FirmwareContents {
    std::array<ComponentVersion, FIRMWARE_COMPONENTS> components{};
};

// What the walked directory entries `images` hold. Each kind of option ROM
// has its own version: a PXE boot agent ("UNDI"), iSCSI boot and CLP images
// by their tags (typed format; an untagged image, or one whose tags could
// not be read, is none of them), and in the old format, which has no tags,
// every signed image is the PXE agent; the last image of a kind wins.
// Management images: each number an image's text spells out replaces that
// number of a pair that carries over from one entry to the next, starting
// at 0.0; an "ASFIPMI" text makes IPMI present with the pair as it then
// stands, readable numbers or not. No boot code or UMP version.
FirmwareContents ContentsOfDirectory(const std::vector<DirImage>& images, bool typed);

// Reads `size` bytes at `data` (a whole NVRAM image; every read outside
// them reads zeros). False, with nothing present, when the bytes do not
// begin with a bootstrap area's fixed fields.
bool ReadFirmwareContents(const uint8_t* data, uint32_t size, FirmwareContents* contents);

// "3.6" or "12.4.7", as the report writes the component's versions.
std::string ComponentVersionText(FirmwareComponent component, const ComponentVersion& version);

// What the installed-firmware scan found in `inventory`, as contents: each
// component whose INV_ bit is set, with its version.
FirmwareContents InstalledContents(const AdapterInventory& inventory);
