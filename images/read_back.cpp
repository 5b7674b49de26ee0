/*
 * Judges whether a complete NVRAM image in memory would read back through the installed-firmware
 * scan, and collects one message per problem in a ReadBackVerdict. CheckNvramReadsBack stops early
 * on a bad size or bootstrap area. It then wraps the bytes in a strict memory source, so a read
 * fails where it would on the part. After that it checks the size rule (NvramSizeOf), the identity
 * to keep, the boot code and the directory, and each of these adds to the same verdict.
 * CheckFileReadsBack and CheckBackupWritable choose the geometry and size before calling it.
 */
#include "images/read_back.h"

#include <array>
#include <cstdio>

#include "images/image_directory.h"
#include "images/nvram_layout.h"

namespace {

constexpr uint32_t WORD = NVRAM_WORD_SIZE;
constexpr uint32_t KIB = 1024;

// EEPROM sizes probed: a small part aliases its address space, so the magic
// shows again at the first offset equal to its size.
constexpr std::array<uint32_t, 5> EEPROM_PROBE_OFFSETS = {2048, 4096, 8192, 16384, 32768};

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(value));
    return text;
}

// The word at `offset` as the part shows it: a memory source repeats its
// content past its end.
uint32_t ReadProbeWord(const NvramSource& source, uint32_t offset, uint8_t (&word)[WORD]) {
    // Example: an 8192-byte memory source probed at 8192 reads offset 0, so the magic at the start
    // shows again; a size of 2050 wraps modulo 2048, a whole number of words. Device sources and
    // sources under 4 bytes are not wrapped. Any failed read returns NVRAM_SOURCE_OUT_OF_BOUNDS,
    // not the device's own status.
    if (source.IsMemory() && source.size >= WORD && offset >= source.size) offset %= source.size & ~(WORD - 1);
    NvramSource plain = source;
    plain.strict = false;  // the alias above keeps the probe inside the content
    return NvramSourceReadOrReport(plain, offset, word, 1) ? 0 : NVRAM_SOURCE_OUT_OF_BOUNDS;
}

void Add(ReadBackVerdict* verdict, const std::string& problem) { verdict->problems.push_back(problem); }

bool Aligned(uint64_t offset) { return offset % WORD == 0; }

// The boot code as the scan finds it: offset, version header, region.
// Returns the directory format the scan will decide on.
bool CheckBootCode(const NvramSource& source, const uint8_t* data, uint32_t size, const NvramGeometry& geometry,
                   ReadBackVerdict* verdict) {
    // Returns whether the directory is typed, decided by the boot code version bytes or by the
    // version header's text having been read. Example: offset 0x200 with 0x100 words gives end
    // 0x600, so the NVRAM needs at least 0x608 bytes to pass the extension check. The first two
    // faults return at once because the later reads start at `start`; later faults are added and
    // checking goes on.
    const uint32_t start = BootCodeLinearOffset(LoadBE32(data + BS_BC_OFFSET), geometry.page_addressed);
    const uint32_t words = LoadBE32(data + BS_BC_LENGTH);
    const uint64_t end = uint64_t{start} + uint64_t{words} * WORD;
    bool typed = BootCodeUsesTypedDirectory(data[MFG_BC_MAJOR], data[MFG_BC_MINOR]);
    if (!Aligned(start)) {
        Add(verdict, "the boot code offset " + Hex(start) + " is not a multiple of 4");
        return typed;
    }
    // The scan reads the two words behind the boot code for an extension.
    if (end + BC_EXTENSION_HEADER_LEN > size) {
        Add(verdict, "the boot code at " + Hex(start) + " of " + std::to_string(end - start) +
                         " bytes runs past the NVRAM's " + std::to_string(size) + " bytes (with the 8 bytes read behind it)");
        return typed;
    }
    BootVersionHeader header;
    // Reported only when the read failed and the header was found present; a failure with no
    // header adds nothing.
    if (ReadBootVersionHeader(source, start, LoadBE32(data + BS_BC_SRAM_START), &header) != 0 && header.present)
        Add(verdict, "the boot code's version text at " + Hex(header.text_offset) +
                         " lies outside the NVRAM or off a word boundary");
    typed = typed || header.text_read;
    BootCodeRegion region;
    if (ReadBootCodeRegion(source, start, words, &region) == 0 && uint64_t{region.start} + region.length > size)
        Add(verdict, "the boot code region with its extension, " + std::to_string(region.length) + " bytes at " +
                         Hex(region.start) + ", runs past the NVRAM");
    return typed;
}

void CheckDirectory(const NvramSource& source, const uint8_t* data, uint32_t size, bool typed,
                    ReadBackVerdict* verdict) {
    std::vector<DirImage> images;
    // The walker's results are matched to entries by index. A read_failed entry is reported only
    // if its start and length passed the two checks before it, so each entry yields at most one
    // message.
    WalkImageDirectory(source, data, ScanWalk(typed), &images);
    for (uint32_t i = 0; i < DIR_ENTRIES; i++) {
        const DirImage entry = DecodeDirEntry(data, i, ScanWalk(typed));
        if (!entry.InUse()) continue;
        const std::string name = "directory entry " + std::to_string(i);
        if (!Aligned(entry.code_start)) {
            Add(verdict, name + " starts at " + Hex(entry.code_start) + ", not a multiple of 4");
        } else if (uint64_t{entry.code_start} + entry.length > size) {
            Add(verdict, name + ", " + std::to_string(entry.length) + " bytes at " + Hex(entry.code_start) +
                             ", runs past the NVRAM's " + std::to_string(size) + " bytes");
        } else if (i < images.size() && images[i].read_failed) {
            // The image is inside, but a pointer in it leads the reader out.
            Add(verdict, name + (entry.kind == DirImageKind::Management
                                     ? ": the version text pointer leads outside the NVRAM or off a word boundary"
                                     : ": the image's version record lies outside the NVRAM"));
        }
    }
}

}  // namespace

uint32_t NvramSizeOf(const NvramSource& source, const NvramGeometry& geometry, uint32_t* size) {
    uint8_t word[WORD];
    switch (geometry.rule) {
        case NvramSizeRule::Fixed:
            *size = geometry.fixed_size;
            return 0;
        case NvramSizeRule::StatedInNvram: {
            NvramSource plain = source;
            plain.strict = false;
            // Strictness is dropped for this one word, so a memory source reads zeros here instead
            // of failing. Example: a stored value of 256 gives 262144 bytes.
            if (!NvramSourceReadOrReport(plain, MFG_NVRAM_SIZE_WORD, word, 1)) return NVRAM_SOURCE_OUT_OF_BOUNDS;
            *size = LoadLE16(word + (MFG_NVRAM_SIZE_KB - MFG_NVRAM_SIZE_WORD)) * KIB;
            return 0;
        }
        case NvramSizeRule::EepromProbe:
            // Offsets are tried in ascending order and the first whose word equals NVRAM_MAGIC
            // wins, so an 8192-byte image that holds the magic at 2048 reads as 2048. If none
            // matches, EEPROM_SIZE_MAX is taken.
            for (uint32_t offset : EEPROM_PROBE_OFFSETS) {
                uint32_t status = ReadProbeWord(source, offset, word);
                if (status != 0) return status;
                if (LoadBE32(word) == NVRAM_MAGIC) {
                    *size = offset;
                    return 0;
                }
            }
            *size = EEPROM_SIZE_MAX;
            return 0;
    }
    return NVRAM_SOURCE_OUT_OF_BOUNDS;
}

bool CheckNvramReadsBack(const uint8_t* data, uint32_t size, const NvramGeometry& geometry,
                         const NvramIdentity* keep, ReadBackVerdict* verdict) {
    verdict->problems.clear();
    // Size and bootstrap faults end the check at once, because the later steps read fields at
    // fixed offsets of the bootstrap area.
    if (size < BOOTSTRAP_SIZE || !Aligned(size)) {
        Add(verdict, "the NVRAM of " + std::to_string(size) + " bytes is no whole number of words from 512 on");
        return false;
    }
    const BootstrapFault fault = CheckBootstrapArea(data, size);
    if (fault != BootstrapFault::None) {
        Add(verdict, std::string("the bootstrap area is not valid (") + BootstrapFaultName(fault) + ")");
        return false;
    }
    const NvramSource source = StrictMemoryNvram(data, size);
    uint32_t found = 0;
    // If the size cannot be found, `found` stays 0 and the message shows 0 bytes.
    if (NvramSizeOf(source, geometry, &found) != 0 || found != size)
        Add(verdict, "the NVRAM's size would read as " + std::to_string(found) + " bytes, not the part's " +
                         std::to_string(size));
    if (keep != nullptr) {
        BootstrapInfo info;
        ParseBootstrapArea(data, size, &info);
        if (keep->keep_mac && std::string(info.mac_text) != keep->info.mac_text)
            Add(verdict, std::string("the MAC address would change from ") + keep->info.mac_text + " to " +
                             info.mac_text);
        if (keep->keep_pci &&
            (info.vendor_id != keep->info.vendor_id || info.device_id != keep->info.device_id ||
             info.subsys_vendor_id != keep->info.subsys_vendor_id ||
             info.subsys_device_id != keep->info.subsys_device_id))
            Add(verdict, "the PCI identity would change");
    }
    // The boot code check decides the directory format that CheckDirectory then walks with, so
    // these two must run in this order.
    const bool typed = CheckBootCode(source, data, size, geometry, verdict);
    CheckDirectory(source, data, size, typed, verdict);
    return verdict->ReadsBack();
}

bool CheckFileReadsBack(const uint8_t* data, uint32_t size, ReadBackVerdict* verdict) {
    NvramGeometry stated;
    stated.rule = NvramSizeRule::StatedInNvram;
    // The EEPROM probe adds to the same verdict, and it runs only when the stated-size check
    // passed and the image fits an EEPROM.
    if (!CheckNvramReadsBack(data, size, stated, nullptr, verdict) || size > EEPROM_SIZE_MAX) return verdict->ReadsBack();
    // An image no larger than an EEPROM may go to one, whose size is probed.
    NvramGeometry eeprom;
    eeprom.rule = NvramSizeRule::EepromProbe;
    const NvramSource source = StrictMemoryNvram(data, size);
    uint32_t found = 0;
    if (NvramSizeOf(source, eeprom, &found) != 0 || found != size)
        Add(verdict, "on an EEPROM the NVRAM's size would read as " + std::to_string(found) + " bytes, not the file's " +
                         std::to_string(size) + " (the bootstrap magic at a size probe offset)");
    return verdict->ReadsBack();
}

bool CheckBackupWritable(const uint8_t* data, uint32_t size, const NvramGeometry& geometry, uint32_t part_size,
                         ReadBackVerdict* verdict) {
    verdict->problems.clear();
    // A part_size of 0 skips this comparison and leaves the size to the geometry's rule inside
    // CheckNvramReadsBack.
    if (part_size != 0 && size != part_size) {
        Add(verdict, "it holds " + std::to_string(size) + " bytes, the adapter's NVRAM " + std::to_string(part_size));
        return false;
    }
    return CheckNvramReadsBack(data, size, geometry, nullptr, verdict);
}
