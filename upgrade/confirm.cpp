#include "upgrade/confirm.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "console/output.h"
#include "console/prompt.h"
#include "images/version_text.h"
#include "upgrade/restore_plan.h"

namespace {

// What a confirmation tells the operator about one component.
struct ComponentWarnings {
    const char* same;
    const char* older;
};

constexpr ComponentWarnings BOOT_CODE_WARNINGS = {
    .same = "*** WARNING *** - Installed Boot Code is the same version as selected Boot Code.\n",
    .older = "*** WARNING *** - Installed Boot Code is more recent than selected Boot Code.\n",
};
constexpr ComponentWarnings PXE_WARNINGS = {
    .same = "*** WARNING *** - Installed PXE is the same version as selected PXE.\n",
    .older = "*** WARNING *** - Installed PXE is more recent than selected PXE.\n",
};
constexpr ComponentWarnings IPMI_WARNINGS = {
    .same = "*** WARNING *** - Installed IPMI is the same version as selected IPMI.\n",
    .older = "*** WARNING *** - Installed IPMI is more recent than selected IPMI.\n",
};
constexpr ComponentWarnings UMP_WARNINGS = {
    .same = "*** WARNING *** - Installed UMP is the same version as selected UMP.\r\n",
    .older = "*** WARNING *** - Installed UMP is more recent than selected UMP.\r\n",
};
constexpr ComponentWarnings CLP_WARNINGS = {
    .same = "*** WARNING *** - Installed CLP is the same version as selected CLP.\n",
    .older = "*** WARNING *** - Installed CLP is more recent than selected CLP.\n",
};
constexpr ComponentWarnings RESTORE_WARNINGS = {
    .same = "*** WARNING *** - Installed firmware is the same version as selected firmware.\n",
    .older = "*** WARNING *** - Installed firmware is more recent than selected firmware.\n",
};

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
void Warn(const ComponentWarnings& warnings, bool same) { Output("%s", same ? warnings.same : warnings.older); }

// The confirmation shared by boot code, PXE, IPMI and UMP: an image whose
// version is unknown is neither newer nor the same.
int ConfirmComponent(const char* description, bool version_known, VersionOrder order,
                     const ComponentWarnings& warnings, bool console_only_warning, bool sets_override) {
    const std::string question = Question("Update", description);
    if (version_known && order == VersionOrder::Newer) return AskNewer(question);
    const bool same = version_known && order == VersionOrder::Same;
    if (console_only_warning) {
        log_disable();
        Warn(warnings, same);
        log_enable();
    } else {
        Warn(warnings, same);
    }
    if (sets_override) g_runFlags |= RUN_OVERRIDE;
    return AskNotNewer(question);
}

VersionOrder BootCodeOrder(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    return CompareVersions({inventory.bc_major, inventory.bc_minor}, {candidate.bc_major, candidate.bc_minor});
}

VersionOrder PxeOrder(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    return CompareVersions({inventory.pxe_major, inventory.pxe_minor, inventory.pxe_build},
                           {candidate.pxe_major, candidate.pxe_minor, candidate.pxe_build});
}

VersionOrder IpmiOrder(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    return CompareVersions({inventory.ipmi_major, inventory.ipmi_minor},
                           {candidate.ipmi_major, candidate.ipmi_minor});
}

}  // namespace

void DescribeBootCode(const AdapterInventory& inventory, const ImageCandidate& candidate,
                      char* text) {
    if (!(candidate.flags & CAND_BC_INFO)) return;
    std::snprintf(text, DESCRIPTION_SIZE, "Boot Code %u.%u to %u.%u", inventory.bc_major, inventory.bc_minor,
                  candidate.bc_major, candidate.bc_minor);
}

void DescribePXE(const AdapterInventory& inventory, const ImageCandidate& candidate,
                 char* text) {
    if (!(candidate.flags & CAND_PXE_INFO)) return;
    std::snprintf(text, DESCRIPTION_SIZE, "PXE %u.%u.%u to %u.%u.%u", inventory.pxe_major, inventory.pxe_minor,
                  inventory.pxe_build, candidate.pxe_major, candidate.pxe_minor, candidate.pxe_build);
}

void DescribeIPMI(const AdapterInventory& inventory, const ImageCandidate& candidate,
                  char* text) {
    if (!(candidate.flags & CAND_IPMI_INFO)) return;
    std::snprintf(text, DESCRIPTION_SIZE, "IPMI %u.%u to %u.%u", inventory.ipmi_major, inventory.ipmi_minor,
                  candidate.ipmi_major, candidate.ipmi_minor);
}

void DescribeUMP(const AdapterInventory& inventory, const ImageCandidate& candidate,
                 char* text) {
    if (!(candidate.flags & CAND_UMP_INFO)) return;
    std::snprintf(text, DESCRIPTION_SIZE, "UMP %u.%u to %u.%u", inventory.ump_major, inventory.ump_minor,
                  candidate.ump_major, candidate.ump_minor);
}

void DescribeCLP(const AdapterInventory& inventory, const ImageCandidate& candidate,
                 char* text) {
    if (!(candidate.flags & CAND_CLP_INFO)) return;
    if (inventory.flags & INV_CLP) {
        std::snprintf(text, DESCRIPTION_SIZE, "CLP %u.%u.%u to %u.%u.%u", inventory.clp_major, inventory.clp_minor,
                      inventory.clp_build, candidate.clp_major, candidate.clp_minor, candidate.clp_build);
    } else if (inventory.flags & INV_PXE) {
        std::snprintf(text, DESCRIPTION_SIZE, "PXE %u.%u.%u to CLP %u.%u.%u", inventory.pxe_major, inventory.pxe_minor,
                      inventory.pxe_build, candidate.clp_major, candidate.clp_minor, candidate.clp_build);
    } else if (inventory.flags & INV_ISCSI) {
        std::snprintf(text, DESCRIPTION_SIZE, "iSCSI %u.%u.%u to CLP %u.%u.%u", inventory.clp_major,
                      inventory.clp_minor, inventory.clp_build, candidate.clp_major, candidate.clp_minor,
                      candidate.clp_build);
    }
}

void DescribeRestore(const AdapterInventory& inventory, const ImageCandidate& candidate,
                     char* text) {
    if (!(candidate.flags & CAND_BC_INFO)) return;
    const RestorePlan plan = MakeRestorePlan(inventory, candidate);
    if (plan.readable) {
        // From the content: the boot code, and the option ROM of one kind
        // that is installed and in the backup, by its own name. The rest is
        // told by the lines of RestoreLines.
        if (plan.described == FIRMWARE_COMPONENTS) {
            DescribeBootCode(inventory, candidate, text);
            return;
        }
        const ComponentVersion& now = plan.installed.components[plan.described];
        const ComponentVersion& saved = plan.backup.components[plan.described];
        std::snprintf(text, DESCRIPTION_SIZE, "Boot Code %u.%u to %u.%u and %s %u.%u.%u to %u.%u.%u",
                      inventory.bc_major, inventory.bc_minor, candidate.bc_major, candidate.bc_minor,
                      FIRMWARE_COMPONENT_NAMES[plan.described].name, now.major, now.minor, now.build, saved.major,
                      saved.minor, saved.build);
        return;
    }
    if (!(candidate.flags & CAND_PXE_INFO)) {
        DescribeBootCode(inventory, candidate, text);
        return;
    }
    std::snprintf(text, DESCRIPTION_SIZE, "Boot Code %u.%u to %u.%u and PXE %u.%u.%u to %u.%u.%u", inventory.bc_major,
                  inventory.bc_minor, candidate.bc_major, candidate.bc_minor, inventory.pxe_major,
                  inventory.pxe_minor, inventory.pxe_build, candidate.pxe_major, candidate.pxe_minor,
                  candidate.pxe_build);
}

int ConfirmBootCode(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    char description[DESCRIPTION_SIZE] = "";
    DescribeBootCode(inventory, candidate, description);
    return ConfirmComponent(description, candidate.flags & CAND_BC_INFO, BootCodeOrder(inventory, candidate),
                            BOOT_CODE_WARNINGS, /*console_only_warning=*/false, /*sets_override=*/true);
}

int ConfirmPXE(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    char description[DESCRIPTION_SIZE] = "";
    DescribePXE(inventory, candidate, description);
    return ConfirmComponent(description, candidate.flags & CAND_PXE_INFO, PxeOrder(inventory, candidate),
                            PXE_WARNINGS, /*console_only_warning=*/false, /*sets_override=*/true);
}

int ConfirmIPMI(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    char description[DESCRIPTION_SIZE] = "";
    DescribeIPMI(inventory, candidate, description);
    return ConfirmComponent(description, candidate.flags & CAND_IPMI_INFO, IpmiOrder(inventory, candidate),
                            IPMI_WARNINGS, /*console_only_warning=*/false, /*sets_override=*/true);
}

int ConfirmUMP(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    char description[DESCRIPTION_SIZE] = "";
    DescribeUMP(inventory, candidate, description);
    const VersionOrder order =
        CompareVersions({inventory.ump_major, inventory.ump_minor}, {candidate.ump_major, candidate.ump_minor});
    // The UMP warning is for the operator only, and UMP never forces later runs.
    return ConfirmComponent(description, candidate.flags & CAND_UMP_INFO, order, UMP_WARNINGS,
                            /*console_only_warning=*/true, /*sets_override=*/false);
}

int ConfirmCLP(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    char description[DESCRIPTION_SIZE] = "";
    DescribeCLP(inventory, candidate, description);
    const std::string question = Question("Update", description);
    bool newer = false;
    bool same = false;
    if (candidate.flags & CAND_CLP_INFO) {
        if (inventory.flags & (INV_CLP | INV_ISCSI)) {
            const VersionOrder order =
                CompareVersions({inventory.clp_major, inventory.clp_minor, inventory.clp_build},
                                {candidate.clp_major, candidate.clp_minor, candidate.clp_build});
            newer = order == VersionOrder::Newer;
            same = order == VersionOrder::Same;
        }
        // CLP replaces an installed PXE agent: always an upgrade, always forced.
        if (inventory.flags & INV_PXE) {
            g_runFlags |= RUN_OVERRIDE;
            newer = true;
        }
    }
    if (newer) return AskNewer(question);
    Warn(CLP_WARNINGS, same);
    g_runFlags |= RUN_OVERRIDE;
    return AskNotNewer(question);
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
    for (const std::string& line : RestoreLines(plan, candidate.bc_path)) Output("%s", line.c_str());
    const auto& now = plan.installed.components;
    const auto& saved = plan.backup.components;
    const VersionOrder bc = CompareVersions({now[FIRMWARE_BOOT_CODE].major, now[FIRMWARE_BOOT_CODE].minor},
                                            {saved[FIRMWARE_BOOT_CODE].major, saved[FIRMWARE_BOOT_CODE].minor});
    bool newer = false, older = false, changes = false, removes = false;
    for (int i = FIRMWARE_BOOT_CODE + 1; i < FIRMWARE_COMPONENTS; i++) {
        const FirmwareComponent component = static_cast<FirmwareComponent>(i);
        switch (FateOf(plan, component)) {
            case ComponentFate::Changed: {
                changes = true;
                const VersionOrder order = CompareVersions({now[i].major, now[i].minor, now[i].build},
                                                           {saved[i].major, saved[i].minor, saved[i].build});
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
        Warn(RESTORE_WARNINGS, false);
    } else if (bc == VersionOrder::Same && !changes) {
        Warn(RESTORE_WARNINGS, true);
    }
    return AskNotNewer(question);
}

}  // namespace

int ConfirmRestore(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    char description[DESCRIPTION_SIZE] = "";
    DescribeRestore(inventory, candidate, description);
    const std::string question = Question("Restore", description);
    if (candidate.flags & CAND_BC_INFO) {
        const RestorePlan plan = MakeRestorePlan(inventory, candidate);
        if (plan.readable) return ConfirmRestoreFromContent(plan, candidate, question);
    }
    // A file that can no longer be read whole (it was identified a moment
    // ago) is judged by what identification found.

    // Without a version of its own, PXE or IPMI counts as unchanged.
    const bool bc_known = candidate.flags & CAND_BC_INFO;
    const VersionOrder bc = BootCodeOrder(inventory, candidate);
    const bool bc_newer = bc_known && bc == VersionOrder::Newer;
    const bool bc_same = bc_known && bc == VersionOrder::Same;
    const VersionOrder pxe =
        (candidate.flags & CAND_PXE_INFO) ? PxeOrder(inventory, candidate) : VersionOrder::Same;
    const VersionOrder ipmi =
        (candidate.flags & CAND_IPMI_INFO) ? IpmiOrder(inventory, candidate) : VersionOrder::Same;

    if (bc_newer || (bc_same && (pxe == VersionOrder::Newer || ipmi == VersionOrder::Newer)))
        return AskNewer(question);
    Warn(RESTORE_WARNINGS, bc_same && (pxe == VersionOrder::Same || ipmi == VersionOrder::Same));
    return AskNotNewer(question);
}
