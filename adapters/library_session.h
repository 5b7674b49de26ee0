// Start-up of the management library shared by both drivers, and the
// plumbing every NVRAM reader uses.
#pragma once

#include <cstdint>

// Oldest library version the utility works with.
constexpr uint32_t MIVO_MIN_MAJOR = 3;
constexpr uint32_t MIVO_MIN_MINOR = 0;
constexpr uint32_t MIVO_MIN_BUILD = 2;

bool MivoVersionSupported(uint32_t major, uint32_t minor, uint32_t build);

// Checks the library version and initialises the library. Returns true when
// the library is ready; otherwise the refusal has been reported.
bool StartManagementLibrary();

// Puts the current adapter into the library's diagnostic mode unless this
// utility already did (`diag_open`), and sets `diag_open`. On failure traces
// "MivoInitDiag() failed <status>" followed by `line_end`, stores the
// library's status in *status when it is given, and returns false.
bool EnterDiagnosticMode(const char* line_end = "\n", uint32_t* status = nullptr);
// Takes the current adapter out of diagnostic mode when `diag_open` is set,
// and clears it. On failure traces "MivoUnInitDiag() failed <status>"
// followed by `line_end`, leaves `diag_open` set and returns false.
bool LeaveDiagnosticMode(const char* line_end = "\n");

// Reads `words` 32-bit words of the current adapter's NVRAM at byte `offset`
// into `buffer`. An offset beyond the 32-bit NVRAM address space (an image
// offset near 4 GiB plus a field offset) is refused without calling the
// library. Returns the library status, 0 on success.
uint32_t ReadNvram(uint64_t offset, void* buffer, uint32_t words);

// Writes `words` 32-bit words at NVRAM byte `offset` of the current adapter,
// setting its nvram_dirty first. Returns the library status, 0 on success; an
// offset beyond the 32-bit address space is refused unwritten.
uint32_t WriteNvram(uint64_t offset, const void* data, uint32_t words);

// ReadNvram whose failure is traced as "MivoReadFirmware() failed <status>".
uint32_t ReadNvramTraced(uint64_t offset, void* buffer, uint32_t words);

// ReadNvramTraced that also prints `failure` on the console and log when the
// read fails. Returns true when the read succeeded.
bool ReadNvramOrReport(uint64_t offset, void* buffer, uint32_t words,
                       const char* failure = "Failed to read NVRAM!\r\n");

// Status reported for a read whose offset does not fit the address space.
constexpr uint32_t NVRAM_OFFSET_OUT_OF_RANGE = 0xFFFFFFFFu;
