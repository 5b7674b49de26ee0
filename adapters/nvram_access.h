// The current adapter's NVRAM through the management library: the device
// source of the reading layer (images/nvram_source.h) and the word reads and
// writes the flasher, the programming library and telvar-nvram make on the
// adapter at g_currentAdapter. Every read or write of an adapter's NVRAM
// goes through here, the one place that calls the library for it.
//
//   NvramSource device = AdapterNvram();   // reads g_currentAdapter's part
//   uint8_t word[4];
//   if (ReadNvramTraced(offset, word, 1) == 0) ...
#pragma once

#include <cstdint>

#include "images/nvram_source.h"

// The current adapter's NVRAM as a source. It must be in diagnostic mode to
// be read.
NvramSource AdapterNvram();

// Status reported for a read or write whose offset does not fit the address
// space.
constexpr uint32_t NVRAM_OFFSET_OUT_OF_RANGE = 0xFFFFFFFFu;

// Reads `words` 32-bit words of the current adapter's NVRAM at byte `offset`
// into `buffer`. An offset beyond the 32-bit NVRAM address space (an image
// offset near 4 GiB plus a field offset) is refused without calling the
// library. Returns the library status, 0 on success; nothing is traced.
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
