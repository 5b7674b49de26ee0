#include "adapters/firmware_scan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "adapters/library_session.h"
#include "adapters/mivo.h"
#include "adapters/nvram_helpers.h"
#include "adapters/nvram_info.h"
#include "console/output.h"
#include "images/nvram_layout.h"
#include "images/version_text.h"

namespace {

// The version pointer is followed within the low 16 bits of the address only.
constexpr uint32_t ROM_VERSION_WINDOW_MASK = 0xFFFC;
constexpr uint32_t VERSION_TEXT_BUFFER = 40;

bool WordIs(const uint8_t* word, const char* text) { return std::memcmp(word, text, 4) == 0; }

// Reads the three version bytes of an option-ROM image at `image` into the
// PXE fields. Returns false when a read failed.
bool ReadRomVersion(uint64_t image, AdapterInventory& inventory) {
    uint8_t word[4];
    if (!ReadNvramOrReport(image + ROM_VERSION_POINTER, word, 1)) return false;
    uint32_t address = static_cast<uint32_t>(image) + ROM_VERSION_BASE + LoadLE16(word);
    uint8_t window[8];
    if (!ReadNvramOrReport(address & ROM_VERSION_WINDOW_MASK, window, 2)) return false;
    const uint8_t* version = window + (address & 3);
    inventory.pxe_build = version[ROM_VERSION_BUILD];
    inventory.pxe_minor = version[ROM_VERSION_MINOR];
    inventory.pxe_major = version[ROM_VERSION_MAJOR];
    return true;
}

void CopyPxeVersionToClp(AdapterInventory& inventory, uint32_t bit) {
    inventory.flags |= bit;
    inventory.clp_major = inventory.pxe_major;
    inventory.clp_minor = inventory.pxe_minor;
    inventory.clp_build = inventory.pxe_build;
}

// Type 0 image: PXE boot agent, iSCSI boot or CLP, told apart by their tags.
bool ScanRomImage(uint64_t image, AdapterInventory& inventory) {
    if (!ReadRomVersion(image, inventory)) return false;
    uint8_t tag[4];
    if (!ReadNvramOrReport(image + ROM_TAG_UNDI, tag, 1, "Failed to read NVRAM2!\r\n")) return false;
    if (WordIs(tag, ROM_UNDI_TAG)) inventory.flags |= INV_PXE;

    uint8_t kind = tag[ROM_TAG_KIND - ROM_TAG_UNDI];
    if (kind != 'I' && kind != 'C') return true;
    uint8_t word2[4];
    if (!ReadNvramOrReport(image + ROM_TAG_WORD2, word2, 1)) return false;
    if (!WordIs(word2, kind == 'I' ? ISCSI_TAG_WORD2 : CLP_TAG_WORD2)) return true;
    uint8_t word3[4];
    if (!ReadNvramOrReport(image + ROM_TAG_WORD3, word3, 1)) return false;
    if (kind == 'I') {
        if (word3[1] == ' ' && word3[2] == ' ' && word3[3] == 0) CopyPxeVersionToClp(inventory, INV_ISCSI);
    } else if (std::memcmp(word3, CLP_TAG_WORD3, 3) == 0) {
        CopyPxeVersionToClp(inventory, INV_CLP);
    }
    return true;
}

// Type 3 image: management firmware with its "ASFIPMI" version text. The
// number pair carries over from one entry to the next.
bool ScanManagementImage(uint64_t image, AdapterInventory& inventory, uint32_t& major, uint32_t& minor) {
    uint8_t head[12];
    if (!ReadNvramOrReport(image, head, 3)) return false;
    if (std::memcmp(head, MGMT_IMAGE_HEADER, sizeof MGMT_IMAGE_HEADER) != 0 || LoadBE32(head + 4) != 0)
        return true;
    uint64_t text_offset = image + (LoadBE32(head + MGMT_VERSION_POINTER) & 0xFFFF);
    if ((text_offset & UINT32_MAX) == 0) return true;
    uint8_t text[VERSION_TEXT_LEN];
    if (!ReadNvramOrReport(text_offset, text, VERSION_TEXT_LEN / 4)) return false;
    // A text without a readable version names no version.
    if (ParseVersionText(text, sizeof text, &major, &minor) == 0) return true;
    if (std::memcmp(text, IPMI_NAME_PREFIX, IPMI_NAME_PREFIX_LEN) == 0) {
        inventory.flags |= INV_IPMI;
        inventory.ipmi_major = major;
        inventory.ipmi_minor = minor;
    }
    return true;
}

// Old directory format: any entry whose image starts with the option-ROM
// signature is a PXE image.
bool ScanOldFormatImage(uint64_t image, AdapterInventory& inventory) {
    uint8_t word[4];
    if (!ReadNvramOrReport(image, word, 1)) return false;
    if (word[0] != ROM_SIGNATURE_0 || word[1] != ROM_SIGNATURE_1) return true;
    if (!ReadRomVersion(image, inventory)) return false;
    inventory.flags |= INV_PXE;
    return true;
}

void ScanUmpVersion(AdapterInventory& inventory) {
    int major = 0, minor = 0, found = 0;
    if (IsUmpCapable() && GetUmpVersion(&major, &minor, &found) == 0 && found) {
        inventory.ump_major = static_cast<uint32_t>(major);
        inventory.ump_minor = static_cast<uint32_t>(minor);
        inventory.flags |= INV_UMP;
    } else {
        inventory.ump_major = 0;
        inventory.ump_minor = 0;
    }
}

int DecimalValue(const char* text, size_t max_digits) {
    int value = 0;
    for (size_t i = 0; i < max_digits && text[i] >= '0' && text[i] <= '9'; i++) value = value * 10 + (text[i] - '0');
    return value;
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

    uint32_t ipmi_major = 0, ipmi_minor = 0;
    const uint8_t* area = CurrentAdapter().nvram_header;
    for (uint32_t i = 0; i < DIR_ENTRIES; i++) {
        uint32_t code_len = DirCodeLen(area, i);
        uint64_t image = DirCodeStart(area, i);
        if (CodeLenWords(code_len) == 0) continue;
        bool ok = true;
        if (!typed) {
            ok = ScanOldFormatImage(image, inventory);
        } else if (CodeLenType(code_len) == IMAGE_TYPE_PXE) {
            ok = ScanRomImage(image, inventory);
        } else if (CodeLenType(code_len) == IMAGE_TYPE_FW_CPUB) {
            ok = ScanManagementImage(image, inventory, ipmi_major, ipmi_minor);
        }
        if (!ok) return NVRAM_STATUS_INVALID;
    }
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
    inventory.bc_major = area[MFG_BC_MAJOR];
    inventory.bc_minor = area[MFG_BC_MINOR];
    inventory.flags |= INV_BOOTCODE;
    if (CurrentAdapter().boot_info_flags & BOOT_VERSION_IN_IMAGE) return 1;
    return BootCodeUsesTypedDirectory(inventory.bc_major, inventory.bc_minor) ? 1 : 0;
}

int DirNVRAMGetBootStartandLen(uint32_t* start, uint32_t* length, uint32_t* has_extension) {
    const MIVO_PHY_NIC& nic = CurrentAdapter().phy_nic;
    auto trace_failure = [&nic](uint32_t status) {
        Trace("DirNVRAMGetBootStartandLen() MivoReadFirmware() failed %lu(%s)\r\n",
              static_cast<unsigned long>(status), FieldText(nic.if_name).c_str());
    };

    uint8_t header[20];
    uint32_t status = ReadNvram(0, header, 5);
    if (status != 0) {
        trace_failure(status);
        return NVRAM_STATUS_INVALID;
    }
    uint32_t boot_start = LoadBE32(header + BS_BC_OFFSET);
    int buffered = 0;
    if (!IsBufferedFlash(&buffered)) return NVRAM_STATUS_FLASH_QUERY;
    if (buffered) boot_start = FlashPhysicalToLogicalAddress(boot_start);
    uint32_t boot_length = LoadBE32(header + BS_BC_LENGTH) * 4;

    uint8_t extension[BC_EXTENSION_HEADER_LEN];
    status = ReadNvram(static_cast<uint64_t>(boot_start) + boot_length, extension, 2);
    if (status != 0) {
        trace_failure(status);
        return NVRAM_STATUS_INVALID;
    }
    *has_extension = 0;
    if (LoadBE32(extension) == NVRAM_MAGIC) {
        boot_length += LoadBE32(extension + 4) + BC_EXTENSION_HEADER_LEN;
        *has_extension = 1;
    }
    *start = boot_start;
    *length = boot_length;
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
            Trace("MivoGetASFTable() failed %lu\n", static_cast<unsigned long>(status));
            return 2;
        }
        static_assert(sizeof text > sizeof tables[0].firmware_ver_desc, "the text always ends");
        std::memcpy(text, tables[0].firmware_ver_desc, sizeof tables[0].firmware_ver_desc);
    } catch (const std::bad_alloc&) {
        return 2;
    }

    int text_length = static_cast<int>(std::strlen(text));
    const char* dot = std::strchr(text, '.');
    // A text without a '.' that has a character before it names no version.
    if (text_length > 4 && dot != nullptr && dot != text) {
        *major = DecimalValue(dot - 1, 1);
        *minor = DecimalValue(dot + 1, 2);
        *found = 1;
        return 0;
    }
    Trace("pNic_asf->firmware_ver_desc failed .. length = %d , decimal location = %d\n", text_length,
          dot ? static_cast<int>(dot - text) - 1 : -1);
    return 2;
}
