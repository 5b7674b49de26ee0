#include "upgrade/candidates.h"

#include <cstdio>
#include <string>
#include <vector>

#include "adapters/discovery.h"
#include "adapters/file_info.h"
#include "adapters/nvram_info.h"
#include "console/output.h"
#include "console/prompt.h"
#include "images/read_back.h"
#include "run/paths.h"
#include "run/state.h"
#include "upgrade/confirm.h"
#include "upgrade/restore_offer.h"

namespace {

// The restore's lines begin and end as the boot code's do.
constexpr const ComponentLines& RESTORE_LINES = COMPONENTS[NVRAM_RESTORE.known_by].lines;

const char JUMPER_WARNING_1[] = "*** WARNING *** This adapter is equipped with a write protect jumper (J1).\n";
const char JUMPER_WARNING_2[] = "Insure the jumper has been moved to the write enable position.\n";

// The adapter's MAC address is read from the inventory, as the flasher
// stages and the history read it; its description from the library's
// record, which holds it uncut.
std::string AdapterDescription(const AdapterRecords& adapter) { return FieldText(adapter.record.phy_nic.description); }
std::string AdapterMac(const AdapterRecords& adapter) { return FieldText(adapter.inventory.mac); }

// The adapter's line before its first question.
void Announce(const ComponentLines& lines, const AdapterRecords& adapter) {
    Output("%sFound %s MAC: %-12s %s", lines.adapter_lead, AdapterDescription(adapter).c_str(),
           AdapterMac(adapter).c_str(), lines.adapter_end);
}

void WarnAboutJumper(const AdapterInventory& inventory) {
    if (!HasWriteProtectJumper(inventory)) return;
    log_disable();
    Output("%s", JUMPER_WARNING_1);
    Output("%s", JUMPER_WARNING_2);
    log_enable();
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

// The questions of one component over its part of the plan: each image in
// turn, with the lines reading it printed, until one is accepted or the
// operator quits. A component found by listing (boot code) announces the
// adapter first and warns when no file of the adapter was found; the
// others trace what they examine and announce the adapter before their
// first question unless that was done.
void AskComponent(const ComponentRow& row, const ComponentPlan& plan, const AdapterRecords& adapter) {
    AdapterInventory& inventory = adapter.inventory;
    ImageCandidate& candidate = adapter.candidate;
    if (!plan.examined) return;
    const bool listed = row.source.index == nullptr;
    if (listed) {
        inventory.flags |= INV_ANNOUNCED;
        Announce(row.lines, adapter);
    } else {
        Trace("Examining %s files for %s MAC:%-12s%s", row.names.label, AdapterDescription(adapter).c_str(),
              AdapterMac(adapter).c_str(), row.lines.end);
    }
    Say(plan.read_lines);
    if (!plan.read) return;
    if (listed) WarnAboutJumper(inventory);
    for (const PlannedImage& image : plan.images) {
        Say(image.lines);
        // A file by listing leaves nothing behind; an index entry skipped
        // leaves what was selected for the adapter.
        if (image.verdict == Verdict::Refused) {
            if (listed) candidate.flags = 0;
            continue;
        }
        TakeImage(row, image, &candidate);
        if (listed)
            inventory.flags |= INV_BC_FILE_FOUND;
        else if (!(inventory.flags & INV_ANNOUNCED))
            Announce(row.lines, adapter);
        if (TakeAnswer(ConfirmPlanned(row, inventory, candidate, image), candidate, row.selected_bit)) return;
        if (listed) candidate.flags = 0;
    }
    if (listed && !(inventory.flags & INV_BC_FILE_FOUND)) Output("*** WARNING *** - Boot Code file not found\n");
}

// The restore's files are found as the boot code's are, by content, in the
// backup directory.
constexpr char RESTORE_FOUND[] = "Found restore file (%s)!\n";

// The restore's announcement of the adapter, once: with its first backup,
// or at once for an adapter whose NVRAM is damaged.
void AnnounceRestore(const AdapterRecords& adapter) {
    AdapterInventory& inventory = adapter.inventory;
    if (inventory.flags & INV_ANNOUNCED) return;
    inventory.flags |= INV_ANNOUNCED;
    Announce(RESTORE_LINES, adapter);
    WarnAboutJumper(inventory);
    if (inventory.flags & INV_NVRAM_DAMAGED)
        Output("*** WARNING *** - The NVRAM of this adapter is damaged: %s. Its firmware cannot be read; a "
               "restore writes a whole backup over it.\n",
               inventory.nvram_damage.c_str());
}

// A damaged NVRAM that the run does not restore is an error of the run.
void ReportStaysDamaged(const AdapterRecords& adapter) {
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
void OfferBackups(const AdapterRecords& adapter, std::vector<std::string> names) {
    AdapterInventory& inventory = adapter.inventory;
    ImageCandidate& candidate = adapter.candidate;
    const bool damaged = inventory.flags & INV_NVRAM_DAMAGED;
    const FirstBackup first = HistoryFirstBackup(AdapterMac(adapter));
    PutFirstBackupFirst(names, NVRAM_RESTORE.directory, first.path);
    if (damaged) AnnounceRestore(adapter);
    PartForRestore part;
    char(&path)[IMAGE_PATH_SIZE] = RestorePath(candidate);
    for (const std::string& name : names) {
        if (!JoinCandidatePath(NVRAM_RESTORE.directory, name, path)) continue;
        if (GetFirmwareInfoFromFile(&candidate, path) != 0) {
            TraceUnreadable(path, RESTORE_LINES.end);
            candidate.flags = 0;
            continue;
        }
        if (!IsImageOf(adapter.inventory, candidate, true)) {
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
                       NVRAM_RESTORE.selected_bit))
            break;
        candidate.flags = 0;
    }
    if (damaged && !(candidate.flags & NVRAM_RESTORE.selected_bit) && !RunReached<RUN_CANCELLED>())
        ReportStaysDamaged(adapter);
}

// The restore's selection: the backups listed in the backup directory, or
// in `listing` when given. Returns false only when the directory held no
// file at all (printed): the run ends there.
bool SelectRestoreListing(const AdapterRecords& adapter, const std::string* listing) {
    AdapterInventory& inventory = adapter.inventory;
    if (!(inventory.flags & (INV_BOOTCODE | INV_NVRAM_DAMAGED))) return true;
    Trace("Examining Restore files for %s MAC:%-12s\n", AdapterDescription(adapter).c_str(),
          AdapterMac(adapter).c_str());
    std::vector<std::string> names;
    if (listing != nullptr) {
        SplitListing(*listing, names);
    } else if (!ListDirectory(NVRAM_RESTORE.directory, names)) {
        if (inventory.flags & INV_NVRAM_DAMAGED) ReportStaysDamaged(adapter);
        return true;
    }
    if (names.empty()) {
        Output("\nNo images have been saved for firmware restore \n");
        return false;
    }
    OfferBackups(adapter, names);
    return true;
}

}  // namespace

bool SelectRestore(const AdapterRecords& adapter) { return SelectRestoreListing(adapter, nullptr); }

bool SelectRestoreFile(const AdapterRecords& adapter, const std::string& path, std::string* why) {
    ImageCandidate& candidate = adapter.candidate;
    candidate.flags = 0;
    if (path.empty() || path.size() >= sizeof RestorePath(candidate)) {
        *why = "the path is empty or too long";
        return false;
    }
    path.copy(RestorePath(candidate), path.size());
    RestorePath(candidate)[path.size()] = '\0';
    if (GetFirmwareInfoFromFile(&candidate, RestorePath(candidate)) != 0) {
        candidate.flags = 0;
        *why = "it cannot be read";
        return false;
    }
    if (!(candidate.flags & CAND_BC_INFO)) {
        candidate.flags = 0;
        *why = "it is not a whole NVRAM image";
        return false;
    }
    if (!IsImageOf(adapter.inventory, candidate, true)) {
        candidate.flags = 0;
        *why = "it was not saved from this adapter (its PCI identity or MAC differs)";
        return false;
    }
    candidate.flags |= NVRAM_RESTORE.selected_bit;
    return true;
}

void SelectBootCode(const UpgradePlan& plan, const AdapterRecords& adapter) {
    AskComponent(COMPONENTS[FIRMWARE_BOOT_CODE], plan.components[FIRMWARE_BOOT_CODE], adapter);
}

void SelectPXE(const UpgradePlan& plan, const AdapterRecords& adapter) {
    AskComponent(COMPONENTS[FIRMWARE_PXE], plan.components[FIRMWARE_PXE], adapter);
}

void SelectIPMI(const UpgradePlan& plan, const AdapterRecords& adapter) {
    AskComponent(COMPONENTS[FIRMWARE_IPMI], plan.components[FIRMWARE_IPMI], adapter);
}

void SelectUMP(const UpgradePlan& plan, const AdapterRecords& adapter) {
    AskComponent(COMPONENTS[FIRMWARE_UMP], plan.components[FIRMWARE_UMP], adapter);
}

void SelectCLP(const UpgradePlan& plan, const AdapterRecords& adapter) {
    AskComponent(COMPONENTS[FIRMWARE_CLP], plan.components[FIRMWARE_CLP], adapter);
}

void SelectUpgradeImages(const UpgradePlan& plan, const AdapterRecords& adapter) {
    SelectBootCode(plan, adapter);
    // A quit at the boot code, found by listing, ends the adapter's
    // selection; a quit at a later one lets the rest still ask.
    if (RunReached<RUN_CANCELLED>()) return;
    SelectPXE(plan, adapter);
    SelectIPMI(plan, adapter);
    SelectUMP(plan, adapter);
    SelectCLP(plan, adapter);
}

bool SelectFromListing(const AdapterRecords& adapter, bool restore, const std::string& listing) {
    if (restore) return SelectRestoreListing(adapter, &listing);
    const ComponentRow& row = COMPONENTS[FIRMWARE_BOOT_CODE];
    AskComponent(row, PlanComponent(row, adapter.record, adapter.inventory, {.listing = &listing}), adapter);
    return true;
}

void SelectFromIndex(const AdapterRecords& adapter, FirmwareComponent component, FILE* index) {
    const ComponentRow& row = COMPONENTS[component];
    if (row.source.index == nullptr) return;
    AskComponent(row, PlanComponent(row, adapter.record, adapter.inventory, {.indexed = component, .index = index}),
                 adapter);
}
