// The five things dravel does, each in two steps: a check of the image
// against the adapter that changes nothing (so that a refused image leaves
// no trace, not even a backup), and the programming after the backup.
#pragma once

#include <cstdint>
#include <string>

#include "sim/flasher/dravel.h"
#include "nvramlib/directory.h"

// An image to be recorded in a directory entry of the NVRAM (-mba, seprg).
struct EntryPlan {
    uint32_t type = 0;
    Bytes image;                // whole words
    uint32_t sram_start = 0;
    bool replaces = false;      // an entry in use is replaced, else a free one taken
    uint32_t index = 0;         // the entry replaced or taken
    bool unchanged = false;     // the entry already holds exactly this image
    std::string version_text;   // seprg: the file's version text, for its progress lines
};

// -bc: a whole NVRAM image no larger than the NVRAM, keeping the adapter's
// own MAC address. Fills `target` with the NVRAM content to be.
int CheckBootCode(const DravelRequest& request, const Bytes& image, const Bytes& current, Bytes* target);

// restorenvram: a whole NVRAM image of exactly the NVRAM's size with a
// valid bootstrap area; it becomes the content as it is.
int CheckRestore(const DravelRequest& request, const Bytes& image, const Bytes& current, Bytes* target);

// -mba: a PXE, iSCSI or CLP option-ROM image. It replaces the image of the
// same kind (old directory format: the first image signed 55 AA), or takes
// a free entry.
int CheckOptionRom(const DravelRequest& request, const Bytes& image, const Bytes& current, EntryPlan* plan);

// seprg -a: a management firmware file, recorded as the type 3 image whose
// version text is the file's.
int CheckManagement(const DravelRequest& request, const Bytes& image, EntryPlan* plan);

// Places the plan's image with the programming library's allocation (which
// may first move images down to make room, so `current` is read again) and
// fills `target`. `after_failure` ends a failure line.
int PlaceEntryImage(EntryPlan* plan, Bytes* current, Bytes* target, const std::string& after_failure);

// -ump: a UMP firmware file for a UMP-capable adapter.
int CheckUmp(const DravelRequest& request, const Bytes& image);
// Programs it unless the adapter holds it already, and reads it back.
int ProgramUmp(const Bytes& image, const std::string& after_failure);
