#include "upgrade/plan.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapters/chip_family.h"
#include "adapters/discovery.h"
#include "adapters/file_info.h"
#include "console/output.h"
#include "images/version_text.h"
#include "run/descriptor.h"
#include "run/paths.h"
#include "upgrade/confirm.h"
#include "upgrade/flash_stages.h"
#include "upgrade/run_command.h"

namespace {

// Longest name taken from a listing or an index entry, as a path field holds it.
constexpr size_t NAME_LIMIT = IMAGE_PATH_SIZE - 1;
// Width of an index key token; a longer token's rest is read as the next token.
constexpr size_t INDEX_KEY_WIDTH = 20;
// Longest clp.info version text and version field.
constexpr size_t CLP_VERSION_LIMIT = 31;
constexpr size_t CLP_FIELD_LIMIT = 15;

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

// The selection's trace lines of a row's files.
void TraceFound(const ComponentRow& row, const char* path) {
    if (row.lines.found_end != nullptr) Trace("Found %s file (%s)!%s", row.names.name, path, row.lines.found_end);
}

void TraceIndexFailure(const ComponentRow& row, int error) {
    Trace("Select%s() open() %s failed %lu%s", row.names.label, row.source.index, static_cast<unsigned long>(error),
          row.lines.end);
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
bool ParseClpVersion(const std::string& text, FirmwareVersion& version) {
    if (text.size() > CLP_VERSION_LIMIT) return false;
    const size_t first_dot = text.find('.');
    if (first_dot == std::string::npos) return false;
    size_t digits_start = first_dot;
    while (digits_start > 0 && std::isdigit(static_cast<unsigned char>(text[digits_start - 1]))) digits_start--;
    if (!LeadingNumber(text.substr(digits_start, first_dot - digits_start), version.major)) return false;
    const size_t second_dot = text.find('.', first_dot + 1);
    if (second_dot == std::string::npos) return false;
    const std::string minor_field = text.substr(first_dot + 1, second_dot - first_dot - 1);
    size_t build_end = text.find('.', second_dot + 1);
    if (build_end == std::string::npos) build_end = text.size();
    const std::string build_field = text.substr(second_dot + 1, build_end - second_dot - 1);
    if (minor_field.size() > CLP_FIELD_LIMIT || build_field.size() > CLP_FIELD_LIMIT) return false;
    return LeadingNumber(minor_field, version.minor) && LeadingNumber(build_field, version.build);
}

// The version of the file an entry names, from that file alone, and only
// when the file is of the component's kind and carries a version the
// flasher takes and the adapter then reports (adapters/file_info.h). An
// index that carries the version too (CLP) must give the file's, in the
// form major.minor.build. Otherwise refused, traced.
void ReadIndexedFile(const ComponentRow& row, const std::string& version, bool overlong, bool ump_capable,
                     PlannedImage* planned) {
    const char* path = planned->image.c_str();
    FirmwareVersion indexed{};
    if (row.source.version_in_index && (overlong || !ParseClpVersion(version, indexed))) {
        Trace("Skipped %s file (%s): version (%s) is not major.minor.build\n", row.names.label, path,
              version.substr(0, version.find('\0')).c_str());
        planned->why = "the index's version is not major.minor.build";
        return;
    }
    FirmwareVersion offered{};
    switch (ReadComponentFile(row.component, path, ump_capable, &offered)) {
        case ComponentFile::Offered:
            break;
        case ComponentFile::Unreadable:
            TraceUnreadable(path, row.lines.end);
            planned->why = "it cannot be read";
            return;
        case ComponentFile::WrongKind:
            Trace("Skipped %s file (%s): not a %s image with a version\n", row.names.label, path, row.names.name);
            planned->why = std::string("not a ") + row.names.name + " image with a version";
            return;
    }
    if (row.source.version_in_index && !(indexed == offered)) {
        Trace("Skipped %s file (%s): the index says %s, the file is %s\n", row.names.label, path,
              FirmwareVersionText(indexed, row.names.triple).c_str(),
              FirmwareVersionText(offered, row.names.triple).c_str());
        planned->why = "the index gives another version than the file's";
        return;
    }
    planned->identity.offered[row.component] = offered;
    planned->identity.flags |= row.info_bit;
    TraceFound(row, path);
    return;
}

// The component's index file, read whole with the checks every image file
// gets (a regular file no larger than FIRMWARE_FILE_LIMIT): a named pipe or
// a device in its place never holds the run. False, traced, when it cannot
// be read; an empty index is read and has no entries.
bool ReadIndexFile(const ComponentRow& row, std::vector<uint8_t>& data, uint32_t& size) {
    if (UtilReadFileMemAlloc(row.source.index, 0, 0, FIRMWARE_FILE_LIMIT, &size, &data)) return true;
    TraceIndexFailure(row, errno);
    return false;
}

// The images an index file names for the adapter, in its order. Entries
// of other adapters are not the adapter's images at all.
void PlanByIndex(const ComponentRow& row, const AdapterInventory& inventory, bool ump_capable, FILE* given,
                 ComponentPlan* plan) {
    const std::string adapter_key = PciIdentityText(PciIdentityOf(inventory));
    std::vector<uint8_t> data;
    uint32_t size = 0;
    FileStream opened;
    bool read = true;
    {
        HeldLines hold;
        if (given == nullptr && !ReadIndexFile(row, data, size)) {
            read = false;
        } else if (given == nullptr && size != 0) {
            opened.reset(fmemopen(data.data(), size, "r"));
            if (!opened) {
                TraceIndexFailure(row, errno);
                read = false;
            }
        }
        plan->read_lines = hold.Take();
    }
    plan->read = read;
    // An empty index file is read and offers nothing.
    FILE* const index = given != nullptr ? given : opened.get();
    if (!read || index == nullptr) return;
    IndexReader reader(index);
    std::string key, name, version;
    bool overlong = false;
    // A name cut at NAME_LIMIT no longer fits a path with its directory, so
    // joining refuses it.
    while (reader.Bounded(key, INDEX_KEY_WIDTH) && reader.Whole(name, NAME_LIMIT, overlong)) {
        bool version_overlong = false;
        if (row.source.version_in_index && !reader.Whole(version, CLP_VERSION_LIMIT, version_overlong)) break;
        if (!KeyMatches(key, adapter_key)) continue;
        PlannedImage planned;
        HeldLines hold;
        char path[IMAGE_PATH_SIZE];
        if (!JoinCandidatePath(row.source.directory, name, path)) {
            planned.image = name.substr(0, name.find('\0'));
            planned.why = "the name leads out of the directory or is too long";
        } else {
            planned.image = path;
            ReadIndexedFile(row, version, version_overlong, ump_capable, &planned);
            if (planned.why.empty()) JudgeImage(row, inventory, planned.identity.offered[row.component], &planned);
        }
        planned.lines = hold.Take();
        plan->images.push_back(std::move(planned));
    }
}

ImageIdentity IdentityOf(const ImageCandidate& candidate) {
    ImageIdentity identity;
    identity.flags = candidate.flags;
    identity.offered = candidate.offered;
    identity.device_id = candidate.device_id;
    identity.subsys_device_id = candidate.subsys_device_id;
    identity.vendor_id = candidate.vendor_id;
    identity.subsys_vendor_id = candidate.subsys_vendor_id;
    std::memcpy(identity.mac, candidate.mac, sizeof identity.mac);
    return identity;
}

// The images of a component found by listing its directory (boot code):
// every listed file, identified, that is a whole NVRAM image with the
// adapter's PCI identity.
void PlanByListing(const ComponentRow& row, const AdapterInventory& inventory, const std::string* listing,
                   ComponentPlan* plan) {
    std::vector<std::string> names;
    {
        HeldLines hold;
        if (listing != nullptr) {
            SplitListing(*listing, names);
            plan->read = true;
        } else {
            plan->read = ListDirectory(row.source.directory, names);
        }
        plan->read_lines = hold.Take();
    }
    // Identification writes a candidate record; the plan keeps what it read.
    const auto scratch = std::make_unique<ImageCandidate>();
    for (const std::string& name : names) {
        PlannedImage planned;
        HeldLines hold;
        char path[IMAGE_PATH_SIZE];
        *scratch = ImageCandidate{};
        if (!JoinCandidatePath(row.source.directory, name, path)) {
            planned.image = name;
            planned.why = "the name leads out of the directory or is too long";
        } else if (planned.image = path; GetFirmwareInfoFromFile(scratch.get(), path) != 0) {
            TraceUnreadable(path, row.lines.end);
            planned.why = "it cannot be read";
        } else if (planned.identity = IdentityOf(*scratch); !IsImageOf(inventory, planned.identity, false)) {
            planned.why = "not a whole NVRAM image with the adapter's PCI identity";
        } else {
            TraceFound(row, path);
            JudgeImage(row, inventory, planned.identity.offered[row.component], &planned);
        }
        planned.lines = hold.Take();
        plan->images.push_back(std::move(planned));
    }
}

}  // namespace

void TraceUnreadable(const char* path, const char* end) {
    Trace("Failed to get firmware information from file (%s)!%s", path, end);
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

// Lists `directory` with /bin/ls, without a shell and without a listing
// file: the names come through a pipe, in the order ls prints them, split at
// white space (a name with blanks is tried in pieces). A name longer than a
// path field is cut into pieces of NAME_LIMIT characters.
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

void JudgeImage(const ComponentRow& row, const AdapterInventory& inventory, const FirmwareVersion& offered,
                PlannedImage* planned) {
    planned->why.clear();
    // A row that may replace images of other kinds (CLP) can meet an adapter
    // without one of its own; every other row compares with its own
    // installed image, read or not.
    planned->adds = row.question.replaces[0] != FIRMWARE_COMPONENTS && !(inventory.flags & row.installed_bit);
    planned->forces_override = planned->adds && (inventory.flags & row.question.replaces_forced) != 0;
    if (planned->adds) {
        planned->verdict = Verdict::Newer;
        return;
    }
    switch (CompareVersions(inventory.installed[row.component], offered, row.names.triple)) {
        case VersionOrder::Newer:
            planned->verdict = Verdict::Newer;
            break;
        case VersionOrder::Same:
            planned->verdict = Verdict::Same;
            break;
        case VersionOrder::Older:
            planned->verdict = Verdict::Older;
            break;
    }
}

ComponentVersion BroughtByBootCode(const ComponentRow& row, const char* boot_code_image) {
    if (!row.stage.override_forces || row.component == FIRMWARE_BOOT_CODE) return {};
    std::vector<uint8_t> data;
    uint32_t size = 0;
    FirmwareContents contents;
    if (!UtilReadFileMemAlloc(boot_code_image, 0, 0, FIRMWARE_FILE_LIMIT, &size, &data) ||
        !ReadFirmwareContents(data.data(), size, &contents))
        return {};
    return contents.components[row.component];
}

void TakeImage(const ComponentRow& row, const PlannedImage& planned, ImageCandidate* candidate) {
    const ImageIdentity& identity = planned.identity;
    if (row.source.index == nullptr) {
        // Found by listing: what identification read of the whole image.
        candidate->flags = identity.flags;
        candidate->offered = identity.offered;
        candidate->device_id = identity.device_id;
        candidate->subsys_device_id = identity.subsys_device_id;
        candidate->vendor_id = identity.vendor_id;
        candidate->subsys_vendor_id = identity.subsys_vendor_id;
        std::memcpy(candidate->mac, identity.mac, sizeof candidate->mac);
    } else {
        candidate->offered[row.component] = identity.offered[row.component];
        candidate->flags |= row.info_bit;
    }
    char(&path)[IMAGE_PATH_SIZE] = candidate->path[row.component];
    std::snprintf(path, IMAGE_PATH_SIZE, "%s", planned.image.c_str());
}

ComponentPlan PlanComponent(const ComponentRow& row, const AdapterRecord& record, const AdapterInventory& inventory,
                            const FirmwareRepository& repository) {
    ComponentPlan plan;
    if (!(inventory.flags & row.source.examined_when)) return plan;
    plan.examined = true;
    if (row.source.index == nullptr)
        PlanByListing(row, inventory, repository.listing, &plan);
    else
        PlanByIndex(row, inventory, AdapterIsUmpCapable(record),
                    repository.indexed == row.component ? repository.index : nullptr, &plan);
    return plan;
}

UpgradePlan PlanUpgrade(const AdapterRecord& record, const AdapterInventory& inventory,
                        const FirmwareRepository& repository) {
    UpgradePlan plan;
    for (const FirmwareComponent id : FLASH_ORDER) {
        const ComponentRow& row = COMPONENTS[id];
        if (row.source.ump_capable_only && !AdapterIsUmpCapable(record)) continue;
        plan.components[id] = PlanComponent(row, record, inventory, repository);
    }
    return plan;
}

std::array<int, FIRMWARE_COMPONENTS> SilentChoices(const UpgradePlan& plan) {
    std::array<int, FIRMWARE_COMPONENTS> choices;
    choices.fill(-1);
    const char* boot_code_image = nullptr;
    HeldLines quiet;
    for (const FirmwareComponent id : FLASH_ORDER) {
        const ComponentRow& row = COMPONENTS[id];
        const std::vector<PlannedImage>& images = plan.components[id].images;
        for (size_t i = 0; i < images.size() && choices[id] < 0; i++) {
            const PlannedImage& image = images[i];
            if (image.verdict != Verdict::Newer) continue;
            if (boot_code_image != nullptr) {
                // The flasher compares it with what the boot code image
                // brings, once that is flashed.
                const ComponentVersion brought = BroughtByBootCode(row, boot_code_image);
                if (brought.present && CompareVersions(brought.version, image.identity.offered[row.component],
                                                       row.names.triple) != VersionOrder::Newer)
                    continue;
            }
            choices[id] = static_cast<int>(i);
        }
        if (id == FIRMWARE_BOOT_CODE && choices[id] >= 0) boot_code_image = images[choices[id]].image.c_str();
    }
    return choices;
}

std::vector<PendingUpdate> PendingUpdates(const UpgradePlan& plan, const AdapterInventory& inventory) {
    std::vector<PendingUpdate> pending;
    const std::array<int, FIRMWARE_COMPONENTS> choices = SilentChoices(plan);
    auto candidate = std::make_unique<ImageCandidate>();
    // The execution pass's stages in their order.
    for (const FirmwareComponent id : FLASH_ORDER) {
        if (choices[id] < 0) continue;
        const ComponentRow& stage = COMPONENTS[id];
        *candidate = ImageCandidate{};
        TakeImage(stage, plan.components[id].images[choices[id]], candidate.get());
        candidate->flags |= stage.selected_bit;
        FlashVersions versions = VersionsOf(stage, inventory, *candidate);
        // Where another kind of image is installed in its place, that image,
        // named: "iSCSI 2.3.4" for a CLP image that replaces it.
        const ComponentRow* in_place = DescribedFrom(stage, inventory);
        if (versions.installed.empty() && in_place != nullptr && in_place != &stage)
            versions.installed = std::string(in_place->names.name) + " " +
                                 FirmwareVersionText(inventory.installed[in_place->component], in_place->names.triple);
        char description[DESCRIPTION_SIZE] = "";
        DescribeComponent(stage, inventory, *candidate, description);
        pending.push_back({versions.component, versions.installed, versions.image,
                           FieldText(candidate->path[stage.component]), description});
    }
    return pending;
}
