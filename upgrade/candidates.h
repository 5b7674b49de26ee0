// The selection's questions: for one adapter, ask about the images its plan
// (upgrade/plan.h) offers, in the run's order, and record the accepted one
// of each component in the adapter's ImageCandidate; and the restore's
// selection of a saved backup. Boot code and restore images are found by
// listing their directory and matching each file's content with the
// adapter; PXE, IPMI, UMP and CLP images through an index file of PCI
// identity keys and file names. An answer of quit sets RUN_CANCELLED; none
// of the routines tests it. What tells the components apart is their row
// (run/components.h).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "run/components.h"
#include "run/state.h"
#include "upgrade/plan.h"

// Restore mode. Returns false when the backup directory holds no file at
// all (printed); the run then ends with nothing done. The adapter must be
// the library's current adapter: whether a backup can be written on it is
// asked of the library.
bool SelectRestore(const AdapterRecords& adapter);
// Restore mode with the backup named by the caller instead of chosen at a
// question: the file at `path` becomes the adapter's restore candidate
// (CAND_RESTORE) when it is read as a whole NVRAM image of this adapter, the
// same PCI identity and MAC as SelectRestore demands. Otherwise nothing is
// selected and `*why` says why, without a line end.
bool SelectRestoreFile(const AdapterRecords& adapter, const std::string& path, std::string* why);
// The upgrade's questions over the adapter's plan, in the order they are
// asked: SelectBootCode, then SelectPXE, SelectIPMI, SelectUMP (the plan
// offers UMP images to UMP-capable adapters only) and SelectCLP. A quit at
// boot code skips the rest; a quit later still lets the remaining
// components ask.
void SelectUpgradeImages(const UpgradePlan& plan, const AdapterRecords& adapter);
// One component's questions over its images in the plan, each the row's
// walk (run/components.h) under the component's name.
void SelectBootCode(const UpgradePlan& plan, const AdapterRecords& adapter);
void SelectPXE(const UpgradePlan& plan, const AdapterRecords& adapter);
void SelectIPMI(const UpgradePlan& plan, const AdapterRecords& adapter);
void SelectUMP(const UpgradePlan& plan, const AdapterRecords& adapter);
void SelectCLP(const UpgradePlan& plan, const AdapterRecords& adapter);

// The same selection over text given by the caller, for tests and fuzzing:
// the boot code's questions or the restore's over the names a listing text
// yields, and an index-driven component's over an open index file instead of
// its fixed one (a component whose row has no index file asks nothing).
bool SelectFromListing(const AdapterRecords& adapter, bool restore, const std::string& listing);
void SelectFromIndex(const AdapterRecords& adapter, FirmwareComponent component, FILE* index);
