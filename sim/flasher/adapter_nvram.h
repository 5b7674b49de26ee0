// The flasher's access to its one adapter: found by MAC among the adapters
// the library serves, made the current adapter (g_currentAdapter) and kept
// in diagnostic mode while the flasher runs.
#pragma once

#include <cstdint>
#include <string>

#include "sim/flasher/dravel.h"

// Starts the library and makes the adapter whose `mac` (or, with `by_alt`,
// `mac_alt`) equals `mac` regardless of case the current one, in diagnostic
// mode. Returns 0 or the DravelFail status.
int OpenDravelAdapter(const std::string& mac, bool by_alt);

// Leaves diagnostic mode and shuts the library down.
void CloseDravelAdapter();

// Validates the adapter's bootstrap area and learns its NVRAM size. With
// `damaged_ok` an NVRAM whose bootstrap area is not valid (an interrupted
// upgrade) still yields the size the part reports. Returns 0 or the
// DravelFail status.
int LearnNvramSize(bool damaged_ok, uint32_t* size);

struct NvramGeometry;
struct NvramIdentity;

// How the adapter's part tells its size (GetNvramGeometry). Returns 0 or
// the DravelFail status.
int LearnPartGeometry(NvramGeometry* geometry);

// The size of the part a whole-NVRAM image of `image_size` bytes is to be
// restored to, learnt from the device and never from the content it holds
// now (which may state a size of 0, show the magic at a probe offset or be
// erased): the size the configuration register gives, or else, where the
// part tells its size by its content, `image_size` when the part holds a
// word at its end. Returns 0 or the DravelFail status.
int LearnRestoreSize(const NvramGeometry& geometry, uint32_t image_size, uint32_t* size);

// Refuses `target`, the whole NVRAM about to be left, unless it reads back
// (CheckNvramReadsBack) keeping `keep`. Returns 0 or the DravelFail status
// DRAVEL_WOULD_NOT_READ_BACK, whose line ends with `after`.
int CheckTargetReadsBack(const Bytes& target, const NvramGeometry& geometry, const NvramIdentity* keep,
                         const std::string& after);

// Reads the first `size` bytes of the NVRAM. Returns 0 or the DravelFail status.
int ReadWholeNvram(uint32_t size, Bytes* nvram);

// Words written and read back by WriteChangedWords.
struct WriteCounts {
    uint64_t words_written = 0;
    uint32_t runs = 0;
};

// Writes the 32-bit words of `target` that differ from `current` (the
// NVRAM's content, of the same size) in the runs of CollectChangedRuns
// (nvramlib/directory.h): the image area first, the bootstrap area last.
// Then reads every written run back. A write the library refuses puts the
// NVRAM back to `original` (the content before anything of this run was
// written, images moved to make room included) and the failure line says
// how far that worked. `after_failure` ends the failure line (where the
// backup is). Returns 0 or the DravelFail status.
int WriteChangedWords(const Bytes& original, const Bytes& current, const Bytes& target,
                      const std::string& after_failure, WriteCounts* counts);
