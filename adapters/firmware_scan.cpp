#include "adapters/firmware_scan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "adapters/library_session.h"
#include "mivo/mivo.h"
#include "images/nvram_helpers.h"
#include "adapters/nvram_info.h"
#include "console/output.h"
#include "images/bootstrap.h"
#include "images/image_directory.h"
#include "images/nvram_contents.h"
#include "images/nvram_layout.h"
#include "images/nvram_source.h"
#include "images/version_text.h"

namespace {

constexpr uint32_t VERSION_TEXT_BUFFER = 40;

// The directory's images, read as a backup's are (images/nvram_contents.h):
// each kind of option ROM into its own field, management firmware by its
// "ASFIPMI" text. The scan only sets bits and overwrites what it finds.
void TakeDirectoryContents(const std::vector<DirImage>& images, bool typed, AdapterInventory& inventory) {
    const FirmwareContents contents = ContentsOfDirectory(images, typed);
    for (const FirmwareComponent component : {FIRMWARE_PXE, FIRMWARE_CLP, FIRMWARE_ISCSI, FIRMWARE_IPMI}) {
        const ComponentRow& row = COMPONENTS[component];
        if (!contents.components[component].present) continue;
        inventory.flags |= row.installed_bit;
        inventory.installed[row.component] = contents.components[component].version;
    }
}

void ScanUmpVersion(AdapterInventory& inventory) {
    int major = 0, minor = 0, found = 0;
    if (IsUmpCapable() && GetUmpVersion(&major, &minor, &found) == 0 && found) {
        inventory.installed[FIRMWARE_UMP].major = static_cast<uint32_t>(major);
        inventory.installed[FIRMWARE_UMP].minor = static_cast<uint32_t>(minor);
        inventory.flags |= INV_UMP;
    } else {
        inventory.installed[FIRMWARE_UMP].major = 0;
        inventory.installed[FIRMWARE_UMP].minor = 0;
    }
}

}  // namespace

int ScanInstalledFirmware(AdapterInventory& inventory) {
    if (!GetNVRAMInfo()) {
        Output("Failed to get NVRAM information!\r\nPlease make sure no other applications are "
               "excersizing the same NIC.\r\n");
        return NVRAM_STATUS_INVALID;
    }
    int typed = DirNVRAMIsTyped();
    uint32_t start = 0, length = 0, has_extension = 0;
    int status = DirNVRAMGetBootStartandLen(&start, &length, &has_extension);
    if (status != NVRAM_STATUS_OK) {
        Output("Failed to get boot code information!\r\n");
        return status;
    }

    std::vector<DirImage> images;
    status = WalkImageDirectory(AdapterNvram(), CurrentAdapter().nvram_header, ScanWalk(typed != 0), &images);
    // What the entries read before a failure, a failing entry's version
    // bytes among them, stays in the inventory.
    TakeDirectoryContents(images, typed != 0, inventory);
    if (status != NVRAM_STATUS_OK) return NVRAM_STATUS_INVALID;
    if (typed) ScanUmpVersion(inventory);
    return NVRAM_STATUS_OK;
}

int DirNVRAMIsTyped() {
    const uint8_t* area = CurrentAdapter().nvram_header;
    if (LoadBE32(area + BS_MAGIC) != NVRAM_MAGIC) {
        Output("Invalid NVRAM content\r\n");
        return 0;
    }
    AdapterInventory& inventory = g_inventory[g_currentAdapter];
    inventory.installed[FIRMWARE_BOOT_CODE].major = area[MFG_BC_MAJOR];
    inventory.installed[FIRMWARE_BOOT_CODE].minor = area[MFG_BC_MINOR];
    inventory.flags |= INV_BOOTCODE;
    if (CurrentAdapter().boot_info_flags & BOOT_VERSION_IN_IMAGE) return 1;
    const FirmwareVersion& bc = inventory.installed[FIRMWARE_BOOT_CODE];
    return BootCodeUsesTypedDirectory(bc.major, bc.minor) ? 1 : 0;
}

int DirNVRAMGetBootStartandLen(uint32_t* start, uint32_t* length, uint32_t* has_extension) {
    const MIVO_PHY_NIC& nic = CurrentAdapter().phy_nic;
    auto trace_failure = [&nic](uint32_t status) {
        Trace("DirNVRAMGetBootStartandLen() MivoReadFirmware() failed %lu(%s)\r\n",
              static_cast<unsigned long>(status), FieldText(nic.if_name).c_str());
    };

    uint8_t header[BS_HEADER_SIZE];  // read from the device, not the cached copy
    uint32_t status = ReadNvram(0, header, sizeof header / 4);
    if (status != 0) {
        trace_failure(status);
        return NVRAM_STATUS_INVALID;
    }
    uint32_t boot_start = 0;
    if (!GetBootCodeOffset(header, &boot_start)) return NVRAM_STATUS_FLASH_QUERY;
    BootCodeRegion region;
    status = ReadBootCodeRegion(AdapterNvram(), boot_start, LoadBE32(header + BS_BC_LENGTH), &region);
    if (status != 0) {
        trace_failure(status);
        return NVRAM_STATUS_INVALID;
    }
    *start = region.start;
    *length = region.length;
    *has_extension = region.has_extension ? 1 : 0;
    return NVRAM_STATUS_OK;
}

int GetUmpVersion(int* major, int* minor, int* found) {
    const MIVO_PHY_NIC& nic = CurrentAdapter().phy_nic;
    char text[VERSION_TEXT_BUFFER] = {};
    try {
        // One zero-filled record per adapter, as the library may fill several.
        std::vector<MIVO_ASF_TABLE> tables(std::max<uint32_t>(g_adapterCount, 1));
        tables[0].version = MIVO_ASF_RECORD_VERSION;
        uint32_t status = MivoGetASFTable(nic.handle, tables.data());
        if (status != 0) {
            // Only the UMP version stays unknown; the library may fail this
            // call for every adapter without UMP firmware, so it is no
            // error of the scan or of the run.
            Trace("MivoGetASFTable() failed %lu\n", static_cast<unsigned long>(status));
            return 2;
        }
        static_assert(sizeof text > sizeof tables[0].firmware_ver_desc, "the text always ends");
        std::memcpy(text, tables[0].firmware_ver_desc, sizeof tables[0].firmware_ver_desc);
    } catch (const std::bad_alloc&) {
        return 2;
    }

    size_t text_length = std::strlen(text);
    VersionText version = ParseVersionText(reinterpret_cast<const uint8_t*>(text), 0, text_length);
    // A text without a '.' that has a character before it names no version;
    // a number that cannot be read counts as 0.
    if (text_length >= UMP_TEXT_MIN_LENGTH && version.has_dot) {
        *major = version.has_major ? static_cast<int>(version.major) : 0;
        *minor = version.has_minor ? static_cast<int>(version.minor) : 0;
        *found = 1;
        return 0;
    }
    // The position of the character in front of the '.'; -1 without one.
    Trace("pNic_asf->firmware_ver_desc failed .. length = %d , decimal location = %d\n",
          static_cast<int>(text_length), version.has_dot ? static_cast<int>(version.dot) - 1 : -1);
    return 2;
}
