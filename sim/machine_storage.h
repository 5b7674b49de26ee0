// The machine's files as the library's calls read and change them: an
// adapter's nvram.bin and ump.bin. Nothing is cached: every call opens the
// file again and sees it as another process may just have left it. Internal
// to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/machine.h"

namespace mivosim {

// Reads `words` 32-bit words at byte `offset` of nvram.bin into `data`,
// under a shared lock. 0, or the library's status for the failure.
uint32_t ReadNvramFile(const AdapterConf& conf, uint32_t offset, uint8_t* data, uint32_t words);

// Writes `words` words from `data` at byte `offset` of nvram.bin, under an
// exclusive lock. A write-protected part checks the range as a write would
// and keeps its content.
uint32_t WriteNvramFile(const AdapterConf& conf, uint32_t offset, const uint8_t* data,
                        uint32_t words);

// Reads up to `limit` bytes of the adapter's UMP firmware. Returns 0 with
// the bytes (and the whole file's length in `length`),
// MIVO_SIM_ERR_NO_UMP when none was ever programmed, or MIVO_SIM_ERR_IO.
uint32_t ReadUmpFile(const AdapterConf& conf, size_t limit, std::string& data, uint64_t& length);

// Replaces the adapter's UMP firmware: a temporary file beside it, flushed,
// then renamed over it, so that a reader sees the old or the new firmware.
uint32_t ReplaceUmpFile(const AdapterConf& conf, const uint8_t* data, size_t length);

}  // namespace mivosim
