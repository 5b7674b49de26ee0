/*
 * Reads a firmware file into memory and identifies it from its first bytes as a full NVRAM image,
 * a bare option ROM, or an ASF or UMP file. UtilReadFileMemAlloc loads the whole file with zeroed
 * guard bytes behind it, and FileView bounds lookups by the file's own size.
 * GetFirmwareInfoFromFile dispatches on the signature to helpers that set version fields of the
 * ImageCandidate and or in a CAND_* flag for each version found. Nothing in the candidate is reset
 * first, so whatever the caller put there stays unless a helper overwrites it.
 */
#include "images/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "adapters/nvram_info.h"
#include "console/output.h"
#include "images/nvram_layout.h"
#include "images/version_text.h"

namespace {

// Returned by GetFirmwareInfoFromFile when the file cannot be loaded; success is 0.
constexpr int FILE_INFO_UNREADABLE = 3;

// Owns one descriptor and closes it when the scope ends, so each early return of
// UtilReadFileMemAlloc closes the file; copying is deleted so it is closed only once.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

unsigned long ErrorNumber() { return static_cast<unsigned long>(errno); }

// The file data with its zero guard; `size` bytes are the file's.
struct FileView {
    const uint8_t* data;
    uint32_t size;

    // Summed in 64 bits, so an offset near UINT32_MAX cannot wrap round and pass the check.
    bool Holds(uint64_t offset, uint64_t length) const { return offset + length <= size; }
    bool StartsWith(const uint8_t* bytes, uint32_t length) const {
        return Holds(0, length) && std::memcmp(data, bytes, length) == 0;
    }
    // The text at `offset`, up to its first zero byte or the end of the data.
    size_t TextLength(uint32_t offset) const {
        if (offset >= size) return 0;
        // strnlen is bounded by the bytes left in the file, so a text with no zero byte stops at
        // the file's end.
        return strnlen(reinterpret_cast<const char*>(data + offset), size - offset);
    }
};

constexpr uint8_t NVRAM_MAGIC_BYTES[4] = {0x66, 0x99, 0x55, 0xAA};
constexpr uint8_t ROM_SIGNATURE[2] = {ROM_SIGNATURE_0, ROM_SIGNATURE_1};

// The PXE version record of an option-ROM image at `image`.
void TakePxeVersion(const FileView& file, uint32_t image, ImageCandidate* candidate) {
    // `image` lies inside the data, so the pointer is covered by the guard.
    uint64_t record = static_cast<uint64_t>(image) + ROM_VERSION_BASE + LoadLE16(file.data + image + ROM_VERSION_POINTER);
    // A record outside the file leaves the version fields and CAND_PXE_INFO unset.
    if (record >= file.size) return;
    candidate->pxe_build = file.data[record + ROM_VERSION_BUILD];
    candidate->pxe_minor = file.data[record + ROM_VERSION_MINOR];
    candidate->pxe_major = file.data[record + ROM_VERSION_MAJOR];
    candidate->flags |= CAND_PXE_INFO;
}

// Parses the version of the text that starts at `offset`. The major version
// is the character just before the text's first '.', which for a '.' opening
// the text is the byte in front of the text. Both numbers are needed for a
// version.
bool ParseFileVersion(const FileView& file, uint32_t offset, uint32_t* major, uint32_t* minor) {
    size_t length = file.TextLength(offset);
    const void* dot = std::memchr(file.data + offset, '.', length);
    // An empty text or one with no '.' fails, as does a '.' at the file's very first byte, which
    // has no byte before it.
    if (dot == nullptr || dot == file.data) return false;
    // Example: the text "v5.12" at offset 100 has its dot at 102, so parsing starts at 101 over 4
    // bytes, up to the text's end, and gives 5 and 12.
    size_t from = static_cast<size_t>(static_cast<const uint8_t*>(dot) - file.data) - 1;
    uint32_t parsed_major = 0, parsed_minor = 0;
    // The outputs are written only when both numbers parse.
    if (ParseVersionText(file.data + from, offset + length - from, &parsed_major, &parsed_minor) != 2)
        return false;
    *major = parsed_major;
    *minor = parsed_minor;
    return true;
}

// The "ASFIPMI" version of a management firmware image at `image`.
void TakeManagementVersion(const FileView& file, uint32_t image, ImageCandidate* candidate) {
    // Only the low 16 bits of the big-endian pointer count, taken relative to the image start.
    uint64_t text = static_cast<uint64_t>(image) + (LoadBE32(file.data + image + MGMT_VERSION_POINTER) & 0xFFFF);
    if (text >= file.size) return;
    uint32_t at = static_cast<uint32_t>(text);
    // The length test keeps the prefix comparison inside the text.
    if (file.TextLength(at) < IPMI_NAME_PREFIX_LEN ||
        std::memcmp(file.data + at, IPMI_NAME_PREFIX, IPMI_NAME_PREFIX_LEN) != 0)
        return;
    if (ParseFileVersion(file, at, &candidate->ipmi_major, &candidate->ipmi_minor))
        candidate->flags |= CAND_IPMI_INFO;
}

void IdentifyFullImage(const FileView& file, ImageCandidate* candidate) {
    const uint8_t* d = file.data;
    // The caller has checked that the file reaches MFG_FIXED_FIELDS_END, so these fields are read
    // without further checks and CAND_BC_INFO is always set.
    candidate->bc_major = d[MFG_BC_MAJOR];
    candidate->bc_minor = d[MFG_BC_MINOR];
    candidate->flags |= CAND_BC_INFO;
    candidate->device_id = LoadBE16(d + MFG_DEVICE_ID);
    candidate->vendor_id = LoadBE16(d + MFG_VENDOR_ID);
    candidate->subsys_device_id = LoadBE16(d + MFG_SUBSYS_DEVICE_ID);
    candidate->subsys_vendor_id = LoadBE16(d + MFG_SUBSYS_VENDOR_ID);
    const uint8_t* mac = d + MFG_MAC;
    std::snprintf(candidate->mac, sizeof candidate->mac, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);

    bool typed = BootCodeUsesTypedDirectory(candidate->bc_major, candidate->bc_minor);
    // Empty entries, types the typed format does not know and starts beyond the file are skipped;
    // in the untyped format only the option-ROM signature marks an image to read. A later matching
    // entry overwrites the version taken from an earlier one.
    for (uint32_t i = 0; i < DIR_ENTRIES; i++) {
        uint32_t code_len = DirCodeLen(d, i);
        uint32_t image = DirCodeStart(d, i);
        if (CodeLenWords(code_len) == 0) continue;
        uint32_t type = CodeLenType(code_len);
        if (typed && type > IMAGE_TYPE_LAST_KNOWN) continue;
        if (image >= file.size) continue;
        if (!typed) {
            if (d[image] == ROM_SIGNATURE_0 && d[image + 1] == ROM_SIGNATURE_1) TakePxeVersion(file, image, candidate);
        } else if (type == IMAGE_TYPE_PXE) {
            TakePxeVersion(file, image, candidate);
        } else if (type == IMAGE_TYPE_FW_CPUB) {
            TakeManagementVersion(file, image, candidate);
        }
    }
}

}  // namespace

int UtilReadFileMemAlloc(const char* path, uint32_t offset, uint32_t count, uint32_t limit, uint32_t* size,
                         std::vector<uint8_t>* buffer) {
    buffer->clear();
    FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        Trace("UtilReadFileMemAlloc() open() %s failed %lu\r\n", path, ErrorNumber());
        return 0;
    }
    struct stat status;
    if (fstat(file.get(), &status) != 0) {
        Trace("UtilReadFileMemAlloc() fstat() %s failed %lu\r\n", path, ErrorNumber());
        return 0;
    }
    // Compared at full width: a file of 4 GiB and more must not pass as small.
    uint64_t file_size = static_cast<uint64_t>(status.st_size);
    // Unlike the other failures, which are only traced, an oversized file is reported to the
    // operator.
    if (file_size > limit) {
        Output("File size %lu is too big, max is %lu!\r\n", static_cast<unsigned long>(file_size),
               static_cast<unsigned long>(limit));
        return 0;
    }
    Trace("File Name   : %s\r\n", path);
    Trace("File Size   : %lu\r\n", static_cast<unsigned long>(file_size));
    // A count of 0 reads the whole file: a 300000-byte file gives a 300000-byte read into 300000 +
    // READ_BUFFER_GUARD zeroed bytes.
    if (count == 0) count = static_cast<uint32_t>(file_size);

    std::vector<uint8_t> data;
    try {
        data.assign(static_cast<size_t>(count) + READ_BUFFER_GUARD, 0);
    } catch (const std::bad_alloc&) {
        Output("Cannot allocate memory for size %lu\r\n", static_cast<unsigned long>(count));
        return 0;
    }
    if (lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
        Trace("UtilReadFileMemAlloc() lseek() %s failed %lu\r\n", path, ErrorNumber());
        return 0;
    }
    ssize_t got = read(file.get(), data.data(), count);
    if (got < 0) {
        Trace("UtilReadFileMemAlloc() read() %s failed %lu\r\n", path, ErrorNumber());
        return 0;
    }
    // A single read must deliver all `count` bytes; fewer counts as failure, and `buffer` stays
    // empty.
    if (static_cast<uint64_t>(got) < count) {
        Trace("UtilReadFileMemAlloc() read() %s expected %lu bytes, read only %d\r\n", path,
              static_cast<unsigned long>(count), static_cast<int>(got));
        return 0;
    }
    *size = count;
    *buffer = std::move(data);
    // `size` and `buffer` are set only after every step has succeeded.
    Trace("Offset      : 0x%08x\n", offset);
    Trace("Bytes Read  : %lu\n", static_cast<unsigned long>(count));
    return 1;
}

int GetFirmwareInfoFromFile(ImageCandidate* candidate, const char* path) {
    std::vector<uint8_t> buffer;
    uint32_t size = 0;
    if (!UtilReadFileMemAlloc(path, 0, 0, FIRMWARE_FILE_LIMIT, &size, &buffer)) {
        Output("Failed to read file (%s) into memory!\n", path);
        return FILE_INFO_UNREADABLE;
    }
    FileView file{buffer.data(), size};

    // A file whose kind is recognised but in which no version is found still returns 0; the flags
    // tell the caller what was learnt. UMP files are looked at only when IsUmpCapable agrees.
    if (file.StartsWith(NVRAM_MAGIC_BYTES, sizeof NVRAM_MAGIC_BYTES)) {
        // Too short to hold the manufacturing fields: nothing to identify.
        if (file.Holds(0, MFG_FIXED_FIELDS_END)) IdentifyFullImage(file, candidate);
    } else if (file.StartsWith(ROM_SIGNATURE, sizeof ROM_SIGNATURE)) {
        TakePxeVersion(file, 0, candidate);
    } else if (file.StartsWith(ASF_FILE_SIGNATURE, sizeof ASF_FILE_SIGNATURE)) {
        if (ParseFileVersion(file, FILE_VERSION_TEXT_START, &candidate->ipmi_major, &candidate->ipmi_minor))
            candidate->flags |= CAND_IPMI_INFO;
    } else if (file.StartsWith(UMP_FILE_SIGNATURE, sizeof UMP_FILE_SIGNATURE) && IsUmpCapable()) {
        if (ParseFileVersion(file, FILE_VERSION_TEXT_START, &candidate->ump_major, &candidate->ump_minor))
            candidate->flags |= CAND_UMP_INFO;
    }
    return 0;
}
