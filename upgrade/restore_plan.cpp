/*
 * Works out what restoring a backup file would do to the current adapter and words it three ways.
 * MakeRestorePlan reads the file's content and modification time against the inventory and picks
 * the option ROM the description names. FateOf classes each component by presence and version on
 * both sides. RestoreLines builds the question's lines with display names, while BackupHoldsText
 * and RestoreChangesText build the history's comma- and semicolon-joined texts with the
 * components' keys.
 */
#include "upgrade/restore_plan.h"

#include <sys/stat.h>
#include <time.h>

#include <vector>

#include "adapters/file_info.h"
#include "console/format.h"

namespace {

// "PXE 8.4.1"
std::string Named(const RestorePlan& plan, FirmwareComponent component, bool from_backup) {
    // Named and Keyed differ only in the label taken from COMPONENTS; from_backup picks whose
    // version is printed.
    const ComponentVersion& version =
        from_backup ? plan.backup.components[component] : plan.installed.components[component];
    return std::string(COMPONENTS[component].names.name) + " " + ComponentVersionText(component, version);
}

// "pxe 8.4.1"
std::string Keyed(const RestorePlan& plan, FirmwareComponent component, bool from_backup) {
    const ComponentVersion& version =
        from_backup ? plan.backup.components[component] : plan.installed.components[component];
    return std::string(COMPONENTS[component].names.key) + " " + ComponentVersionText(component, version);
}

// Only the version field is compared; FateOf checks presence on both sides before calling this.
bool SameVersion(const ComponentVersion& a, const ComponentVersion& b) {
    return a.version == b.version;
}

}  // namespace

RestorePlan MakeRestorePlan(const AdapterInventory& inventory, const ImageCandidate& candidate) {
    RestorePlan plan;
    plan.installed = InstalledContents(inventory);
    plan.damaged = (inventory.flags & INV_NVRAM_DAMAGED) != 0;
    plan.damage = inventory.nvram_damage;
    std::vector<uint8_t> data;
    uint32_t size = 0;
    // A file that cannot be loaded, or whose content the reader rejects, leaves readable false,
    // and the plan carries only the installed side and the damage flags.
    if (UtilReadFileMemAlloc(RestorePath(candidate), 0, 0, FIRMWARE_FILE_LIMIT, &size, &data))
        plan.readable = ReadFirmwareContents(data.data(), size, &plan.backup);
    struct stat status;
    // The time is taken apart from the read, so a file that exists but cannot be parsed still gets
    // its saved time.
    if (stat(RestorePath(candidate), &status) == 0) {
        plan.saved = UtcText(status.st_mtime, UTC_READABLE);
        plan.saved_rfc3339 = UtcText(status.st_mtime, UTC_RFC3339);
    }
    if (plan.readable) {
        // The first of PXE, iSCSI and CLP held on both sides is chosen, in that order: with PXE
        // installed only and iSCSI on both sides, iSCSI is described. With none, described stays
        // FIRMWARE_COMPONENTS, which matches no component.
        for (const FirmwareComponent rom : {FIRMWARE_PXE, FIRMWARE_ISCSI, FIRMWARE_CLP}) {
            if (plan.installed.components[rom].present && plan.backup.components[rom].present) {
                plan.described = rom;
                break;
            }
        }
    }
    return plan;
}

ComponentFate FateOf(const RestorePlan& plan, FirmwareComponent component) {
    const ComponentVersion& now = plan.installed.components[component];
    const ComponentVersion& saved = plan.backup.components[component];
    // UMP is decided before the backup is looked at: installed means Untouched whatever the backup
    // holds.
    if (component == FIRMWARE_UMP) return now.present ? ComponentFate::Untouched : ComponentFate::Absent;
    if (now.present && saved.present) return SameVersion(now, saved) ? ComponentFate::Kept : ComponentFate::Changed;
    if (now.present) return ComponentFate::Removed;
    if (saved.present) return ComponentFate::Restored;
    return ComponentFate::Absent;
}

std::vector<std::string> RestoreLines(const RestorePlan& plan, const char* path) {
    std::vector<std::string> lines;
    std::string line = plan.saved.empty() ? Format("Backup %s", path) : Format("Backup %s, saved %s", path, plan.saved.c_str());
    // first_because is filled only for the backup offered first, so the others get the bare line.
    if (!plan.first_because.empty()) line += ": " + plan.first_because;
    lines.push_back(line + "\n");
    // An unreadable backup yields just the Backup line, with no component facts.
    if (!plan.readable) return lines;
    // Nothing installed can be read: the backup replaces the content whole.
    if (plan.damaged) {
        std::string holds;
        for (int i = 0; i < FIRMWARE_COMPONENTS; i++) {
            const FirmwareComponent component = static_cast<FirmwareComponent>(i);
            // The held components are listed in enumeration order, joined by commas, by display
            // name and the backup's version.
            if (plan.backup.components[component].present) holds += (holds.empty() ? "" : ", ") + Named(plan, component, true);
        }
        lines.push_back("The restore writes the backup over the damaged NVRAM; the backup holds " + holds + ".\n");
        return lines;
    }
    for (int i = 0; i < FIRMWARE_COMPONENTS; i++) {
        const FirmwareComponent component = static_cast<FirmwareComponent>(i);
        // The description names the boot code and the option ROM it chose.
        if (component == FIRMWARE_BOOT_CODE || component == plan.described) continue;
        switch (FateOf(plan, component)) {
            case ComponentFate::Absent:
            // A component kept at the same version, or in neither, adds no line.
            case ComponentFate::Kept:
                break;
            case ComponentFate::Changed:
                lines.push_back(Format("The restore also changes %s to %s.\n", Named(plan, component, false).c_str(),
                                       ComponentVersionText(component, plan.backup.components[component]).c_str()));
                break;
            case ComponentFate::Removed:
                lines.push_back(Format("*** WARNING *** - The restore removes %s, which the backup does not hold.\n",
                                       Named(plan, component, false).c_str()));
                break;
            case ComponentFate::Restored:
                lines.push_back(Format("The restore brings back %s, which is not installed.\n",
                                       Named(plan, component, true).c_str()));
                break;
            case ComponentFate::Untouched:
                lines.push_back(Format("UMP firmware is not kept in the NVRAM and cannot be restored: %s stays.\n",
                                       Named(plan, component, false).c_str()));
                break;
        }
    }
    return lines;
}

std::string BackupHoldsText(const RestorePlan& plan) {
    std::string text;
    // An unreadable backup gives an empty text, as does a readable one that holds nothing.
    if (!plan.readable) return text;
    for (int i = 0; i < FIRMWARE_COMPONENTS; i++) {
        const FirmwareComponent component = static_cast<FirmwareComponent>(i);
        if (!plan.backup.components[component].present) continue;
        text += (text.empty() ? "" : ", ") + Keyed(plan, component, true);
    }
    return text;
}

std::string RestoreChangesText(const RestorePlan& plan) {
    std::string text;
    if (!plan.readable) return text;
    // A damaged NVRAM gives one phrase with the damage text and everything the backup holds, in
    // place of per-component changes.
    if (plan.damaged) return "damaged nvram (" + plan.damage + ") to " + BackupHoldsText(plan);
    for (int i = 0; i < FIRMWARE_COMPONENTS; i++) {
        const FirmwareComponent component = static_cast<FirmwareComponent>(i);
        std::string part;
        switch (FateOf(plan, component)) {
            case ComponentFate::Absent:
                break;
            // Unlike RestoreLines, a kept component is listed too, as its version to the same
            // version, so the record names every version the restore leaves.
            case ComponentFate::Kept:
            case ComponentFate::Changed:
                part = Keyed(plan, component, false) + " to " +
                       ComponentVersionText(component, plan.backup.components[component]);
                break;
            case ComponentFate::Removed:
                part = "removes " + Keyed(plan, component, false);
                break;
            case ComponentFate::Restored:
                part = "brings back " + Keyed(plan, component, true);
                break;
            case ComponentFate::Untouched:
                // UMP keeps its installed version: the backup side is never printed for it.
                part = Keyed(plan, component, false) + " stays";
                break;
        }
        // Parts are joined with semicolons only between non-empty parts, so absent components
        // leave no stray separators.
        if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
    }
    return text;
}
