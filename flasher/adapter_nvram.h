// The flasher's access to its one adapter: found by MAC among the adapters
// the library serves, made the current adapter (g_currentAdapter) and kept
// in diagnostic mode while the flasher runs.
#pragma once

#include <cstdint>
#include <string>

#include "flasher/dravel.h"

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

// Reads the first `size` bytes of the NVRAM. Returns 0 or the DravelFail status.
int ReadWholeNvram(uint32_t size, Bytes* nvram);

// Words written and read back by WriteChangedWords.
struct WriteCounts {
    uint64_t words_written = 0;
    uint32_t runs = 0;
};

// Writes the 32-bit words of `target` that differ from `current` (the
// NVRAM's content, of the same size), each run of neighbouring words in one
// call: first the image area, the bootstrap area last, so that the NVRAM's
// header is not changed while the images it points to are still old. Then
// reads every written run back. `after_failure` ends the failure line
// (where the backup is). Returns 0 or the DravelFail status.
int WriteChangedWords(const Bytes& current, const Bytes& target, const std::string& after_failure,
                      WriteCounts* counts);
