#include "upgrade/confirm.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "adapters/file_info.h"
#include "console/output.h"
#include "console/prompt.h"
#include "images/nvram_contents.h"
#include "images/version_text.h"
#include "run/state.h"
#include "upgrade/plan.h"
#include "upgrade/restore_plan.h"

namespace {

constexpr char RESTORE_WARNING_SAME[] =
    "*** WARNING *** - Installed firmware is the same version as selected firmware.\n";
constexpr char RESTORE_WARNING_OLDER[] =
    "*** WARNING *** - Installed firmware is more recent than selected firmware.\n";

std::string Question(const char* verb, const char* description) {
    return std::string(verb) + " " + description + " - ";
}

int AskNewer(const std::string& question) {
    return PromptYesNoQuit(question.c_str(), PROMPT_YES, PROMPT_YES, PROMPT_YES, "y");
}

int AskNotNewer(const std::string& question) {
    return PromptYesNoQuit(question.c_str(), PROMPT_NO, PROMPT_YES, PROMPT_NO, "n");
}

// The warnings go through Output like every message; the caller decides
// whether the log hears it.
void Warn(const char* same_text, const char* older_text, bool same) { Output("%s", same ? same_text : older_text); }

VersionOrder OrderOf(FirmwareComponent component, const AdapterInventory& inventory, const ImageCandidate& candidate) {
    const ComponentRow& row = COMPONENTS[component];
    return CompareVersions(inventory.installed[row.component], candidate.offered[row.component], row.names.triple);
}

}  // namespace

const ComponentRow* DescribedFrom(const ComponentRow& row, const AdapterInventory& inventory) {
    if (row.question.replaces[0] == FIRMWARE_COMPONENTS) return &row;
    for (const FirmwareComponent component : row.question.replaces) {
        if (component != FIRMWARE_COMPONENTS && (inventory.flags & COMPONENTS[component].installed_bit))
            return &COMPONENTS[component];
    }
    return nullptr;
}

void DescribeComponent(const ComponentRow& row, const AdapterInventory& inventory, const ImageCandidate& candidate,
                       char* text) {
    if (!(candidate.flags & row.info_bit)) return;
    const ComponentRow* from = DescribedFrom(row, inventory);
    if (from == nullptr) return;
    // "Boot Code 3.6 to 3.7"; "PXE 8.4.1 to CLP 2.5.10" when another image is replaced.
    const std::string installed = FirmwareVersionText(inventory.installed[from->component], from->names.triple);
    const std::string target = from == &row ? std::string() : std::string(row.names.name) + " ";
    std::snprintf(text, DESCRIPTION_SIZE, "%s %s to %s%s", from->names.name, installed.c_str(), target.c_str(),
                  FirmwareVersionText(candidate.offered[row.component], row.names.triple).c_str());
}

int ConfirmPlanned(const ComponentRow& row, const AdapterInventory& inventory, const ImageCandidate& candidate,
                   const PlannedImage& planned) {
    char description[DESCRIPTION_SIZE] = "";
    DescribeComponent(row, inventory, candidate, description);
    const std::string question = Question("Update", description);
    bool newer = planned.verdict == Verdict::Newer;
    bool same = planned.verdict == Verdict::Same;
    // In the old directory format the flasher puts an added image in the
    // place of the one it may replace, whose version it would compare.
    if (planned.forces_override) MarkRun<RUN_OVERRIDE>();
    if (newer && (candidate.flags & CAND_BC)) {
        // Newer than what is installed, but the flasher will compare it with
        // what the selected boot code image brings.
        const ComponentVersion brought = BroughtByBootCode(row, candidate.path[FIRMWARE_BOOT_CODE]);
        if (!brought.present) return AskNewer(question);
        const VersionOrder order = CompareVersions(brought.version, candidate.offered[row.component], row.names.triple);
        if (order == VersionOrder::Newer) return AskNewer(question);
        Output("The selected Boot Code image brings %s %s.\n", row.names.name,
               FirmwareVersionText(brought.version, row.names.triple).c_str());
        newer = false;
        same = order == VersionOrder::Same;
    }
    if (newer) return AskNewer(question);
    if (row.question.warning_console_only) {
        log_disable();
        Warn(row.question.warning_same, row.question.warning_older, same);
        log_enable();
    } else {
        Warn(row.question.warning_same, row.question.warning_older, same);
    }
    if (row.question.sets_override) MarkRun<RUN_OVERRIDE>();
    return AskNotNewer(question);
}

int ConfirmComponent(const ComponentRow& row, const AdapterInventory& inventory, const ImageCandidate& candidate) {
    // An image whose version is unknown is neither newer nor the same.
    PlannedImage planned;
    if (candidate.flags & row.info_bit) JudgeImage(row, inventory, candidate.offered[row.component], &planned);
    return ConfirmPlanned(row, inventory, candidate, planned);
}

void DescribeRestore(const AdapterInventory& inventory, const ImageCandidate& candidate,
                     char* text) {
    if (!(candidate.flags & CAND_BC_INFO)) return;
    const ComponentRow& boot_code = COMPONENTS[FIRMWARE_BOOT_CODE];
    const std::string offered_bc = FirmwareVersionText(candidate.offered[boot_code.component], boot_code.names.triple);
    if (inventory.flags & INV_NVRAM_DAMAGED) {
        std::snprintf(text, DESCRIPTION_SIZE, "the damaged NVRAM with Boot Code %s", offered_bc.c_str());
        return;
    }
    const std::string installed_bc =
        FirmwareVersionText(inventory.installed[boot_code.component], boot_code.names.triple);
    const RestorePlan plan = MakeRestorePlan(inventory, candidate);
    if (plan.readable) {
        // From the content: the boot code, and the option ROM of one kind
        // that is installed and in the backup, by its own name. The rest is
        // told by the lines of RestoreLines.
        if (plan.described == FIRMWARE_COMPONENTS) {
            DescribeComponent(COMPONENTS[FIRMWARE_BOOT_CODE], inventory, candidate, text);
            return;
        }
        const ComponentRow& rom = COMPONENTS[plan.described];
        const std::string now = FirmwareVersionText(plan.installed.components[rom.component].version, rom.names.triple);
        const std::string saved = FirmwareVersionText(plan.backup.components[rom.component].version, rom.names.triple);
        std::snprintf(text, DESCRIPTION_SIZE, "Boot Code %s to %s and %s %s to %s", installed_bc.c_str(),
                      offered_bc.c_str(), rom.names.name, now.c_str(), saved.c_str());
        return;
    }
    if (!(candidate.flags & CAND_PXE_INFO)) {
        DescribeComponent(COMPONENTS[FIRMWARE_BOOT_CODE], inventory, candidate, text);
        return;
    }
    const ComponentRow& pxe = COMPONENTS[FIRMWARE_PXE];
    std::snprintf(text, DESCRIPTION_SIZE, "Boot Code %s to %s and %s %s to %s", installed_bc.c_str(),
                  offered_bc.c_str(), pxe.names.name,
                  FirmwareVersionText(inventory.installed[pxe.component], pxe.names.triple).c_str(),
                  FirmwareVersionText(candidate.offered[pxe.component], pxe.names.triple).c_str());
}

namespace {

// The restore's question when the backup's content was read: the file and
// what the description leaves out come first. A newer boot code, or the
// same one with a newer image of a kind held both now and in the backup,
// is offered as newer, unless the restore removes an installed image. The
// same-version warning only when nothing changes at all, the more-recent
// one when something installed is newer than the backup's.
int ConfirmRestoreFromContent(const RestorePlan& plan, const ImageCandidate& candidate,
                              const std::string& question) {
    for (const std::string& line : RestoreLines(plan, RestorePath(candidate))) Output("%s", line.c_str());
    const auto& now = plan.installed.components;
    const auto& saved = plan.backup.components;
    const VersionOrder bc = CompareVersions(now[FIRMWARE_BOOT_CODE].version, saved[FIRMWARE_BOOT_CODE].version,
                                            COMPONENTS[FIRMWARE_BOOT_CODE].names.triple);
    bool newer = false, older = false, changes = false, removes = false;
    for (int i = FIRMWARE_BOOT_CODE + 1; i < FIRMWARE_COMPONENTS; i++) {
        const FirmwareComponent component = static_cast<FirmwareComponent>(i);
        switch (FateOf(plan, component)) {
            case ComponentFate::Changed: {
                changes = true;
                const VersionOrder order = CompareVersions(now[i].version, saved[i].version, true);
                newer = newer || order == VersionOrder::Newer;
                older = older || order == VersionOrder::Older;
                break;
            }
            case ComponentFate::Removed:
                removes = true;
                changes = true;
                break;
            case ComponentFate::Restored:
                changes = true;
                break;
            default:
                break;
        }
    }
    if (!removes && (bc == VersionOrder::Newer || (bc == VersionOrder::Same && newer))) return AskNewer(question);
    if (bc == VersionOrder::Older || older) {
        Warn(RESTORE_WARNING_SAME, RESTORE_WARNING_OLDER, false);
    } else if (bc == VersionOrder::Same && !changes) {
        Warn(RESTORE_WARNING_SAME, RESTORE_WARNING_OLDER, true);
    }
    return AskNotNewer(question);
}

}  // namespace

int ConfirmRestore(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    return ConfirmRestoreOffer(inventory, candidate, std::string());
}

int ConfirmRestoreOffer(const AdapterInventory& inventory, const ImageCandidate& candidate,
                        const std::string& first_because) {
    char description[DESCRIPTION_SIZE] = "";
    DescribeRestore(inventory, candidate, description);
    const std::string question = Question("Restore", description);
    if (candidate.flags & CAND_BC_INFO) {
        RestorePlan plan = MakeRestorePlan(inventory, candidate);
        plan.first_because = first_because;
        if (plan.damaged) {
            // Anything is better than an NVRAM that does not validate, but
            // only the NVRAM from right before the run that damaged it is
            // known to be what the adapter held.
            for (const std::string& line : RestoreLines(plan, RestorePath(candidate))) Output("%s", line.c_str());
            return first_because.empty() ? AskNotNewer(question) : AskNewer(question);
        }
        if (plan.readable) return ConfirmRestoreFromContent(plan, candidate, question);
    }
    // A file that can no longer be read whole (it was identified a moment
    // ago) is judged by what identification found.

    // Without a version of its own, PXE or IPMI counts as unchanged.
    const bool bc_known = candidate.flags & CAND_BC_INFO;
    const VersionOrder bc = OrderOf(FIRMWARE_BOOT_CODE, inventory, candidate);
    const bool bc_newer = bc_known && bc == VersionOrder::Newer;
    const bool bc_same = bc_known && bc == VersionOrder::Same;
    const VersionOrder pxe =
        (candidate.flags & CAND_PXE_INFO) ? OrderOf(FIRMWARE_PXE, inventory, candidate) : VersionOrder::Same;
    const VersionOrder ipmi =
        (candidate.flags & CAND_IPMI_INFO) ? OrderOf(FIRMWARE_IPMI, inventory, candidate) : VersionOrder::Same;

    if (bc_newer || (bc_same && (pxe == VersionOrder::Newer || ipmi == VersionOrder::Newer)))
        return AskNewer(question);
    Warn(RESTORE_WARNING_SAME, RESTORE_WARNING_OLDER, bc_same && (pxe == VersionOrder::Same || ipmi == VersionOrder::Same));
    return AskNotNewer(question);
}
