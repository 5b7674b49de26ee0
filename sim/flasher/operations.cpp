/*
 * Checks each kind of image against the adapter and turns it into what is to be programmed. The
 * Check functions refuse the wrong file kind, a bad size or identity and, unless -F, a downgrade.
 * A boot-code or restore check yields a whole target NVRAM buffer. The option-ROM and management
 * checks yield an EntryPlan, which PlaceEntryImage later turns into a target by choosing a
 * directory entry and finding room, and that may move other images in the NVRAM. UMP firmware
 * bypasses the NVRAM: CheckUmp only validates it, and ProgramUmp writes it, reads it back and
 * compares.
 */
#include "sim/flasher/operations.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "adapters/discovery.h"
#include "adapters/firmware_scan.h"
#include "adapters/nvram_info.h"
#include "sim/flasher/adapter_nvram.h"
#include "images/bootstrap.h"
#include "adapters/file_info.h"
#include "images/image_directory.h"
#include "images/nvram_layout.h"
#include "images/nvram_source.h"
#include "images/version_text.h"
#include "run/state.h"
#include "sim/ump_firmware.h"

namespace {

// Bytes padded with zeros to whole 32-bit words.
Bytes WholeWords(const Bytes& data) {
    Bytes padded = data;
    // Rounds up to a multiple of 4: 5 bytes become 8 with three zero bytes added, 8 stays 8 and
    // empty stays empty.
    padded.resize((data.size() + 3) / 4 * 4, 0);
    return padded;
}

// Refuses an image older than the installed firmware `what`, unless forced;
// `triple`: the versions are major.minor.build, else major.minor.
int RefuseDowngrade(const DravelRequest& request, const char* what, const FirmwareVersion& installed,
                    const FirmwareVersion& offered, bool triple) {
    // Only VersionOrder::Older refuses, so an equal or newer image passes; with -F no comparison
    // is made.
    if (request.force || CompareVersions(installed, offered, triple) != VersionOrder::Older) return DRAVEL_OK;
    return DravelFail(DRAVEL_DOWNGRADE, "%s %s is older than the installed %s; -F programs it anyway", what,
                      FirmwareVersionText(offered, triple).c_str(), FirmwareVersionText(installed, triple).c_str());
}

// A full NVRAM image with a valid bootstrap area.
int CheckWholeImage(const DravelRequest& request, const Bytes& image) {
    const uint32_t size = static_cast<uint32_t>(image.size());
    // The kind is checked first, so the size and bootstrap checks only see files that claim to be
    // full images.
    if (FirmwareFileKindOf(image.data(), size) != FirmwareFileKind::FullImage)
        return DravelFail(DRAVEL_BAD_IMAGE, "%s is not a whole NVRAM image", request.image.c_str());
    // Keeps CheckBootstrapArea from being given an image shorter than the area it checks.
    if (size < BOOTSTRAP_SIZE)
        return DravelFail(DRAVEL_BAD_IMAGE, "%s is shorter than the %u-byte bootstrap area", request.image.c_str(),
                          BOOTSTRAP_SIZE);
    BootstrapFault fault = CheckBootstrapArea(image.data(), size);
    if (fault != BootstrapFault::None)
        return DravelFail(DRAVEL_BAD_IMAGE, "%s: the bootstrap area is not valid (%s)", request.image.c_str(),
                          BootstrapFaultName(fault));
    return DRAVEL_OK;
}

bool BytesAt(const Bytes& data, uint64_t offset, const Bytes& expected) {
    // The sum is taken in 64 bits so a large offset cannot wrap, and a range past the end gives
    // false instead of reading beyond the data: 16 bytes of data, offset 12 and 8 expected give 20
    // > 16, so false.
    return offset + expected.size() <= data.size() &&
           std::equal(expected.begin(), expected.end(), data.begin() + static_cast<long>(offset));
}

}  // namespace

// Builds the -bc target: the image laid over the start of the current NVRAM. An image shorter than
// the part leaves the rest of the part's content as it is.
int CheckBootCode(const DravelRequest& request, const Bytes& image, const Bytes& current, Bytes* target) {
    int status = CheckWholeImage(request, image);
    if (status != DRAVEL_OK) return status;
    // An image may be shorter than the NVRAM, never longer.
    if (image.size() > current.size())
        return DravelFail(DRAVEL_TOO_LARGE, "%s holds %lu bytes, more than the adapter's %lu-byte NVRAM",
                          request.image.c_str(), static_cast<unsigned long>(image.size()),
                          static_cast<unsigned long>(current.size()));
    // Only major.minor bytes are compared (triple false); the build is 0 on both sides.
    const FirmwareVersion installed{current[MFG_BC_MAJOR], current[MFG_BC_MINOR], 0};
    const FirmwareVersion offered{image[MFG_BC_MAJOR], image[MFG_BC_MINOR], 0};
    status = RefuseDowngrade(request, "boot code", installed, offered, false);
    if (status != DRAVEL_OK) return status;

    // The image replaces what it covers; the adapter keeps its own MAC address.
    *target = current;
    std::copy(image.begin(), image.end(), target->begin());
    // Put back after the image copy, so the adapter keeps its own MAC address whatever the image
    // records.
    std::copy(current.begin() + MFG_MAC, current.begin() + MFG_MAC + MAC_BYTES, target->begin() + MFG_MAC);
    // Called last, so the CRCs are computed over the final bytes, the restored MAC included.
    BootstrapUpdateCrcs(target->data());
    return DRAVEL_OK;
}

int CheckRestore(const DravelRequest& request, const Bytes& image, const Bytes& current, Bytes* target) {
    // The current size came from LearnRestoreSize, that is from the part, so the saved image must
    // match the device's size exactly.
    if (image.size() != current.size())
        return DravelFail(DRAVEL_BAD_IMAGE, "%s holds %lu bytes, the adapter's NVRAM %lu", request.image.c_str(),
                          static_cast<unsigned long>(image.size()), static_cast<unsigned long>(current.size()));
    int status = CheckWholeImage(request, image);
    if (status != DRAVEL_OK) return status;
    // The image must be this adapter's own, as the library knows the adapter:
    // its NVRAM may be damaged and cannot say. A backup of another adapter
    // would give this one that adapter's MAC address and PCI identity.
    BootstrapInfo saved;
    // The saved identity is compared with what the library reports for the current adapter, not
    // with the NVRAM's own content, which may be damaged.
    ParseBootstrapArea(image.data(), static_cast<uint32_t>(image.size()), &saved);
    const MIVO_PHY_NIC& nic = CurrentAdapter().phy_nic;
    const std::string mac = FieldText(nic.mac);
    const PciIdentity pci = PciIdentityOf(nic);
    const PciIdentity saved_pci = PciIdentityOf(saved);
    // The MAC is compared without regard to case and the PCI identity exactly; either one
    // differing refuses, unless -anyid was given.
    if (!request.any_identity && (strcasecmp(saved.mac_text, mac.c_str()) != 0 || !(saved_pci == pci)))
        return DravelFail(DRAVEL_OTHER_ADAPTER,
                          "%s was saved from the adapter with MAC %s and PCI identity %s, not from this one (MAC "
                          "%s, PCI identity %s); nothing was written (-anyid writes it all the same)",
                          request.image.c_str(), saved.mac_text, PciIdentityText(saved_pci).c_str(), mac.c_str(),
                          PciIdentityText(pci).c_str());
    *target = image;
    return DRAVEL_OK;
}

int CheckOptionRom(const DravelRequest& request, const Bytes& image, const Bytes& current, EntryPlan* plan) {
    const uint32_t size = static_cast<uint32_t>(image.size());
    if (FirmwareFileKindOf(image.data(), size) != FirmwareFileKind::BarePxe)
        return DravelFail(DRAVEL_BAD_IMAGE, "%s is not an option-ROM image (55 AA)", request.image.c_str());
    RomImage offered;
    // The kind check only looks at the signature; ReadOptionRomFile must also find the tag and
    // version used below.
    if (!ReadOptionRomFile(image.data(), size, &offered))
        return DravelFail(DRAVEL_BAD_IMAGE, "%s is no PXE, iSCSI or CLP image with a version", request.image.c_str());

    // The adapter's directory, read as the installed-firmware scan reads it.
    const bool typed = DirNVRAMIsTyped() != 0;
    std::vector<DirImage> images;
    // Walks the in-memory copy of the NVRAM that CarryOut read, in the same way as the
    // installed-firmware scan.
    WalkImageDirectory(MemoryNvram(current.data(), static_cast<uint32_t>(current.size())), current.data(),
                       ScanWalk(typed), &images);
    const DirImage* replaced = nullptr;
    const DirImage* free_entry = nullptr;
    for (const DirImage& entry : images) {
        if (!entry.InUse()) {
            // Only the first free entry is kept, as the fallback when nothing is replaced.
            if (free_entry == nullptr) free_entry = &entry;
            continue;
        }
        // Once one image is chosen, later matches are ignored; entries that are not ROM images are
        // never replaced.
        if (replaced != nullptr || entry.kind != DirImageKind::Rom) continue;
        // Typed: the image of the same kind, so that a CLP image does not
        // take the place of the PXE boot agent beside it. Old format: tags
        // are not read there, the first signed image is the one.
        if (typed ? entry.rom.tag == offered.tag : entry.rom.is_signed) replaced = &entry;
    }
    // After this, at least one of the two is set, so the free_entry dereference below happens only
    // when replaced is null.
    if (replaced == nullptr && free_entry == nullptr)
        return DravelFail(DRAVEL_TOO_LARGE, "the adapter's image directory has no free entry");

    // A replaced image without a version is overwritten with no downgrade check.
    if (replaced != nullptr && replaced->rom.has_version) {
        const int status =
            RefuseDowngrade(request, RomTagName(offered.tag), replaced->rom.Version(), offered.Version(), true);
        if (status != DRAVEL_OK) return status;
    }

    plan->type = IMAGE_TYPE_PXE;
    plan->image = WholeWords(image);
    plan->replaces = replaced != nullptr;
    plan->index = replaced != nullptr ? replaced->index : free_entry->index;
    // A replacement keeps the old entry's SRAM start; a new entry gets 0.
    plan->sram_start = replaced != nullptr ? replaced->sram_start : 0;
    // Unchanged only when the lengths match and the padded image already sits at the old code
    // start; PlaceEntryImage then makes the target equal to the current content, so nothing
    // differs to write.
    plan->unchanged = replaced != nullptr && replaced->length == plan->image.size() &&
                      BytesAt(current, replaced->code_start, plan->image);
    return DRAVEL_OK;
}

// No current NVRAM is needed: there is no downgrade check here, and the entry and space are chosen
// later by PlaceEntryImage.
int CheckManagement(const DravelRequest& request, const Bytes& image, EntryPlan* plan) {
    const uint32_t size = static_cast<uint32_t>(image.size());
    if (FirmwareFileKindOf(image.data(), size) != FirmwareFileKind::Management)
        return DravelFail(DRAVEL_BAD_IMAGE, "%s is not a management firmware file", request.image.c_str());
    FirmwareVersion version;
    if (!ReadManagementFileVersion(image.data(), size, &version))
        return DravelFail(DRAVEL_BAD_IMAGE, "%s carries no \"%s\" version text", request.image.c_str(),
                          IPMI_NAME_PREFIX);

    // The file's signature and the bytes up to its text become the image's
    // header, whose text pointer names the text where the file has it.
    plan->type = IMAGE_TYPE_FW_CPUB;
    // The text stops at the first NUL, at VERSION_TEXT_LEN bytes or at the end of the file,
    // whichever comes first.
    plan->version_text.assign(reinterpret_cast<const char*>(image.data()) + FILE_VERSION_TEXT_START,
                              strnlen(reinterpret_cast<const char*>(image.data()) + FILE_VERSION_TEXT_START,
                                      std::min<size_t>(VERSION_TEXT_LEN, size - FILE_VERSION_TEXT_START)));
    plan->image = WholeWords(image);
    // Clears the file's bytes before the version text, lays MGMT_IMAGE_HEADER over their start,
    // then points the header's text pointer at FILE_VERSION_TEXT_START, big-endian.
    std::fill(plan->image.begin(), plan->image.begin() + FILE_VERSION_TEXT_START, 0);
    std::copy(std::begin(MGMT_IMAGE_HEADER), std::end(MGMT_IMAGE_HEADER), plan->image.begin());
    StoreBE32(plan->image.data() + MGMT_VERSION_POINTER, FILE_VERSION_TEXT_START);
    return DRAVEL_OK;
}

int PlaceEntryImage(EntryPlan* plan, Bytes* current, Bytes* target, const std::string& after_failure) {
    DirectoryCopy directory;
    // Management images let the library choose the entry; option-ROM images use the entry
    // CheckOptionRom chose, with a directory copy taken from the current content.
    if (plan->type == IMAGE_TYPE_FW_CPUB) {
        // The library's choice: the first type 3 entry, whose space then
        // counts as free, or the first free entry.
        uint32_t status = DirFindEntry(directory, plan->type, &plan->index, 1);
        if (status == NVLIB_NO_FREE_ENTRY)
            return DravelFail(DRAVEL_TOO_LARGE, "the adapter's image directory has no free entry");
        if (status != NVLIB_OK)
            return DravelFail(DRAVEL_READ_FAILED, "the adapter's image directory cannot be read (status %lu)",
                              static_cast<unsigned long>(status));
        // The chosen entry's fields are read from the current buffer to work out replaces,
        // sram_start and unchanged, as CheckOptionRom does for ROM images.
        const uint8_t* entry = current->data() + DirEntryOffset(plan->index);
        const uint32_t code_len = LoadBE32(entry + DIR_CODE_LEN);
        // A non-zero word count means the entry is in use, so the new image replaces it.
        plan->replaces = CodeLenWords(code_len) != 0;
        plan->sram_start = plan->replaces ? LoadBE32(entry + DIR_SRAM_START) : 0;
        plan->unchanged = plan->replaces && CodeLenWords(code_len) * 4 == plan->image.size() &&
                          BytesAt(*current, LoadBE32(entry + DIR_CODE_START), plan->image);
    } else {
        // The entry of a replaced image gets code length 0 in this copy, so DirFindSpace can reuse
        // that space.
        std::copy(current->begin() + DIR_OFFSET, current->begin() + DIR_OFFSET + DIR_COPY_SIZE, directory.begin());
        // The replaced image's space counts as free.
        if (plan->replaces) StoreBE32(directory.data() + plan->index * DIR_ENTRY_SIZE + DIR_CODE_LEN, 0);
    }
    // Returns before any space is searched for, so nothing is moved.
    if (plan->unchanged) {
        *target = *current;
        return DRAVEL_OK;
    }

    const uint32_t size = static_cast<uint32_t>(plan->image.size());
    // The word count must fit the code-length field's count bits.
    if (size / 4 > CODE_LEN_WORDS_MASK)
        return DravelFail(DRAVEL_TOO_LARGE, "the image of %lu bytes is too large for a directory entry",
                          static_cast<unsigned long>(size));
    // Making room may move images, one write at a time: a failure from here
    // on puts them back, and the line says how far that worked.
    const Bytes original = *current;
    // Used only on failures after DirFindSpace, which may already have moved images; it restores
    // the content captured before that call.
    auto moved_back = [&original]() {
        uint32_t first = 0;
        bool moved = false;
        const uint64_t differing = PutNvramBack(original, &first, &moved);
        return PutBackText(differing, first);
    };
    uint32_t offset = 0;
    // May move other images within the NVRAM to free room; offset receives where the image is to
    // go.
    uint32_t status = DirFindSpace(directory, &offset, size, 1);
    if (status == NVLIB_NO_SPACE)
        return DravelFail(DRAVEL_TOO_LARGE, "the NVRAM has no room for %lu more bytes%s%s",
                          static_cast<unsigned long>(size), moved_back().c_str(), after_failure.c_str());
    if (status == NVLIB_WRITE_FAILED)
        return DravelFail(DRAVEL_WRITE_FAILED, "moving images to make room failed%s%s", moved_back().c_str(),
                          after_failure.c_str());
    if (status != NVLIB_OK)
        return DravelFail(DRAVEL_READ_FAILED, "finding room in the NVRAM failed (status %lu)%s%s",
                          static_cast<unsigned long>(status), moved_back().c_str(), after_failure.c_str());

    // Making room may have moved images: start from what the NVRAM holds now.
    int read = ReadWholeNvram(static_cast<uint32_t>(current->size()), current);
    // Re-read because DirFindSpace may have rewritten parts of the NVRAM, so the earlier buffer
    // may be stale.
    if (read != DRAVEL_OK) return read;
    // Done in 64 bits, so a large offset cannot wrap past the check before the copy below.
    if (uint64_t{offset} + size > current->size())
        return DravelFail(DRAVEL_TOO_LARGE, "the NVRAM has no room for %lu more bytes%s%s",
                          static_cast<unsigned long>(size), moved_back().c_str(), after_failure.c_str());
    *target = *current;
    std::copy(plan->image.begin(), plan->image.end(), target->begin() + offset);
    uint8_t* entry = target->data() + DirEntryOffset(plan->index);
    StoreBE32(entry + DIR_SRAM_START, plan->sram_start);
    // The type goes into the high bits and the word count into the low bits: an 8-byte image
    // stores a count of 2.
    StoreBE32(entry + DIR_CODE_LEN, (plan->type << CODE_LEN_TYPE_SHIFT) | (size / 4));
    StoreBE32(entry + DIR_CODE_START, offset);
    return DRAVEL_OK;
}

int CheckUmp(const DravelRequest& request, const Bytes& image) {
    // Refused before the file is looked at: the adapter must carry UMP firmware at all.
    if (!IsUmpCapable())
        return DravelFail(DRAVEL_BAD_IMAGE, "adapter %s carries no UMP firmware", request.mac.c_str());
    if (FirmwareFileKindOf(image.data(), static_cast<uint32_t>(image.size())) != FirmwareFileKind::Ump)
        return DravelFail(DRAVEL_BAD_IMAGE, "%s is not a UMP firmware file", request.image.c_str());
    FirmwareVersion offered;
    if (!ReadUmpFileVersion(image.data(), static_cast<uint32_t>(image.size()), &offered))
        return DravelFail(DRAVEL_BAD_IMAGE, "%s carries no version text", request.image.c_str());
    // Also the size of the buffer ProgramUmp reads back into, so an image that passes always fits
    // there.
    if (image.size() > MIVO_SIM_UMP_MAX_BYTES)
        return DravelFail(DRAVEL_TOO_LARGE, "%s is larger than the %lu bytes the adapter holds", request.image.c_str(),
                          static_cast<unsigned long>(MIVO_SIM_UMP_MAX_BYTES));
    int major = 0, minor = 0, found = 0;
    // If the installed version cannot be read or none is found, there is nothing to compare
    // against, so the image is accepted.
    if (request.force || GetUmpVersion(&major, &minor, &found) != 0 || !found) return DRAVEL_OK;
    const FirmwareVersion installed{static_cast<uint32_t>(major), static_cast<uint32_t>(minor), 0};
    return RefuseDowngrade(request, "UMP firmware", installed, offered, false);
}

int ProgramUmp(const Bytes& image, const std::string& after_failure) {
    const uint32_t handle = CurrentAdapter().phy_nic.handle;
    Bytes held(MIVO_SIM_UMP_MAX_BYTES);
    uint32_t held_size = 0;
    // Reads what the adapter holds first; an identical image is left alone and nothing is written.
    uint32_t status = MivoSimReadUmpFirmware(handle, held.data(), MIVO_SIM_UMP_MAX_BYTES, &held_size);
    if (status == 0 && held_size == image.size() && std::equal(image.begin(), image.end(), held.begin()))
        return DRAVEL_OK;

    status = MivoSimWriteUmpFirmware(handle, image.data(), static_cast<uint32_t>(image.size()));
    if (status != 0)
        return DravelFail(DRAVEL_WRITE_FAILED, "programming the UMP firmware failed (status %lu)%s",
                          static_cast<unsigned long>(status), after_failure.c_str());
    status = MivoSimReadUmpFirmware(handle, held.data(), MIVO_SIM_UMP_MAX_BYTES, &held_size);
    // The size and the bytes must both match the image just written.
    if (status != 0 || held_size != image.size() || !std::equal(image.begin(), image.end(), held.begin()))
        return DravelFail(DRAVEL_VERIFY_FAILED, "the adapter does not hold the UMP firmware written (write-protected?)%s",
                          after_failure.c_str());
    return DRAVEL_OK;
}
