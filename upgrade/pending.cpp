#include "upgrade/pending.h"

#include <cstdio>

#include "images/version_text.h"
#include "run/components.h"
#include "run/state.h"
#include "upgrade/candidates.h"
#include "upgrade/confirm.h"
#include "upgrade/flash_stages.h"

namespace {

// The state a selection changes, put back whatever happens.
class HeldBackSelection {
public:
    HeldBackSelection()
        : flags_(g_runFlags),
          log_(g_logFile),
          inventory_flags_(g_inventory[g_currentAdapter].flags),
          candidate_(g_candidates[g_currentAdapter]) {
        // Silent without -F: the questions take their silent answers, so a
        // same or older image is refused as the run would refuse it. With
        // the log marked open but no stream, Output and log_write write
        // nowhere, even after the selection's log_enable calls; silent mode
        // keeps the console and the trace channel quiet.
        g_runFlags = RUN_SILENT | RUN_LOG_OPEN;
        g_logFile = nullptr;
        g_candidates[g_currentAdapter] = ImageCandidate{};
    }
    ~HeldBackSelection() {
        g_runFlags = flags_;
        g_logFile = log_;
        g_inventory[g_currentAdapter].flags = inventory_flags_;
        g_candidates[g_currentAdapter] = candidate_;
    }
    HeldBackSelection(const HeldBackSelection&) = delete;
    HeldBackSelection& operator=(const HeldBackSelection&) = delete;

private:
    RunFlags flags_;
    FILE* log_;
    uint32_t inventory_flags_;
    ImageCandidate candidate_;
};

}  // namespace

std::vector<PendingUpdate> PendingUpdatesOfCurrentAdapter() {
    std::vector<PendingUpdate> pending;
    HeldBackSelection held;
    SelectUpgradeImages();
    const AdapterInventory& inventory = g_inventory[g_currentAdapter];
    const ImageCandidate& candidate = g_candidates[g_currentAdapter];
    // The execution pass's stages in their order.
    for (const FirmwareComponent id : FLASH_ORDER) {
        const ComponentRow& stage = COMPONENTS[id];
        if (!(candidate.flags & stage.selected_bit)) continue;
        FlashVersions versions = VersionsOf(stage.selected_bit, inventory, candidate);
        // Where another kind of image is installed in its place, that image,
        // named: "iSCSI 2.3.4" for a CLP image that replaces it.
        const ComponentRow* in_place = DescribedFrom(stage, inventory);
        if (versions.installed.empty() && in_place != nullptr && in_place != &stage)
            versions.installed = std::string(in_place->name) + " " +
                                 FirmwareVersionText(inventory.*in_place->installed, in_place->triple);
        char description[DESCRIPTION_SIZE] = "";
        DescribeComponent(stage, inventory, candidate, description);
        pending.push_back({versions.component, versions.installed, versions.image,
                           FieldText(candidate.*stage.path), description});
    }
    return pending;
}
