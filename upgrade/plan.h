// The upgrade's plan of one adapter, as a value: for each component the
// image files the firmware repository offers the adapter, in the order the
// run meets them, each with its version and the verdict on it. PlanUpgrade
// reads the repository and decides; it asks nothing, flashes nothing and
// changes no record of the run. Its readers:
// - the questions (upgrade/candidates.h) ask about the images of the plan
//   and record the accepted ones in the adapter's ImageCandidate;
// - the execution (upgrade/flash_stages.h) flashes what was accepted;
// - PendingUpdates says what a silent run without -F would flash: the first
//   newer image of each component (telvar-nvram updates, its metric and the
//   fleet's pending column).
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "adapters/discovery.h"
#include "console/output.h"
#include "images/nvram_contents.h"
#include "run/components.h"
#include "run/state.h"

// How an image compares with what the adapter holds of its kind.
enum class Verdict {
    Newer,    // offered as newer: the question defaults to yes
    Same,     // the installed version; the question warns and defaults to no
    Older,    // older than the installed one (or than what the boot code image brings)
    Refused,  // never offered: `why` says why
};

// What identification read of an image file: the versions it offers, and
// for a whole NVRAM image the PCI identity and MAC address it was saved
// with; the bits are the candidate record's CAND_*_INFO bits.
struct ImageIdentity {
    uint32_t flags = 0;
    std::array<FirmwareVersion, FIRMWARE_COMPONENTS> offered{};
    uint16_t device_id = 0, subsys_device_id = 0, vendor_id = 0, subsys_vendor_id = 0;
    char mac[MAC_TEXT_SIZE] = {};
};

// One image file the repository offers for a component.
struct PlannedImage {
    std::string image;  // its path
    Verdict verdict = Verdict::Refused;
    std::string why;  // Refused: why, in words
    // What identification read of the file: for a component found by
    // listing, the whole image's identity and versions; otherwise the
    // component's offered version and its bit.
    ImageIdentity identity;
    // Offered: the adapter holds no image of the component's kind, which
    // this one adds (CLP); `forces_override` when the image it may take the
    // place of is installed.
    bool adds = false;
    bool forces_override = false;
    // The lines reading the file printed, said by the questions where the
    // run meets the file.
    std::vector<HeldLine> lines;
};

struct ComponentPlan {
    bool examined = false;             // the adapter's inventory asks for this component
    bool read = false;                 // its directory was listed or its index file read
    std::vector<HeldLine> read_lines;  // what listing or reading the index printed
    std::vector<PlannedImage> images;  // in the order the run meets them
};

struct UpgradePlan {
    std::array<ComponentPlan, FIRMWARE_COMPONENTS> components;
};

// Where the planner reads the firmware repository: the installation's
// directories and index files, or, for tests and fuzzing, a listing text in
// place of listing the boot code directory, or an open index file in place
// of the named component's.
struct FirmwareRepository {
    const std::string* listing = nullptr;
    FirmwareComponent indexed = FIRMWARE_COMPONENTS;
    FILE* index = nullptr;
};

// The plan of the adapter with these records: every component of
// FLASH_ORDER that the adapter's inventory asks for (UMP only on a
// UMP-capable adapter).
UpgradePlan PlanUpgrade(const AdapterRecord& record, const AdapterInventory& inventory,
                        const FirmwareRepository& repository = {});

// One component's part of the plan, whatever the adapter's family.
ComponentPlan PlanComponent(const ComponentRow& row, const AdapterRecord& record, const AdapterInventory& inventory,
                            const FirmwareRepository& repository = {});

// Whether identification read `identity` as a whole NVRAM image of the
// adapter with `inventory`: its PCI identity and, with `match_mac`, its MAC.
// (The candidate record itself is read so too.)
template <typename Identity>
bool IsImageOf(const AdapterInventory& inventory, const Identity& identity, bool match_mac) {
    if (!(identity.flags & CAND_BC_INFO) || !(PciIdentityOf(identity) == PciIdentityOf(inventory))) return false;
    return !match_mac || FieldText(identity.mac) == FieldText(inventory.mac);
}
// Records `planned`, an image of `row`, in the adapter's candidate record as
// the accepted image's record holds it: for a component found by listing,
// the whole image's identity and versions; otherwise the row's version and
// its bit. Its path goes to the row's path field; the selected bit is the
// caller's.
void TakeImage(const ComponentRow& row, const PlannedImage& planned, ImageCandidate* candidate);

// The verdict on an image of `row` at `offered` for an adapter with
// `inventory`: compared with the installed image of the same kind, or, for
// a row that may replace other kinds (CLP), added where none of its own is
// installed. Sets `planned->verdict`, `adds` and `forces_override`.
void JudgeImage(const ComponentRow& row, const AdapterInventory& inventory, const FirmwareVersion& offered,
                PlannedImage* planned);
// The image of the row's kind that the boot code image at `boot_code_image`
// brings, for a kind the flasher compares with what the NVRAM holds when it
// runs (after the boot code stage); not present for other kinds or an image
// that holds none.
ComponentVersion BroughtByBootCode(const ComponentRow& row, const char* boot_code_image);

// The image of each component that a silent run without -F would accept:
// the first newer one, also newer than what the accepted boot code image
// brings. An index into the component's images, or -1.
std::array<int, FIRMWARE_COMPONENTS> SilentChoices(const UpgradePlan& plan);

// One image the execution pass would flash.
struct PendingUpdate {
    const char* component;  // as the history names it: boot_code, pxe, ipmi, ump, clp
    // "" where the utility does not know it; the other kind of image the
    // image replaces, named, where that is installed instead ("iSCSI 2.3.4")
    std::string installed;
    std::string available;    // the image's version; "" where not known
    std::string image;        // the image file
    std::string description;  // the change as the run would print it: "Boot Code 3.6 to 3.7"
};

// What a silent run without -F would flash on the adapter, in the order it
// flashes.
std::vector<PendingUpdate> PendingUpdates(const UpgradePlan& plan, const AdapterInventory& inventory);

// Reading the repository, shared with the restore's selection: the names
// of a listing (split at white space, long names cut into pieces of a path
// field's length), a directory listed so (false, printed, when it cannot
// be), and a name joined to its directory in a path field (false, traced,
// for a name that leads out of it or does not fit).
void SplitListing(const std::string& listing, std::vector<std::string>& names);
bool ListDirectory(const char* directory, std::vector<std::string>& names);
bool JoinCandidatePath(const char* directory, const std::string& name, char (&path)[IMAGE_PATH_SIZE]);
// The trace line of a file identification could not read, ended by `end`.
void TraceUnreadable(const char* path, const char* end);
