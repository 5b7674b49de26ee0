/*
 * Learns the current adapter's NVRAM type, size and boot code location from the flash
 * configuration register and the bootstrap area, and caches the validated area in the adapter
 * record. GetNVRAMInfo enters diagnostic mode, reads and validates the bootstrap area, derives the
 * size through GetNvramGeometry and NvramSizeOf, and then looks for a boot version header. The
 * type predicates each read the register again; IsBufferedFlash and IsUnbufferedFlash build on
 * IsLegacySeeprom. The cached area is reused until a write marks the adapter dirty.
 */
#include "adapters/nvram_info.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/library_session.h"
#include "adapters/nvram_access.h"
#include "mivo/mivo.h"
#include "mivo/mivo_key.h"
#include "images/nvram_helpers.h"
#include "console/output.h"
#include "images/bootstrap.h"
#include "images/nvram_layout.h"
#include "images/nvram_source.h"
#include "images/read_back.h"
#include "run/state.h"

namespace {

// The size rule of a flash part from its configuration register; false
// when the register cannot be read (printed).
bool FlashGeometry(NvramGeometry* geometry) {
    uint32_t cfg = 0;
    if (!GetFlashCFG1(&cfg)) {
        Output("Failed to get reg 0x7014!\r\n");
        return false;
    }
    uint32_t vendor = cfg & CFG_VENDOR_MASK;
    bool family45 = IsFamily4or5();
    geometry->rule = NvramSizeRule::Fixed;
    // On families 4 and 5 with CFG_LARGE clear, the vendor value CFG_VENDOR_SIZE_IN_NVRAM_45
    // defers to the size stated in NVRAM and any other value means 64 KiB; with CFG_LARGE set only
    // CFG_VENDOR_SIZE_IN_NVRAM defers, and every other case, parts of other families included, is
    // 128 KiB. For example, cfg 0x01000003 on family 4 takes the size from NVRAM.
    if (family45 && !(cfg & CFG_LARGE)) {
        if (vendor == CFG_VENDOR_SIZE_IN_NVRAM_45)
            geometry->rule = NvramSizeRule::StatedInNvram;
        else
            geometry->fixed_size = FLASH_SIZE_SMALL;
    } else if (family45 && vendor == CFG_VENDOR_SIZE_IN_NVRAM) {
        geometry->rule = NvramSizeRule::StatedInNvram;
    } else {
        geometry->fixed_size = FLASH_SIZE_DEFAULT;
    }
    return true;
}

// Validates a freshly read bootstrap area; prints the cause of a failure.
bool BootstrapIsValid(const uint8_t* area) {
    switch (CheckBootstrapArea(area, BOOTSTRAP_SIZE)) {
        case BootstrapFault::None: return true;
        case BootstrapFault::BadMagic: Output("Bootstrap bad magic value!\r\n"); return false;
        case BootstrapFault::BadHeaderCrc: Output("Bootstrap bad checksum!\r\n"); return false;
        // A short area and a bad manufacturing checksum share one message.
        case BootstrapFault::BadMfgCrc:
        case BootstrapFault::TooShort: Output("Manufactory block bad checksum!\r\n"); return false;
    }
    // Reached only for a fault value outside the cases listed.
    return false;
}

// Sets BOOT_VERSION_IN_IMAGE when the boot code starts with a version header
// whose version text can be read. Failures here are traced only.
void DetectBootVersionHeader(AdapterRecord& adapter) {
    const uint8_t* area = adapter.nvram_header;
    uint32_t offset = 0;
    // The offset conversion needs the flash type; when that query fails, BOOT_VERSION_IN_IMAGE is
    // neither set nor cleared.
    if (!GetBootCodeOffset(area, &offset)) {
        Trace("Failed to get NVRM type.\r\n");
        return;
    }
    BootVersionHeader header;
    uint32_t status = ReadBootVersionHeader(AdapterNvram(), offset, LoadBE32(area + BS_BC_SRAM_START), &header);
    if (status != 0) {
        Trace("MivoReadFirmware() failed %lu\r\n", static_cast<unsigned long>(status));
        return;
    }
    if (header.text_read) adapter.boot_info_flags |= BOOT_VERSION_IN_IMAGE;
}

}  // namespace

// *offset is written only on success; the buffered answer decides how BootCodeLinearOffset reads
// the stored value.
int GetBootCodeOffset(const uint8_t* bootstrap, uint32_t* offset) {
    int buffered = 0;
    if (!IsBufferedFlash(&buffered)) return 0;
    *offset = BootCodeLinearOffset(LoadBE32(bootstrap + BS_BC_OFFSET), buffered != 0);
    return 1;
}

int GetFlashCFG1(uint32_t* value) {
    const MIVO_PHY_NIC& nic = CurrentAdapter().phy_nic;
    // Each predicate below calls this afresh, so one GetNvramGeometry reads the register several
    // times; a failure is traced with the interface name but not printed.
    uint32_t status = MivoReadNicMem(nic.handle, 0, FLASH_CFG1_REGISTER, value, MIVO_ACCESS_KEY);
    if (status != 0) {
        Trace("GetFlashCFG1() MivoReadNicMem() failed %lu(%s)\r\n", static_cast<unsigned long>(status),
              FieldText(nic.if_name).c_str());
        return 0;
    }
    return 1;
}

int IsLegacySeeprom(int* answer) {
    // Without an NVRAM interface the part counts as a legacy serial EEPROM, and no register is
    // read.
    if (!HasNVRAMInterface()) {
        *answer = 1;
        return 1;
    }
    uint32_t cfg = 0;
    if (!GetFlashCFG1(&cfg)) return 0;
    *answer = (cfg & CFG_LEGACY_SEEPROM) != 0;
    return 1;
}

int IsBufferedFlash(int* answer) {
    int legacy = 0;
    // A legacy part, and also a failed legacy query, gives "not buffered" with status 1; only the
    // register read below can return 0.
    if (!IsLegacySeeprom(&legacy) || legacy) {
        *answer = 0;
        return 1;
    }
    uint32_t cfg = 0;
    if (!GetFlashCFG1(&cfg)) return 0;
    bool flash_bits = (cfg & CFG_FLASH_BITS) == CFG_FLASH_BITS;
    *answer = IsFamily4or5() ? flash_bits && (cfg & CFG_LARGE) : flash_bits;
    return 1;
}

int IsUnbufferedFlash(int* answer) {
    if (!HasNVRAMInterface()) {
        *answer = 0;
        return 1;
    }
    uint32_t cfg = 0;
    if (!GetFlashCFG1(&cfg)) return 0;
    // Families 4 and 5 count both flash bits with CFG_LARGE clear, or the size-in-NVRAM vendor
    // value; other families need the flash bit set and vendor bit 1 clear.
    if (IsFamily4or5()) {
        int legacy = 0;
        if (!IsLegacySeeprom(&legacy) || legacy) {
            *answer = 0;
            return 1;
        }
        *answer = ((cfg & CFG_FLASH_BITS) == CFG_FLASH_BITS && !(cfg & CFG_LARGE)) ||
                  (cfg & CFG_VENDOR_MASK) == CFG_VENDOR_SIZE_IN_NVRAM;
    } else {
        *answer = (cfg & CFG_FLASH_BITS) == CFG_FLASH;
    }
    return 1;
}

int GetNvramGeometry(NvramGeometry* geometry) {
    AdapterRecord& adapter = CurrentAdapter();
    int buffered = 0;
    if (!IsBufferedFlash(&buffered)) {
        Output("Failed to get NVRAM type!\r\n");
        return 0;
    }
    // The record keeps the page addressing for later reads; page_addressed below carries the same
    // answer for this call.
    if (buffered) adapter.flash_page_addressing = 1;
    int unbuffered = 0;
    if (!IsUnbufferedFlash(&unbuffered)) {
        Output("Failed to get NVRAM type!\r\n");
        return 0;
    }
    *geometry = NvramGeometry{};
    geometry->page_addressed = buffered != 0;
    // Neither kind of flash: an EEPROM whose size is probed, so the register's vendor bits are not
    // consulted.
    if (!buffered && !unbuffered) {
        geometry->rule = NvramSizeRule::EepromProbe;
        return 1;
    }
    return FlashGeometry(geometry) ? 1 : 0;
}

uint32_t GetNVRAMSize() {
    NvramGeometry geometry;
    if (!GetNvramGeometry(&geometry)) return 0;
    uint32_t size = 0;
    // A failed read has been reported; it leaves no size.
    if (NvramSizeOf(AdapterNvram(), geometry, &size) != 0) return 0;
    return size;
}

int GetNVRAMInfo() {
    AdapterRecord& adapter = CurrentAdapter();
    // Any nonzero nvram_state with no write since then reuses the cached area without touching the
    // part.
    if (!adapter.nvram_dirty && adapter.nvram_state != 0) return 1;

    // Diagnostic mode is entered and left open, as the reads below and later callers need it.
    if (!EnterDiagnosticMode("\r\n")) return 0;

    uint8_t area[BOOTSTRAP_SIZE];
    static_assert(sizeof area == sizeof adapter.nvram_header, "the cache holds the bootstrap area");
    if (!ReadNvramOrReport(0, area, BOOTSTRAP_WORDS)) return 0;
    // Only a validated area replaces the cached copy.
    if (!BootstrapIsValid(area)) return 0;
    // The area is cached and marked valid before the size is learnt, so a size failure below still
    // leaves this area in the record.
    std::memcpy(adapter.nvram_header, area, sizeof area);
    adapter.nvram_state = NVRAM_STATE_VALID;

    uint32_t size = GetNVRAMSize();
    if (size == 0) {
        Output("Failed to get NVRAM size!\r\n");
        return 0;
    }
    adapter.nvram_size = size;
    DetectBootVersionHeader(adapter);
    return 1;
}

bool NvramContentDamaged(std::string* reason) {
    uint8_t area[BOOTSTRAP_SIZE];
    const NvramSource device = AdapterNvram();
    // An unreadable part counts as not damaged: the library, not the content, failed.
    if (NvramSourceRead(device, 0, area, BOOTSTRAP_WORDS) != 0) return false;
    const BootstrapFault fault = CheckBootstrapArea(area, BOOTSTRAP_SIZE);
    if (fault != BootstrapFault::None) {
        *reason = std::string("the bootstrap area is not valid (") + BootstrapFaultName(fault) + ")";
        return true;
    }
    // A valid bootstrap area: the rest of the content is judged whole, as a
    // write onto this part would be.
    NvramGeometry geometry;
    uint32_t size = 0;
    std::vector<uint8_t> nvram;
    // Any failure to learn the size or read the whole part also gives false; the size read is
    // rounded down to a multiple of NVRAM_WORD_SIZE.
    if (!GetNvramGeometry(&geometry) || NvramSizeOf(device, geometry, &size) != 0 || size < BOOTSTRAP_SIZE ||
        NvramSourceReadWhole(device, size & ~(NVRAM_WORD_SIZE - 1), &nvram) != 0)
        return false;
    ReadBackVerdict verdict;
    if (CheckNvramReadsBack(nvram.data(), static_cast<uint32_t>(nvram.size()), geometry, nullptr, &verdict))
        return false;
    *reason = verdict.problems.front();
    return true;
}

int LearnRestoreTarget(RestoreTarget* target) {
    AdapterRecord& adapter = CurrentAdapter();
    *target = RestoreTarget{};
    // Diagnostic mode is left right after the register queries, whether or not they succeeded.
    if (!EnterDiagnosticMode()) return 0;
    const int learnt = GetNvramGeometry(&target->geometry);
    LeaveDiagnosticMode();
    if (!learnt) return 0;
    // The cached size counts only while the cache is valid and unwritten; otherwise a fixed-size
    // part gives its size in whole words, and for probed or stated sizes target->size stays 0.
    if (adapter.nvram_state == NVRAM_STATE_VALID && !adapter.nvram_dirty)
        target->size = adapter.nvram_size;
    else if (target->geometry.rule == NvramSizeRule::Fixed)
        target->size = target->geometry.fixed_size & ~(NVRAM_WORD_SIZE - 1);
    return 1;
}

NvramSizeFinding LearnAdapterNvramSize(bool damaged_ok, uint32_t* size) {
    AdapterRecord& adapter = CurrentAdapter();
    NvramSizeFinding finding = NvramSizeFinding::Valid;
    uint32_t found = 0;
    // GetNVRAMInfo fails for an invalid area and for an unreadable one alike; with damaged_ok both
    // fall back to the size the part reports, and a failure there gives 0, which ends below as
    // Unknown.
    if (GetNVRAMInfo()) {
        found = adapter.nvram_size;
    } else if (damaged_ok) {
        found = GetNVRAMSize();
        finding = NvramSizeFinding::PartReported;
    } else {
        return NvramSizeFinding::NotValid;
    }
    // Sizes come from the part; a smaller one than the bootstrap area would
    // have the area read and written past the NVRAM's end.
    found &= ~(NVRAM_WORD_SIZE - 1);
    if (found < BOOTSTRAP_SIZE) return NvramSizeFinding::Unknown;
    // The record's size is replaced only by a size that passed the check above.
    adapter.nvram_size = found;
    *size = found;
    return finding;
}
