// The operator's questions: confirmation of each candidate image, with the
// change descriptions and version orders they are asked on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "run/components.h"
#include "run/state.h"

// One-line descriptions of a change ("Boot Code 3.6 to 3.7") into `text`, a
// buffer of DESCRIPTION_SIZE bytes. Each writes it only when the candidate's version is known (see each routine) and
// leaves it untouched otherwise.
void DescribeBootCode(const AdapterInventory& inventory, const ImageCandidate& candidate,
                      char* text);
void DescribePXE(const AdapterInventory& inventory, const ImageCandidate& candidate,
                 char* text);
void DescribeIPMI(const AdapterInventory& inventory, const ImageCandidate& candidate,
                  char* text);
void DescribeUMP(const AdapterInventory& inventory, const ImageCandidate& candidate,
                 char* text);
void DescribeCLP(const AdapterInventory& inventory, const ImageCandidate& candidate,
                 char* text);
void DescribeRestore(const AdapterInventory& inventory, const ImageCandidate& candidate,
                     char* text);

// Asks whether to program the candidate: a newer image defaults to yes, any
// other (same, older, version unknown) is warned about and defaults to no.
// Each image is compared with the installed image of its own kind; one of a
// kind the adapter does not hold (CLP) is added and offered as newer. A PXE
// or CLP image is newer only when it is newer than the one the boot code
// image selected for this run brings as well, which the flasher compares it
// with (a line names that version). Results are those of PromptYesNoQuit.
// All but ConfirmUMP and ConfirmRestore set RUN_OVERRIDE when the image is
// not newer; ConfirmCLP also when it adds CLP where a PXE agent is
// installed, whose place it takes in the old directory format.
//
// The component's description and question, read from its row
// (run/components.h): DescribeComponent writes "<name> <installed> to
// <offered>" when the candidate's version is known; ConfirmComponent asks
// with the row's comparison, warnings and override. Describe* and Confirm*
// but the restore's are these for one row each.
// The row whose installed image names the installed side of the change:
// the row itself, or the first of those it replaces that is installed (the
// iSCSI image that a CLP image takes the place of); null when none is.
const ComponentRow* DescribedFrom(const ComponentRow& row, const AdapterInventory& inventory);
void DescribeComponent(const ComponentRow& row, const AdapterInventory& inventory, const ImageCandidate& candidate,
                       char* text);
int ConfirmComponent(const ComponentRow& row, const AdapterInventory& inventory, const ImageCandidate& candidate);
int ConfirmBootCode(const AdapterInventory& inventory, const ImageCandidate& candidate);
int ConfirmPXE(const AdapterInventory& inventory, const ImageCandidate& candidate);
int ConfirmIPMI(const AdapterInventory& inventory, const ImageCandidate& candidate);
int ConfirmUMP(const AdapterInventory& inventory, const ImageCandidate& candidate);
int ConfirmCLP(const AdapterInventory& inventory, const ImageCandidate& candidate);
int ConfirmRestore(const AdapterInventory& inventory, const ImageCandidate& candidate);
// ConfirmRestore of a backup offered first for `first_because` (the words
// its "Backup" line adds; empty: not offered first). On an adapter whose
// NVRAM is damaged the first backup is the default answer, any other not.
int ConfirmRestoreOffer(const AdapterInventory& inventory, const ImageCandidate& candidate,
                        const std::string& first_because);
