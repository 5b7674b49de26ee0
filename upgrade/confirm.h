// The operator's questions: confirmation of each candidate image, with the
// change descriptions and version orders they are asked on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "run/components.h"
#include "run/state.h"

struct PlannedImage;

// The restore's one-line description of the change ("Boot Code 3.6 to 3.7
// and PXE 8.3.4 to 9.0.1") into `text`, a buffer of DESCRIPTION_SIZE bytes;
// written only when the backup's boot code version is known, left untouched
// otherwise.
void DescribeRestore(const AdapterInventory& inventory, const ImageCandidate& candidate, char* text);

// Asks whether to program the candidate: a newer image defaults to yes, any
// other (same, older, version unknown) is warned about and defaults to no.
// Each image is compared with the installed image of its own kind; one of a
// kind the adapter does not hold (CLP) is added and offered as newer. A PXE
// or CLP image is newer only when it is newer than the one the boot code
// image selected for this run brings as well, which the flasher compares it
// with (a line names that version). Results are those of PromptYesNoQuit.
// A row with `sets_override` sets RUN_OVERRIDE when the image is not newer;
// an image that adds CLP where a PXE agent is installed sets it too, as it
// takes the agent's place in the old directory format.
//
// The component's description and question, read from its row
// (run/components.h): DescribeComponent writes "<name> <installed> to
// <offered>" when the candidate's version is known. ConfirmPlanned asks
// about an image of the plan, which the candidate record now holds, on the
// plan's verdict; ConfirmComponent judges the candidate's version itself
// (unknown: neither newer nor the same) and asks so.
// The row whose installed image names the installed side of the change:
// the row itself, or the first of those it replaces that is installed (the
// iSCSI image that a CLP image takes the place of); null when none is.
const ComponentRow* DescribedFrom(const ComponentRow& row, const AdapterInventory& inventory);
void DescribeComponent(const ComponentRow& row, const AdapterInventory& inventory, const ImageCandidate& candidate,
                       char* text);
int ConfirmComponent(const ComponentRow& row, const AdapterInventory& inventory, const ImageCandidate& candidate);
int ConfirmPlanned(const ComponentRow& row, const AdapterInventory& inventory, const ImageCandidate& candidate,
                   const PlannedImage& planned);
int ConfirmRestore(const AdapterInventory& inventory, const ImageCandidate& candidate);
// ConfirmRestore of a backup offered first for `first_because` (the words
// its "Backup" line adds; empty: not offered first). On an adapter whose
// NVRAM is damaged the first backup is the default answer, any other not.
int ConfirmRestoreOffer(const AdapterInventory& inventory, const ImageCandidate& candidate,
                        const std::string& first_because);
