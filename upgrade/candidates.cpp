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
#include "adapters/file_info.h"
#include "run/descriptor.h"
#include "run/paths.h"
#include "run/state.h"
#include "upgrade/confirm.h"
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

std::string AdapterDescription() { return FieldText(CurrentAdapter().phy_nic.description); }
std::string AdapterMac() { return FieldText(CurrentAdapter().phy_nic.mac); }

void Announce(const char* format) { Output(format, AdapterDescription().c_str(), AdapterMac().c_str()); }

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
    const std::string text = std::string("/bin/ls -1 ") + directory;
    std::string listing;
    if (RunCommandOutput(text.c_str(), {"/bin/ls", "-1", directory}, listing) != 0) {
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
bool BelongsToAdapter(const AdapterInventory& inventory, const ImageCandidate& candidate, bool match_mac) {
    if (!(candidate.flags & CAND_BC_INFO) || !SameIdentity(inventory, candidate)) return false;
    return !match_mac || FieldText(candidate.mac) == AdapterMac();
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

// What tells the index-driven components apart.
struct IndexedComponent {
    uint32_t installed_bits;  // the routine runs when any of these is set
    const char* directory;
    const char* index;
    char (ImageCandidate::*path)[IMAGE_PATH_SIZE];
    uint32_t selected_bit;
    const char* examining;
    const char* found;
    const char* open_failure;
    const char* read_failure;
    const char* announcement;
    int (*confirm)(const AdapterInventory&, const ImageCandidate&);
};

const IndexedComponent PXE_COMPONENT = {
    .installed_bits = INV_PXE,
    .directory = PXE_DIR,
    .index = PXE_INFO,
    .path = &ImageCandidate::pxe_path,
    .selected_bit = CAND_PXE,
    .examining = "Examining PXE files for %s MAC:%-12s\n",
    .found = "Found PXE file (%s)!\n",
    .open_failure = "SelectPXE() open() %s failed %lu\n",
    .read_failure = "Failed to get firmware information from file (%s)!\n",
    .announcement = "\nFound %s MAC: %-12s \n",
    .confirm = ConfirmPXE,
};
const IndexedComponent IPMI_COMPONENT = {
    .installed_bits = INV_IPMI,
    .directory = IPMI_DIR,
    .index = IPMI_INFO,
    .path = &ImageCandidate::ipmi_path,
    .selected_bit = CAND_IPMI,
    .examining = "Examining IPMI files for %s MAC:%-12s\n",
    .found = "Found IPMI file (%s)!\r\n",
    .open_failure = "SelectIPMI() open() %s failed %lu\n",
    .read_failure = "Failed to get firmware information from file (%s)!\n",
    .announcement = "\r\nFound %s MAC: %-12s \n",
    .confirm = ConfirmIPMI,
};
const IndexedComponent UMP_COMPONENT = {
    .installed_bits = INV_UMP,
    .directory = UMP_DIR,
    .index = UMP_INFO,
    .path = &ImageCandidate::ump_path,
    .selected_bit = CAND_UMP,
    .examining = "Examining UMP files for %s MAC:%-12s\r\n",
    .found = "Found UMP file (%s)!\r\n",
    .open_failure = "SelectUMP() open() %s failed %lu\r\n",
    .read_failure = "Failed to get firmware information from file (%s)!\r\n",
    .announcement = "\r\nFound %s MAC: %-12s \r\n",
    .confirm = ConfirmUMP,
};
const IndexedComponent CLP_COMPONENT = {
    .installed_bits = INV_CLP | INV_ISCSI | INV_PXE,
    .directory = CLP_DIR,
    .index = CLP_INFO,
    .path = &ImageCandidate::clp_path,
    .selected_bit = CAND_CLP,
    .examining = "Examining CLP files for %s MAC:%-12s\n",
    .found = nullptr,
    .open_failure = "SelectCLP() open() %s failed %lu\n",
    .read_failure = nullptr,
    .announcement = "\nFound %s MAC: %-12s \n",
    .confirm = ConfirmCLP,
};

// Acts on an answer: true when the routine is done (accepted or quit).
bool TakeAnswer(int answer, ImageCandidate& candidate, uint32_t selected_bit) {
    if (answer == PROMPT_YES) {
        candidate.flags |= selected_bit;
        return true;
    }
    if (answer == PROMPT_QUIT) {
        g_runFlags |= RUN_CANCELLED;
        return true;
    }
    return false;
}

// CLP entries carry the version: the file itself is not read. A version not
// of the form major.minor.build skips the entry.
bool TakeClpVersion(const std::string& version, bool overlong, ImageCandidate& candidate) {
    uint32_t major = 0, minor = 0, build = 0;
    if (overlong || !ParseClpVersion(version, major, minor, build)) {
        Trace("Skipped CLP file (%s): version (%s) is not major.minor.build\n", candidate.clp_path,
              version.substr(0, version.find('\0')).c_str());
        return false;
    }
    candidate.clp_major = major;
    candidate.clp_minor = minor;
    candidate.clp_build = build;
    candidate.flags |= CAND_CLP_INFO;
    return true;
}

// `index`, when given, is read in place of the component's index file.
void SelectByIndex(const IndexedComponent& component, FILE* index = nullptr) {
    AdapterInventory& inventory = g_inventory[g_currentAdapter];
    ImageCandidate& candidate = g_candidates[g_currentAdapter];
    if (!(inventory.flags & component.installed_bits)) return;
    Trace(component.examining, AdapterDescription().c_str(), AdapterMac().c_str());
    const std::string adapter_key = AdapterKey(inventory);
    FileStream opened;
    if (index == nullptr) {
        opened.reset(std::fopen(component.index, "re"));
        if (!opened) {
            Trace(component.open_failure, component.index, static_cast<unsigned long>(errno));
            return;
        }
        index = opened.get();
    }
    const bool is_clp = &component == &CLP_COMPONENT;
    IndexReader reader(index);
    char(&path)[IMAGE_PATH_SIZE] = candidate.*component.path;
    std::string key, name, version;
    bool overlong = false;
    // A name cut at NAME_LIMIT no longer fits a path with its directory, so
    // joining refuses it.
    while (reader.Bounded(key, INDEX_KEY_WIDTH) && reader.Whole(name, NAME_LIMIT, overlong)) {
        bool version_overlong = false;
        if (is_clp && !reader.Whole(version, CLP_VERSION_LIMIT, version_overlong)) break;
        if (!KeyMatches(key, adapter_key)) continue;
        if (!JoinCandidatePath(component.directory, name, path)) continue;
        if (is_clp) {
            if (!TakeClpVersion(version, version_overlong, candidate)) continue;
        } else {
            if (GetFirmwareInfoFromFile(&candidate, path) != 0) {
                // Only this file is skipped: what was selected for the adapter stays.
                Trace(component.read_failure, path);
                continue;
            }
            Trace(component.found, path);
        }
        if (!(inventory.flags & INV_ANNOUNCED)) Announce(component.announcement);
        if (TakeAnswer(component.confirm(inventory, candidate), candidate, component.selected_bit)) return;
    }
}

// What tells the two listing-driven routines apart.
struct ListedComponent {
    const char* directory;
    bool restore;
};

// `listing`, when given, is split in place of listing the directory.
// Returns false only for a restore whose directory held no file at all
// (printed): the run ends there.
bool SelectByListing(const ListedComponent& component, const std::string* listing = nullptr) {
    AdapterInventory& inventory = g_inventory[g_currentAdapter];
    ImageCandidate& candidate = g_candidates[g_currentAdapter];
    if (!(inventory.flags & INV_BOOTCODE)) return true;
    const char announcement[] = "\nFound %s MAC: %-12s \n";
    if (component.restore) {
        Trace("Examining Restore files for %s MAC:%-12s\n", AdapterDescription().c_str(), AdapterMac().c_str());
    } else {
        inventory.flags |= INV_ANNOUNCED;
        Announce(announcement);
    }
    std::vector<std::string> names;
    if (listing != nullptr)
        SplitListing(*listing, names);
    else if (!ListDirectory(component.directory, names))
        return true;
    if (!component.restore) WarnAboutJumper(inventory);

    for (const std::string& name : names) {
        if (!JoinCandidatePath(component.directory, name, candidate.bc_path)) continue;
        if (GetFirmwareInfoFromFile(&candidate, candidate.bc_path) != 0) {
            Trace("Failed to get firmware information from file (%s)!\n", candidate.bc_path);
            candidate.flags = 0;
            continue;
        }
        if (!BelongsToAdapter(inventory, candidate, component.restore)) {
            candidate.flags = 0;
            continue;
        }
        int answer;
        if (component.restore) {
            Trace("Found restore file (%s)!\n", candidate.bc_path);
            if (!(inventory.flags & INV_ANNOUNCED)) {
                inventory.flags |= INV_ANNOUNCED;
                Announce(announcement);
                WarnAboutJumper(inventory);
            }
            answer = ConfirmRestore(inventory, candidate);
        } else {
            inventory.flags |= INV_BC_FILE_FOUND;
            Trace("Found Boot Code file (%s)!\n", candidate.bc_path);
            answer = ConfirmBootCode(inventory, candidate);
        }
        if (TakeAnswer(answer, candidate, component.restore ? CAND_RESTORE : CAND_BC)) return true;
        candidate.flags = 0;
    }

    if (component.restore) {
        if (names.empty()) {
            Output("\nNo images have been saved for firmware restore \n");
            return false;
        }
    } else if (!(inventory.flags & INV_BC_FILE_FOUND)) {
        Output("*** WARNING *** - Boot Code file not found\n");
    }
    return true;
}

}  // namespace

bool SelectRestore() { return SelectByListing({.directory = BACKUP_DIR, .restore = true}); }
void SelectBootCode() { SelectByListing({.directory = BOOTCODE_DIR, .restore = false}); }
void SelectPXE() { SelectByIndex(PXE_COMPONENT); }
void SelectIPMI() { SelectByIndex(IPMI_COMPONENT); }
void SelectUMP() { SelectByIndex(UMP_COMPONENT); }
void SelectCLP() { SelectByIndex(CLP_COMPONENT); }

void SelectUpgradeImages() {
    SelectBootCode();
    if (g_runFlags & RUN_CANCELLED) return;
    SelectPXE();
    SelectIPMI();
    if (IsUmpCapable()) SelectUMP();
    SelectCLP();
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
    const ListedComponent component = restore ? ListedComponent{.directory = BACKUP_DIR, .restore = true}
                                              : ListedComponent{.directory = BOOTCODE_DIR, .restore = false};
    return SelectByListing(component, &listing);
}

void SelectFromIndex(IndexedKind kind, FILE* index) {
    const IndexedComponent* const components[] = {&PXE_COMPONENT, &IPMI_COMPONENT, &UMP_COMPONENT, &CLP_COMPONENT};
    SelectByIndex(*components[static_cast<int>(kind)], index);
}
