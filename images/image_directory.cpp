/*
 * Walks the image directory of a bootstrap area and decodes each entry's image through an
 * NvramSource, so a device and a file buffer share the code. DecodeDirEntry classifies an entry
 * from its three words alone. WalkImageDirectory then reads option-ROM images for their version
 * record and, when asked, their tags, and reads management images for their version text. A
 * DirectoryWalk carries the choices that differ between callers: ScanWalk keeps the struct's
 * defaults, and FileWalk sets five of them for file images.
 */
#include "images/image_directory.h"

#include <cstring>


namespace {

constexpr uint32_t WORD = NVRAM_WORD_SIZE;

// Passed as the failure text of the tag reads.
const char* const kNvram2Failure = "Failed to read NVRAM2!\r\n";

bool WordIs(const uint8_t* word, const char* text) { return std::memcmp(word, text, WORD) == 0; }

// The three version bytes of the record that `pointer` leads to.
bool ReadRomVersion(const NvramSource& source, uint64_t image, const DirectoryWalk& walk, RomImage* rom) {
    uint8_t window[2 * WORD];
    const uint8_t* version = window;
    // The record is found one of two ways: through ReadRomVersionWord's two-word window, or by
    // reading the pointer and then one word at the record itself.
    if (walk.rom_record_in_16_bits) {
        if (!ReadRomVersionWord(source, image, window)) return false;
    } else {
        uint8_t word[WORD];
        if (!NvramSourceReadOrReport(source, image + ROM_VERSION_POINTER, word, 1)) return false;
        const uint16_t pointer = LoadLE16(word);
        uint64_t record = image + ROM_VERSION_BASE + pointer;
        // A record beyond the data ends the parse successfully, with has_version left false.
        if (walk.skip_outside_data && !source.Holds(record, 1)) return true;
        if (!NvramSourceReadOrReport(source, record, window, 1)) return false;
    }
    rom->build = version[ROM_VERSION_BUILD];
    rom->minor = version[ROM_VERSION_MINOR];
    rom->major = version[ROM_VERSION_MAJOR];
    rom->has_version = true;
    return true;
}

// The tags at image bytes 32..43. A PXE boot agent has 'I' at byte 35, the
// last letter of "UNDI", and goes through the iSCSI test without matching it.
bool ReadRomTags(const NvramSource& source, uint64_t image, RomImage* rom) {
    uint8_t tag[WORD];
    if (!NvramSourceReadOrReport(source, image + ROM_TAG_UNDI, tag, 1, kNvram2Failure)) return false;
    bool undi = WordIs(tag, ROM_UNDI_TAG);
    rom->tag = undi ? RomTag::Pxe : RomTag::None;
    // The kind letter comes from the word already read; only 'I' and 'C' lead to further reads,
    // and a second word that does not match keeps the Pxe or None result.
    uint8_t kind = tag[ROM_TAG_KIND - ROM_TAG_UNDI];
    if (kind != 'I' && kind != 'C') return true;
    uint8_t word2[WORD];
    if (!NvramSourceReadOrReport(source, image + ROM_TAG_WORD2, word2, 1)) return false;
    if (!WordIs(word2, kind == 'I' ? ISCSI_TAG_WORD2 : CLP_TAG_WORD2)) return true;
    uint8_t word3[WORD];
    if (!NvramSourceReadOrReport(source, image + ROM_TAG_WORD3, word3, 1)) return false;
    if (kind == 'I') {
        // For iSCSI, byte 0 of the third word is not tested; CLP compares its first 3 bytes.
        if (word3[1] == ' ' && word3[2] == ' ' && word3[3] == 0) rom->tag = RomTag::Iscsi;
    } else if (std::memcmp(word3, CLP_TAG_WORD3, 3) == 0) {
        rom->tag = RomTag::Clp;
    }
    return true;
}

}  // namespace

bool ReadRomVersionWord(const NvramSource& source, uint64_t image, uint8_t result[4]) {
    uint8_t word[WORD];
    if (!NvramSourceReadOrReport(source, image + ROM_VERSION_POINTER, word, 1)) return false;
    const uint32_t address = static_cast<uint32_t>(image) + ROM_VERSION_BASE + LoadLE16(word);
    uint8_t window[2 * WORD];
    // The window starts at the address masked by ROM_RECORD_WINDOW_MASK and is two words long;
    // address & 3 is at most 3, so the four bytes copied lie inside it.
    if (!NvramSourceReadOrReport(source, address & ROM_RECORD_WINDOW_MASK, window, 2)) return false;
    std::memcpy(result, window + (address & 3), WORD);
    return true;
}

DirectoryWalk ScanWalk(bool typed) {
    DirectoryWalk walk;  // the defaults are the scan's
    walk.typed = typed;
    return walk;
}

DirectoryWalk FileWalk(bool typed) {
    DirectoryWalk walk;
    walk.typed = typed;
    walk.check_management_header = false;
    walk.read_rom_tags = false;
    walk.rom_record_in_16_bits = false;
    // Set for file images, so offsets beyond the buffer are skipped instead of read.
    walk.skip_outside_data = true;
    walk.management_text_to_end = true;
    return walk;
}

const char* RomTagName(RomTag tag) {
    switch (tag) {
        case RomTag::NotRead: return "not read";
        case RomTag::None: return "untagged";
        case RomTag::Pxe: return "PXE";
        case RomTag::Iscsi: return "iSCSI";
        case RomTag::Clp: return "CLP";
    }
    // Values outside the enumeration get the NotRead name.
    return "not read";
}

bool ParseRomImage(const NvramSource& source, uint64_t image, const DirectoryWalk& walk, bool check_signature,
                   RomImage* rom) {
    if (check_signature) {
        uint8_t word[WORD];
        if (!NvramSourceReadOrReport(source, image, word, 1)) return false;
        rom->signature_checked = true;
        rom->is_signed = word[0] == ROM_SIGNATURE_0 && word[1] == ROM_SIGNATURE_1;
        // An image without the signature is marked unsigned and nothing more is read; the call
        // still succeeds.
        if (!rom->is_signed) return true;
    }
    if (!ReadRomVersion(source, image, walk, rom)) return false;
    if (walk.read_rom_tags && walk.typed) return ReadRomTags(source, image, rom);
    return true;
}

bool ParseManagementImage(const NvramSource& source, uint64_t image, const DirectoryWalk& walk,
                          ManagementImage* management) {
    uint8_t head[MGMT_VERSION_POINTER + WORD];
    if (!NvramSourceReadOrReport(source, image, head, sizeof head / WORD)) return false;
    // header_ok needs both the MGMT_IMAGE_HEADER bytes and a zero word; a bad header stops the
    // parse, with no text, only when the walk checks the header.
    management->header_ok = std::memcmp(head, MGMT_IMAGE_HEADER, sizeof MGMT_IMAGE_HEADER) == 0 &&
                            LoadBE32(head + MGMT_HEADER_ZERO_WORD) == 0;
    if (walk.check_management_header && !management->header_ok) return true;
    uint64_t text = image + (LoadBE32(head + MGMT_VERSION_POINTER) & MGMT_VERSION_POINTER_MASK);
    // Offset 0 holds the bootstrap magic, never a version text.
    if ((text & UINT32_MAX) == 0) return true;
    if (walk.skip_outside_data && !source.Holds(text, 1)) return true;

    if (walk.management_text_to_end && source.IsMemory()) {
        // Checked again because this path must stay inside the buffer even when the walk does not
        // skip data outside it.
        if (!source.Holds(text, 1)) return true;
        // The text in place: up to its first zero byte or the end of the data,
        // parsed with the byte in front of it available to a leading '.'.
        uint32_t at = static_cast<uint32_t>(text);
        size_t length = strnlen(reinterpret_cast<const char*>(source.data + at), source.size - at);
        management->text.assign(reinterpret_cast<const char*>(source.data + at), length);
        management->version = ParseVersionText(source.data, at, at + length);
    } else {
        uint8_t field[VERSION_TEXT_LEN];
        if (!NvramSourceReadOrReport(source, text, field, VERSION_TEXT_LEN / WORD)) return false;
        // Not zero-terminated in the NVRAM: the field ends after 16 bytes.
        size_t length = strnlen(reinterpret_cast<const char*>(field), sizeof field);
        management->text.assign(reinterpret_cast<const char*>(field), length);
        management->version = ParseVersionText(field, 0, sizeof field);
    }
    management->has_text = true;
    management->text_offset = text;
    // A text shorter than the prefix compares unequal, so it is not counted as IPMI.
    management->is_ipmi = management->text.compare(0, IPMI_NAME_PREFIX_LEN, IPMI_NAME_PREFIX) == 0;
    return true;
}

DirImage DecodeDirEntry(const uint8_t* bootstrap, uint32_t index, const DirectoryWalk& walk) {
    DirImage image;
    const uint8_t* entry = bootstrap + DirEntryOffset(index);
    image.index = index;
    image.sram_start = LoadBE32(entry + DIR_SRAM_START);
    image.code_len = LoadBE32(entry + DIR_CODE_LEN);
    image.code_start = LoadBE32(entry + DIR_CODE_START);
    image.type = CodeLenType(image.code_len);
    // code_len packs the type and the word count; `length` is the count times WORD bytes.
    image.length = CodeLenWords(image.code_len) * WORD;
    // The order decides: an empty entry is Free whatever its type, the untyped format treats every
    // used entry as a ROM, and unknown types are set apart before the known ones are matched.
    if (CodeLenWords(image.code_len) == 0) {
        image.kind = DirImageKind::Free;
    } else if (!walk.typed) {
        image.kind = DirImageKind::Rom;
    } else if (image.type > IMAGE_TYPE_LAST_KNOWN) {
        image.kind = DirImageKind::UnknownType;
    } else if (image.type == IMAGE_TYPE_PXE) {
        image.kind = DirImageKind::Rom;
    } else if (image.type == IMAGE_TYPE_FW_CPUB) {
        image.kind = DirImageKind::Management;
    } else {
        image.kind = DirImageKind::Other;
    }
    return image;
}

int WalkImageDirectory(const NvramSource& source, const uint8_t* bootstrap, const DirectoryWalk& walk,
                       std::vector<DirImage>* images) {
    for (uint32_t i = 0; i < DIR_ENTRIES; i++) {
        DirImage image = DecodeDirEntry(bootstrap, i, walk);
        bool readable = image.kind == DirImageKind::Rom || image.kind == DirImageKind::Management;
        // A ROM or management image whose start lies outside the data is marked OutsideData and
        // not parsed.
        if (readable && walk.skip_outside_data && !source.Holds(image.code_start, 1))
            image.kind = DirImageKind::OutsideData;
        bool ok = true;
        if (image.kind == DirImageKind::Rom) {
            // The old format knows no types: only the signature makes a ROM.
            ok = ParseRomImage(source, image.code_start, walk, !walk.typed, &image.rom);
        } else if (image.kind == DirImageKind::Management) {
            ok = ParseManagementImage(source, image.code_start, walk, &image.management);
        }
        image.read_failed = !ok;
        // The failed entry is still appended, with read_failed set, before the walk stops; entries
        // behind it are not decoded, and `images` is appended to, never cleared.
        images->push_back(image);
        if (!ok) return NVRAM_STATUS_INVALID;
    }
    return NVRAM_STATUS_OK;
}
