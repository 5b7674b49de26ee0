#include "upgrade/candidates.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapters/chip_family.h"
#include "adapters/discovery.h"
#include "console/output.h"
#include "console/prompt.h"
#include "images/version_text.h"
#include "adapters/file_info.h"
#include "adapters/nvram_info.h"
#include "images/read_back.h"
#include "run/descriptor.h"
#include "run/paths.h"
#include "run/state.h"
#include "upgrade/confirm.h"
#include "upgrade/restore_offer.h"
#include "upgrade/run_command.h"

namespace {

// Longest name taken from a listing or an index entry, as a path field holds it.
constexpr size_t NAME_LIMIT = IMAGE_PATH_SIZE - 1;
// Width of an index key token; a longer token's rest is read as the next token.
constexpr size_t INDEX_KEY_WIDTH = 20;
// Longest clp.info version text and version field.
constexpr size_t CLP_VERSION_LIMIT = 31;
constexpr size_t CLP_FIELD_LIMIT = 15;

const char JUMPER_WARNING_1[] = "*** WARNING *** This adapter is equipped with a write protect jumper (J1).\n";
const char JUMPER_WARNING_2[] = "Insure the jumper has been moved to the write enable position.\n";

// The records of the adapter a selection works on. Its MAC address is read
// from the inventory, as the flasher stages and the history read it; the
// description from the library's record, which holds it uncut.
struct OneAdapter {
    const AdapterRecord& record;
    AdapterInventory& inventory;
    ImageCandidate& candidate;
};

OneAdapter CurrentRecords() {
    return {CurrentAdapter(), g_inventory[g_currentAdapter], g_candidates[g_currentAdapter]};
}

std::string AdapterDescription(const OneAdapter& adapter) { return FieldText(adapter.record.phy_nic.description); }
std::string AdapterMac(const OneAdapter& adapter) { return FieldText(adapter.inventory.mac); }

void Announce(const char* format, const OneAdapter& adapter) {
    Output(format, AdapterDescription(adapter).c_str(), AdapterMac(adapter).c_str());
}

void WarnAboutJumper(const AdapterInventory& inventory) {
    if (!HasWriteProtectJumper(inventory)) return;
    log_disable();
    Output("%s", JUMPER_WARNING_1);
    Output("%s", JUMPER_WARNING_2);
    log_enable();
}

// White space as the C library's "%s" conversion sees it.
bool IsBlank(int c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A name from a listing or an index stays inside its directory: not absolute,
// no ".." step, no zero byte. It is data, never interpreted beyond that.
bool IsPlainRelativeName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// Joins `directory` and `name` into a path field. Refuses, with a trace line,
// a name that would lead out of the directory or does not fit the field.
bool JoinCandidatePath(const char* directory, const std::string& name, char (&path)[IMAGE_PATH_SIZE]) {
    const std::string printable = name.substr(0, name.find('\0'));
    if (!IsPlainRelativeName(name) || name == ".") {
        Trace("Refused file name (%s): not a file inside %s\n", printable.c_str(), directory);
        return false;
    }
    const size_t length = std::strlen(directory) + name.size();
    if (length >= IMAGE_PATH_SIZE) {
        Trace("Refused file name (%s): path longer than %lu characters\n", printable.c_str(),
              static_cast<unsigned long>(IMAGE_PATH_SIZE - 1));
        return false;
    }
    std::snprintf(path, IMAGE_PATH_SIZE, "%s%s", directory, name.c_str());
    return true;
}

// Lists `directory` with /bin/ls, without a shell and without a listing
// file: the names come through a pipe, in the order ls prints them, split at
// white space (a name with blanks is tried in pieces). A name longer than a
// path field is cut into pieces of NAME_LIMIT characters. Prints the access
// error and returns false when ls fails.
bool ListDirectory(const char* directory, std::vector<std::string>& names) {
    names.clear();
    std::string listing;
    if (RunCommandOutput(PlainCommand({"/bin/ls", "-1", directory}), listing) != 0) {
        Output("ERROR - unable to access %s \n", directory);
        return false;
    }
    SplitListing(listing, names);
    return true;
}

// Reads white-space separated tokens from an index file as "%20s" and "%s"
// would, whatever the file holds (binary bytes, lines of any length): a
// whole token longer than its limit is consumed and reported as overlong,
// and only its first characters are kept.
class IndexReader {
public:
    explicit IndexReader(FILE* file) : file_(file) {}

    // The next token of at most `width` characters; the rest of a longer
    // token stays for the next read. False at the end of the file.
    bool Bounded(std::string& token, size_t width) {
        token.clear();
        int c = SkipBlanks();
        while (c != EOF && !IsBlank(c)) {
            token.push_back(static_cast<char>(c));
            if (token.size() == width) return true;
            c = std::getc(file_);
        }
        if (c != EOF) std::ungetc(c, file_);
        return !token.empty();
    }

    // The next whole token; `overlong` says that it had more than `limit`
    // characters, of which only the first `limit` are kept.
    bool Whole(std::string& token, size_t limit, bool& overlong) {
        token.clear();
        overlong = false;
        int c = SkipBlanks();
        bool any = false;
        while (c != EOF && !IsBlank(c)) {
            any = true;
            if (token.size() < limit)
                token.push_back(static_cast<char>(c));
            else
                overlong = true;
            c = std::getc(file_);
        }
        return any;
    }

private:
    int SkipBlanks() {
        int c = std::getc(file_);
        while (c != EOF && IsBlank(c)) c = std::getc(file_);
        return c;
    }
    FILE* file_;
};

// The adapter's key in the index files.
std::string AdapterKey(const AdapterInventory& inventory) {
    return PciIdentityText(PciIdentityOf(inventory));
}

// Keys are hexadecimal numbers: "1a2b-..." names the same adapters as "1A2B-...".
bool KeyMatches(const std::string& entry_key, const std::string& adapter_key) {
    if (entry_key.size() != adapter_key.size()) return false;
    for (size_t i = 0; i < entry_key.size(); i++) {
        if (std::toupper(static_cast<unsigned char>(entry_key[i])) !=
            std::toupper(static_cast<unsigned char>(adapter_key[i])))
            return false;
    }
    return true;
}

bool SameIdentity(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    return PciIdentityOf(candidate) == PciIdentityOf(inventory);
}

// A file found by listing belongs to the adapter only when it is a whole
// NVRAM image (identification read its identity) with the adapter's PCI
// identity and, for a restore, the adapter's MAC address.
bool BelongsToAdapter(const OneAdapter& adapter, bool match_mac) {
    const ImageCandidate& candidate = adapter.candidate;
    if (!(candidate.flags & CAND_BC_INFO) || !SameIdentity(adapter.inventory, candidate)) return false;
    return !match_mac || FieldText(candidate.mac) == AdapterMac(adapter);
}

// Reads the leading decimal digits of `field`: false when there are none or
// the number does not fit 32 bits.
bool LeadingNumber(const std::string& field, uint32_t& value) {
    if (field.empty() || !std::isdigit(static_cast<unsigned char>(field[0]))) return false;
    uint64_t number = 0;
    for (char c : field) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        number = number * 10 + static_cast<uint64_t>(c - '0');
        if (number > UINT32_MAX) return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// Splits a clp.info version "major.minor.build" (further fields ignored).
// The major version is the run of digits just before the first '.', so
// "10.2.3" reads as 10, as the installed version would show it.
bool ParseClpVersion(const std::string& text, uint32_t& major, uint32_t& minor, uint32_t& build) {
    if (text.size() > CLP_VERSION_LIMIT) return false;
    const size_t first_dot = text.find('.');
    if (first_dot == std::string::npos) return false;
    size_t digits_start = first_dot;
    while (digits_start > 0 && std::isdigit(static_cast<unsigned char>(text[digits_start - 1]))) digits_start--;
    if (!LeadingNumber(text.substr(digits_start, first_dot - digits_start), major)) return false;
    const size_t second_dot = text.find('.', first_dot + 1);
    if (second_dot == std::string::npos) return false;
    const std::string minor_field = text.substr(first_dot + 1, second_dot - first_dot - 1);
    size_t build_end = text.find('.', second_dot + 1);
    if (build_end == std::string::npos) build_end = text.size();
    const std::string build_field = text.substr(second_dot + 1, build_end - second_dot - 1);
    if (minor_field.size() > CLP_FIELD_LIMIT || build_field.size() > CLP_FIELD_LIMIT) return false;
    return LeadingNumber(minor_field, minor) && LeadingNumber(build_field, build);
}

// Acts on an answer: true when the routine is done (accepted or quit).
bool TakeAnswer(int answer, ImageCandidate& candidate, uint32_t selected_bit) {
    if (answer == PROMPT_YES) {
        candidate.flags |= selected_bit;
        return true;
    }
    if (answer == PROMPT_QUIT) {
        MarkRun<RUN_CANCELLED>();
        return true;
    }
    return false;
}

// The version of the file an entry names, from that file alone, and only
// when the file is of the component's kind and carries a version the
// flasher takes and the adapter then reports (adapters/file_info.h). An
// index that carries the version too (CLP) must give the file's, in the
// form major.minor.build. False, traced, when the entry is not offered.
bool TakeFileVersion(const ComponentRow& component, const std::string& version, bool overlong,
                     ImageCandidate& candidate) {
    const char* path = candidate.*component.path;
    FirmwareVersion indexed{};
    if (component.version_in_index &&
        (overlong || !ParseClpVersion(version, indexed.major, indexed.minor, indexed.build))) {
        Trace("Skipped %s file (%s): version (%s) is not major.minor.build\n", component.label, path,
              version.substr(0, version.find('\0')).c_str());
        return false;
    }
    FirmwareVersion offered{};
    switch (ReadComponentFile(component.component, path, &offered)) {
        case ComponentFile::Offered:
            break;
        case ComponentFile::Unreadable:
            Trace(component.read_failure, path);
            return false;
        case ComponentFile::WrongKind:
            Trace("Skipped %s file (%s): not a %s image with a version\n", component.label, path, component.name);
            return false;
    }
    if (component.version_in_index && !(indexed == offered)) {
        Trace("Skipped %s file (%s): the index says %s, the file is %s\n", component.label, path,
              FirmwareVersionText(indexed, component.triple).c_str(),
              FirmwareVersionText(offered, component.triple).c_str());
        return false;
    }
    candidate.*component.offered = offered;
    candidate.flags |= component.info_bit;
    if (component.found != nullptr) Trace(component.found, path);
    return true;
}

// The component's index file, read whole with the checks every image file
// gets (a regular file no larger than FIRMWARE_FILE_LIMIT): a named pipe or
// a device in its place never holds the run. False, traced, when it cannot
// be read; an empty index is read and has no entries.
bool ReadIndexFile(const ComponentRow& component, std::vector<uint8_t>& data, uint32_t& size) {
    if (UtilReadFileMemAlloc(component.index, 0, 0, FIRMWARE_FILE_LIMIT, &size, &data)) return true;
    Trace(component.open_failure, component.index, static_cast<unsigned long>(errno));
    return false;
}

// `index`, when given, is read in place of the component's index file.
void SelectByIndex(const ComponentRow& component, const OneAdapter& adapter, FILE* index = nullptr) {
    AdapterInventory& inventory = adapter.inventory;
    ImageCandidate& candidate = adapter.candidate;
    if (!(inventory.flags & component.examined_when)) return;
    Trace(component.examining, AdapterDescription(adapter).c_str(), AdapterMac(adapter).c_str());
    const std::string adapter_key = AdapterKey(inventory);
    std::vector<uint8_t> data;
    uint32_t size = 0;
    FileStream opened;
    if (index == nullptr) {
        if (!ReadIndexFile(component, data, size) || size == 0) return;
        opened.reset(fmemopen(data.data(), size, "r"));
        if (!opened) {
            Trace(component.open_failure, component.index, static_cast<unsigned long>(errno));
            return;
        }
        index = opened.get();
    }
    const bool version_in_index = component.version_in_index;
    IndexReader reader(index);
    char(&path)[IMAGE_PATH_SIZE] = candidate.*component.path;
    std::string key, name, version;
    bool overlong = false;
    // A name cut at NAME_LIMIT no longer fits a path with its directory, so
    // joining refuses it.
    while (reader.Bounded(key, INDEX_KEY_WIDTH) && reader.Whole(name, NAME_LIMIT, overlong)) {
        bool version_overlong = false;
        if (version_in_index && !reader.Whole(version, CLP_VERSION_LIMIT, version_overlong)) break;
        if (!KeyMatches(key, adapter_key)) continue;
        if (!JoinCandidatePath(component.directory, name, path)) continue;
        // Only this entry is skipped: what was selected for the adapter stays.
        if (!TakeFileVersion(component, version, version_overlong, candidate)) continue;
        if (!(inventory.flags & INV_ANNOUNCED)) Announce(component.announcement, adapter);
        if (TakeAnswer(ConfirmComponent(component, inventory, candidate), candidate, component.selected_bit)) return;
    }
}

// The restore's files are found as the boot code's are, by content, in the
// backup directory.
constexpr char RESTORE_FOUND[] = "Found restore file (%s)!\n";

// The restore's announcement of the adapter, once: with its first backup,
// or at once for an adapter whose NVRAM is damaged.
void AnnounceRestore(const OneAdapter& adapter) {
    AdapterInventory& inventory = adapter.inventory;
    if (inventory.flags & INV_ANNOUNCED) return;
    inventory.flags |= INV_ANNOUNCED;
    Announce(FOUND_LINE, adapter);
    WarnAboutJumper(inventory);
    if (inventory.flags & INV_NVRAM_DAMAGED)
        Output("*** WARNING *** - The NVRAM of this adapter is damaged: %s. Its firmware cannot be read; a "
               "restore writes a whole backup over it.\n",
               inventory.nvram_damage.c_str());
}

// A damaged NVRAM that the run does not restore is an error of the run.
void ReportStaysDamaged(const OneAdapter& adapter) {
    MarkRun<RUN_ERRORS>();
    Output("ERROR: The NVRAM of %s MAC: %-12s stays damaged: no backup of it was restored.\n",
           AdapterDescription(adapter).c_str(), AdapterMac(adapter).c_str());
}

// What the adapter's part asks of a backup, learnt once per adapter.
struct PartForRestore {
    bool asked = false;
    bool known = false;
    RestoreTarget target;
};

// Why the flasher would not write the backup at `path` onto the adapter;
// empty when it would.
std::string WhyNotWritable(PartForRestore& part, const char* path) {
    if (!part.asked) {
        part.asked = true;
        part.known = LearnRestoreTarget(&part.target) != 0;
    }
    if (!part.known) return "the adapter's NVRAM type cannot be determined";
    std::vector<uint8_t> data;
    uint32_t size = 0;
    if (!UtilReadFileMemAlloc(path, 0, 0, FIRMWARE_FILE_LIMIT, &size, &data)) return "it cannot be read whole";
    ReadBackVerdict verdict;
    if (CheckBackupWritable(data.data(), size, part.target.geometry, part.target.size, &verdict)) return {};
    return verdict.problems.front();
}

// The restore's offers over the names listed in the backup directory: the
// backup the history names as taken before the last run that changed the
// adapter first, then the others in listing order; each backup of the
// adapter that the flasher would not write is left out with its reason.
void OfferBackups(const OneAdapter& adapter, std::vector<std::string> names) {
    AdapterInventory& inventory = adapter.inventory;
    ImageCandidate& candidate = adapter.candidate;
    const bool damaged = inventory.flags & INV_NVRAM_DAMAGED;
    const FirstBackup first = HistoryFirstBackup(AdapterMac(adapter));
    PutFirstBackupFirst(names, BACKUP_DIR, first.path);
    if (damaged) AnnounceRestore(adapter);
    PartForRestore part;
    char(&path)[IMAGE_PATH_SIZE] = candidate.bc_path;
    for (const std::string& name : names) {
        if (!JoinCandidatePath(BACKUP_DIR, name, path)) continue;
        if (GetFirmwareInfoFromFile(&candidate, path) != 0) {
            Trace(READ_FAILURE_LINE, path);
            candidate.flags = 0;
            continue;
        }
        if (!BelongsToAdapter(adapter, true)) {
            candidate.flags = 0;
            continue;
        }
        Trace(RESTORE_FOUND, path);
        AnnounceRestore(adapter);
        const std::string why = WhyNotWritable(part, path);
        if (!why.empty()) {
            Output("Backup %s is left out: %s.\n", path, why.c_str());
            candidate.flags = 0;
            continue;
        }
        const bool marked = !first.path.empty() && first.path == path;
        if (TakeAnswer(ConfirmRestoreOffer(inventory, candidate, marked ? first.mark : std::string()), candidate,
                       CAND_RESTORE))
            break;
        candidate.flags = 0;
    }
    if (damaged && !(candidate.flags & CAND_RESTORE) && !RunReached<RUN_CANCELLED>()) ReportStaysDamaged(adapter);
}

// Selection by listing: the row of a component without an index file (boot
// code), or null for a restore. `listing`, when given, is split in place of
// listing the directory. Returns false only for a restore whose directory
// held no file at all (printed): the run ends there.
bool SelectByListing(const ComponentRow* component, const OneAdapter& adapter,
                     const std::string* listing = nullptr) {
    AdapterInventory& inventory = adapter.inventory;
    ImageCandidate& candidate = adapter.candidate;
    const bool restore = component == nullptr;
    if (!(inventory.flags & (restore ? INV_BOOTCODE | INV_NVRAM_DAMAGED : component->examined_when))) return true;
    if (restore) {
        Trace("Examining Restore files for %s MAC:%-12s\n", AdapterDescription(adapter).c_str(),
              AdapterMac(adapter).c_str());
    } else {
        inventory.flags |= INV_ANNOUNCED;
        Announce(component->announcement, adapter);
    }
    const char* const directory = restore ? BACKUP_DIR : component->directory;
    std::vector<std::string> names;
    if (listing != nullptr) {
        SplitListing(*listing, names);
    } else if (!ListDirectory(directory, names)) {
        if (restore && (inventory.flags & INV_NVRAM_DAMAGED)) ReportStaysDamaged(adapter);
        return true;
    }
    if (restore) {
        if (names.empty()) {
            Output("\nNo images have been saved for firmware restore \n");
            return false;
        }
        OfferBackups(adapter, names);
        return true;
    }
    WarnAboutJumper(inventory);

    char(&path)[IMAGE_PATH_SIZE] = candidate.*component->path;
    for (const std::string& name : names) {
        if (!JoinCandidatePath(directory, name, path)) continue;
        if (GetFirmwareInfoFromFile(&candidate, path) != 0) {
            Trace(component->read_failure, path);
            candidate.flags = 0;
            continue;
        }
        if (!BelongsToAdapter(adapter, false)) {
            candidate.flags = 0;
            continue;
        }
        inventory.flags |= INV_BC_FILE_FOUND;
        Trace(component->found, path);
        if (TakeAnswer(ConfirmComponent(*component, inventory, candidate), candidate, component->selected_bit))
            return true;
        candidate.flags = 0;
    }
    if (!(inventory.flags & INV_BC_FILE_FOUND)) Output("*** WARNING *** - Boot Code file not found\n");
    return true;
}

// A component's selection, by its index file or by listing its directory.
void SelectComponent(const ComponentRow& component, const OneAdapter& adapter) {
    if (component.index != nullptr)
        SelectByIndex(component, adapter);
    else
        SelectByListing(&component, adapter);
}

}  // namespace

bool SelectRestore() { return SelectByListing(nullptr, CurrentRecords()); }

bool SelectRestoreFile(const std::string& path, std::string* why) {
    const OneAdapter adapter = CurrentRecords();
    ImageCandidate& candidate = adapter.candidate;
    candidate.flags = 0;
    if (path.empty() || path.size() >= sizeof candidate.bc_path) {
        *why = "the path is empty or too long";
        return false;
    }
    path.copy(candidate.bc_path, path.size());
    candidate.bc_path[path.size()] = '\0';
    if (GetFirmwareInfoFromFile(&candidate, candidate.bc_path) != 0) {
        candidate.flags = 0;
        *why = "it cannot be read";
        return false;
    }
    if (!(candidate.flags & CAND_BC_INFO)) {
        candidate.flags = 0;
        *why = "it is not a whole NVRAM image";
        return false;
    }
    if (!BelongsToAdapter(adapter, true)) {
        candidate.flags = 0;
        *why = "it was not saved from this adapter (its PCI identity or MAC differs)";
        return false;
    }
    candidate.flags |= CAND_RESTORE;
    return true;
}
void SelectBootCode() { SelectComponent(COMPONENTS[FIRMWARE_BOOT_CODE], CurrentRecords()); }
void SelectPXE() { SelectComponent(COMPONENTS[FIRMWARE_PXE], CurrentRecords()); }
void SelectIPMI() { SelectComponent(COMPONENTS[FIRMWARE_IPMI], CurrentRecords()); }
void SelectUMP() { SelectComponent(COMPONENTS[FIRMWARE_UMP], CurrentRecords()); }
void SelectCLP() { SelectComponent(COMPONENTS[FIRMWARE_CLP], CurrentRecords()); }

void SelectUpgradeImages() {
    const OneAdapter adapter = CurrentRecords();
    for (const FirmwareComponent id : FLASH_ORDER) {
        const ComponentRow& component = COMPONENTS[id];
        if (component.ump_capable_only && !IsUmpCapable()) continue;
        SelectComponent(component, adapter);
        // A quit at the boot code, found by listing, ends the adapter's
        // selection; a quit at a later one lets the rest still ask.
        if (component.index == nullptr && RunReached<RUN_CANCELLED>()) return;
    }
}

void SplitListing(const std::string& listing, std::vector<std::string>& names) {
    names.clear();
    size_t position = 0;
    while (position < listing.size()) {
        while (position < listing.size() && IsBlank(listing[position])) position++;
        const size_t start = position;
        while (position < listing.size() && !IsBlank(listing[position]) && position - start < NAME_LIMIT) position++;
        if (position > start) names.push_back(listing.substr(start, position - start));
    }
}

bool SelectFromListing(bool restore, const std::string& listing) {
    return SelectByListing(restore ? nullptr : &COMPONENTS[FIRMWARE_BOOT_CODE], CurrentRecords(), &listing);
}

void SelectFromIndex(FirmwareComponent component, FILE* index) {
    if (COMPONENTS[component].index != nullptr) SelectByIndex(COMPONENTS[component], CurrentRecords(), index);
}
