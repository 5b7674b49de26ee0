// What a whole NVRAM image holds, component by component: the versions the
// installed-firmware scan would find on an adapter whose NVRAM held these
// bytes (the boot code version of bytes 150..151, the last option-ROM image
// of each tag, the last management image with an "ASFIPMI" text). The
// restore's questions and telvar-nvram inspect describe a backup through it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// The firmware components an adapter reports, in the report's order. UMP
// firmware lives outside the NVRAM: no image holds it.
enum FirmwareComponent : int {
    FIRMWARE_BOOT_CODE,
    FIRMWARE_PXE,
    FIRMWARE_CLP,
    FIRMWARE_ISCSI,
    FIRMWARE_IPMI,
    FIRMWARE_UMP,
    FIRMWARE_COMPONENTS
};

struct FirmwareComponentName {
    const char* key;    // JSON member name
    const char* label;  // report column
    const char* name;   // in sentences: "Boot Code 3.6 to 3.7"
    bool triple;        // major.minor.build, else major.minor
};
extern const std::array<FirmwareComponentName, FIRMWARE_COMPONENTS> FIRMWARE_COMPONENT_NAMES;

struct ComponentVersion {
    bool present = false;
    uint32_t major = 0, minor = 0, build = 0;
};

struct FirmwareContents {
    std::array<ComponentVersion, FIRMWARE_COMPONENTS> components{};
};

// Reads `size` bytes at `data` (a whole NVRAM image; every read outside
// them reads zeros). False, with nothing present, when the bytes do not
// begin with a bootstrap area's fixed fields.
bool ReadFirmwareContents(const uint8_t* data, uint32_t size, FirmwareContents* contents);

// "3.6" or "12.4.7", as the report writes the component's versions.
std::string ComponentVersionText(FirmwareComponent component, const ComponentVersion& version);
