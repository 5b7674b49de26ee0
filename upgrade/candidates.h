// Candidate discovery: for the current adapter, find the image files that
// could replace each installed component, have them identified and
// confirmed, and record the accepted one in the adapter's ImageCandidate.
// Boot code and restore images are found by listing their directory and
// matching each file's content with the adapter; PXE, IPMI, UMP and CLP
// images through an index file of PCI identity keys and file names.
// An answer of quit sets RUN_CANCELLED; none of the routines tests it.
// What tells the components apart is their row (run/components.h).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "run/components.h"

// Restore mode. Returns false when the backup directory holds no file at
// all (printed); the run then ends with nothing done.
bool SelectRestore();
// Restore mode with the backup named by the caller instead of chosen at a
// question: the file at `path` becomes the current adapter's restore
// candidate (CAND_RESTORE) when it is read as a whole NVRAM image of this
// adapter, the same PCI identity and MAC as SelectRestore demands. Otherwise
// nothing is selected and `*why` says why, without a line end.
bool SelectRestoreFile(const std::string& path, std::string* why);
void SelectBootCode();
void SelectPXE();
void SelectIPMI();
// Only for UMP-capable adapters.
void SelectUMP();
void SelectCLP();
// The upgrade's selection for the current adapter, in the order its questions
// are asked: boot code, then PXE, IPMI, UMP (UMP-capable adapters only) and
// CLP. A quit at boot code skips the rest; a quit later still lets the
// remaining components ask. The upgrade driver and the pending-update report
// both select through here.
void SelectUpgradeImages();

// The same selection over text given by the caller, for tests and fuzzing:
// the names a directory listing yields (split at white space, long names cut
// into pieces of a path field's length), SelectBootCode or SelectRestore on
// such a listing instead of the directory's, and the index-driven routines
// on an open index file instead of their fixed one.
void SplitListing(const std::string& listing, std::vector<std::string>& names);
bool SelectFromListing(bool restore, const std::string& listing);
// A component whose row has no index file selects nothing here.
void SelectFromIndex(FirmwareComponent component, FILE* index);
