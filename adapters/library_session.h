// Start-up and stop of the management library shared by both drivers and
// telvar-nvram, and the adapter's diagnostic mode. The NVRAM reads and writes
// (ReadNvram, WriteNvram and the traced forms) are in adapters/nvram_access.h,
// included here for the callers that open the library and read.
#pragma once

#include <cstdint>

#include "adapters/nvram_access.h"
#include "run/state.h"

// Oldest library version the utility works with.
constexpr uint32_t MIVO_MIN_MAJOR = 3;
constexpr uint32_t MIVO_MIN_MINOR = 0;
constexpr uint32_t MIVO_MIN_BUILD = 2;

bool LibraryVersionSupported(uint32_t major, uint32_t minor, uint32_t build);

// Checks the library version and initialises the library. Returns true when
// the library is ready; otherwise the refusal has been reported.
bool StartManagementLibrary();

// Shuts the library down: the one place that does, on every way out of a
// run that started it.
void StopManagementLibrary();

// Puts the adapter into the library's diagnostic mode unless this utility
// already did (`diag_open`), and sets `diag_open`. On failure traces
// "MivoInitDiag() failed <status>" followed by `line_end`, stores the
// library's status in *status when it is given, and returns false.
bool EnterDiagnosticMode(AdapterRecord& adapter, const char* line_end, uint32_t* status = nullptr);
// Takes the adapter out of diagnostic mode when `diag_open` is set, and
// clears it. On failure traces "MivoUnInitDiag() failed <status>" followed by
// `line_end`, leaves `diag_open` set and returns false.
bool LeaveDiagnosticMode(AdapterRecord& adapter, const char* line_end);
// The same for the current adapter.
bool EnterDiagnosticMode(const char* line_end = "\n", uint32_t* status = nullptr);
bool LeaveDiagnosticMode(const char* line_end = "\n");
