// Device information, the PXE version word, configuration bits and switching
// adapters.
#include <algorithm>
#include <cstring>
#include <vector>

#include "adapters/chip_family.h"
#include "adapters/firmware_scan.h"
#include "adapters/library_session.h"
#include "images/nvram_helpers.h"
#include "adapters/nvram_info.h"
#include "console/output.h"
#include "images/image_directory.h"
#include "images/nvram_layout.h"
#include "nvramlib/directory.h"
#include "nvramlib/image_program.h"
#include "nvramlib/nvram_device.h"
#include "run/state.h"

namespace {

constexpr uint8_t EFI_IMAGE_MARK[4] = {0xF1, 0x0E, 0x00, 0x00};
// EFI-style boot images: two 16-bit offsets that lead to the version.
constexpr uint32_t EFI_FIRST_OFFSET = 24;
constexpr uint32_t EFI_SECOND_OFFSET = 38;
constexpr uint32_t EFI_VERSION_SKIP = 4;
constexpr uint32_t KIB = 1024;
constexpr uint32_t MIB = 1024 * 1024;
constexpr uint64_t MBIT_THRESHOLD = 0xFFFFF;

const char NVRAM_INFO_FAILURE[] =
    "Failed to get NVRAM information!\r\nPlease make sure no other applications are excersizing the same NIC.\r\n";

unsigned long UL(uint64_t value) { return static_cast<unsigned long>(value); }

// Reads `length` (at most 8) bytes at any byte offset through the words that
// cover them. A failure is traced and reported.
bool ReadBytesAt(uint64_t offset, uint8_t* out, uint32_t length) {
    uint8_t words[16];
    const uint64_t aligned = offset & ~uint64_t{3};
    const uint32_t skip = static_cast<uint32_t>(offset - aligned);
    if (!ReadNvramOrReport(aligned, words, (skip + length + 3) / 4)) return false;
    std::memcpy(out, words + skip, length);
    return true;
}

// The EFI-style image keeps its version behind two 16-bit offsets.
bool ReadEfiVersionWord(uint64_t image, uint8_t* result) {
    uint8_t first[2], second[2];
    if (!ReadBytesAt(image + EFI_FIRST_OFFSET, first, 2) || !ReadBytesAt(image + EFI_SECOND_OFFSET, second, 2))
        return false;
    const uint64_t base = image + LoadLE16(first) + LoadLE16(second);
    return ReadBytesAt(base + EFI_VERSION_SKIP, result, 4);
}

const char* FlashPartName(uint32_t cfg) {
    const bool st = cfg & CFG_VENDOR_ST, large = cfg & CFG_LARGE, bit1 = cfg & CFG_VENDOR_BIT1;
    if (IsFamily4or5()) {
        if (st) return large ? "ST M45PEx0" : bit1 ? "SA25F0x0" : "M25Pxx";
        if (bit1) return large ? "ATMEL (with buffer)" : "ATMEL (no buffer)";
        return "SST (no buffer)";
    }
    if (st) return "ST";
    return bit1 ? "ATMEL (with buffer)" : "SST (no buffer)";
}

}  // namespace

uint32_t ShowFlashDevice() {
    uint32_t cfg = 0;
    if (!GetFlashCFG1(&cfg)) return NVLIB_FLASH_QUERY;
    const char* mode = cfg & CFG_BITBANG ? "bitbang" : cfg & CFG_PASSTHRU ? "passthru" : "Auto";
    Output("Current mode: New NVRAM Access, %s\r\n", mode);
    const uint32_t size = CurrentAdapter().nvram_size;
    if (!(cfg & CFG_FLASH)) {
        Output("device: %s", "EEPROM");
        Output(" - %u Kbytes\r\n", size / KIB);
        return NVLIB_OK;
    }
    Output("device: %s", "Flash");
    Output(" - ");
    Output("%s", FlashPartName(cfg));
    if (!IsFamily4or5()) {
        Output(" - %s", "1Mbit");
    } else if (cfg & CFG_VENDOR_ST) {
        const uint64_t bits = uint64_t{size} * 8;
        if (bits > MBIT_THRESHOLD)
            Output(" - %d%s", static_cast<int>(bits / MIB), "Mbit");
        else
            Output(" - %d%s", static_cast<int>(bits / KIB), "Kbit");
    } else {
        Output(" - %s", cfg & CFG_LARGE ? "1Mbit" : "512Kbit");
    }
    Output("\r\n");
    return NVLIB_OK;
}

uint32_t ShowNvramMode() {
    if (IsNewAccessFamily()) {
        int legacy = 0;
        if (!IsLegacySeeprom(&legacy)) return NVLIB_FLASH_QUERY;
        if (!legacy) {
            ShowFlashDevice();
            return NVLIB_OK;
        }
    }
    Output("Current Mode: Legacy SEEPROM - %u Kbytes\r\n", CurrentAdapter().nvram_size / KIB);
    return NVLIB_OK;
}

uint32_t GetPxeVersionWord(uint32_t* word) {
    if (!GetNVRAMInfo()) {
        Output("%s", NVRAM_INFO_FAILURE);
        return 0;
    }
    // The format decision records the boot code version in the inventory,
    // which a program without the inventory step has not sized yet.
    if (g_inventory.size() < g_adapters.size()) g_inventory.resize(g_adapters.size(), AdapterInventory{});
    const bool typed = DirNVRAMIsTyped() != 0;
    const uint8_t* area = CurrentAdapter().nvram_header;
    uint8_t result[4];
    // Not the directory walk (images/image_directory.h): this word is the
    // raw four bytes the version pointer leads to (the walker's own
    // ReadRomVersionWord) or that lie behind an EFI-style image's two
    // offsets, and the first matching entry decides, where the walk parses
    // version text and lets the last entry win.
    for (uint32_t i = 0; i < DIR_ENTRIES; i++) {
        const uint32_t code_len = DirCodeLen(area, i);
        const uint64_t image = DirCodeStart(area, i);
        if (CodeLenWords(code_len) == 0) continue;
        if (typed) {
            // The first type 0 image decides.
            if (CodeLenType(code_len) != IMAGE_TYPE_PXE) continue;
            uint8_t mark[4];
            if (!ReadBytesAt(image + ROM_EFI_MARK, mark, 4)) return NVLIB_READ_FAILED;
            bool efi = std::memcmp(mark, EFI_IMAGE_MARK, sizeof mark) == 0;
            if (!(efi ? ReadEfiVersionWord(image, result) : ReadRomVersionWord(AdapterNvram(), image, result)))
                return NVLIB_READ_FAILED;
            *word = LoadLE32(result);
            return 1;
        }
        // Old format: the first image with the option-ROM signature; an
        // entry that cannot be read is passed over.
        uint8_t signature[2];
        if (!ReadBytesAt(image, signature, 2)) continue;
        if (signature[0] != ROM_SIGNATURE_0 || signature[1] != ROM_SIGNATURE_1) continue;
        if (!ReadRomVersionWord(AdapterNvram(), image, result)) continue;
        *word = LoadLE32(result);
        return 1;
    }
    return 0;
}

uint32_t SetNvramConfigBits(uint32_t value, uint32_t mask) {
    AdapterRecord& adapter = CurrentAdapter();
    if (adapter.phy_nic.driver_loaded == 0) {
        Output("Driver is not loaded!\r\n");
        return NVLIB_DRIVER_NOT_LOADED;
    }
    if (!GetNVRAMInfo()) {
        Output("%s", NVRAM_INFO_FAILURE);
        return NVLIB_READ_FAILED;
    }
    if (mask == 0) return NVLIB_OK;
    const uint32_t field = UsesSecondConfigWord() ? MFG_CONFIG2 : MFG_CONFIG1;
    const uint32_t old_word = LoadBE32(adapter.nvram_header + field);
    const uint32_t new_word = (old_word & ~mask) | ((value << __builtin_ctz(mask)) & mask);
    if (new_word == old_word) return NVLIB_OK;

    // The whole NVRAM this leaves must read back; the cached area changes
    // only once it is known to.
    std::vector<uint8_t> current;
    if (!ReadAdapterNvram(&current)) {
        Output("Failed to read NVRAM!\r\n");
        return NVLIB_READ_FAILED;
    }
    std::vector<uint8_t> target = current;
    std::copy(adapter.nvram_header, adapter.nvram_header + BOOTSTRAP_SIZE, target.begin());
    StoreBE32(target.data() + field, new_word);
    StoreLE32(target.data() + MFG_CRC, NvramCrc32(target.data() + MFG_OFFSET, MFG_CRC_LEN));
    const uint32_t verdict = RefuseUnlessReadsBack(current, target);
    if (verdict != NVLIB_OK) return verdict;
    std::copy(target.begin(), target.begin() + BOOTSTRAP_SIZE, adapter.nvram_header);
    Output("Updating NVRAM ... \r\n");
    uint32_t status = WriteNvram(0, adapter.nvram_header, BOOTSTRAP_WORDS);
    if (status != 0) {
        Trace("MivoWriteFirmware() failed %u, offset %u, len %u\r\n", status, 0u, BOOTSTRAP_SIZE);
        ReportWriteFailure();
        return NVLIB_WRITE_FAILED;
    }
    return NVLIB_OK;
}

uint32_t SwitchAdapter(uint32_t index) {
    if (index >= g_adapterCount || index >= g_adapters.size()) {
        Trace("SwitchAdapter() no adapter %lu\r\n", UL(index));
        return NVLIB_DIAG_FAILED;
    }
    // A failure to leave is traced and the adapter keeps diag_open.
    if (g_currentAdapter < g_adapters.size()) LeaveDiagnosticMode("\r\n");
    g_currentAdapter = index;
    return EnterDiagnosticMode("\r\n") ? NVLIB_OK : NVLIB_DIAG_FAILED;
}

int UsesSecondConfigWord() {
    if (!IsFamily2() && !IsUmpCapable()) return 0;
    return static_cast<int>(CurrentAdapter().nic_info.feature_bits & FEATURE_SECOND_CONFIG_WORD);
}

bool IsListedDevice() {
    const uint32_t device = CurrentAdapter().phy_nic.device_id;
    return device == LISTED_DEVICE_ID_A || device == LISTED_DEVICE_ID_B;
}
