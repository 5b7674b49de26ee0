// Status codes of the simulated management library. Each kind of failure has
// its own code so that a test or a trace shows which check refused the call;
// a code injected through a fail.* setting is returned unchanged instead.
#pragma once

#include <cstdint>

constexpr uint32_t MIVO_SIM_ERR_NOT_INITIALISED = 1;  // before MivoInitializeEx or after MivoUninitialize
constexpr uint32_t MIVO_SIM_ERR_BAD_HANDLE = 2;       // no adapter has this handle
constexpr uint32_t MIVO_SIM_ERR_NOT_IN_DIAG = 3;      // NVRAM or NIC memory outside diagnostic mode
constexpr uint32_t MIVO_SIM_ERR_BAD_RANGE = 4;        // unaligned offset or past the end
constexpr uint32_t MIVO_SIM_ERR_BAD_KEY = 5;          // access key missing or wrong
constexpr uint32_t MIVO_SIM_ERR_IO = 6;               // nvram.bin could not be opened, locked, read or written
constexpr uint32_t MIVO_SIM_ERR_BAD_VERSION = 7;      // record version not the one the library speaks
constexpr uint32_t MIVO_SIM_ERR_NO_ASF = 8;           // the adapter has no ASF table (no asf_version)
constexpr uint32_t MIVO_SIM_ERR_BAD_ARGUMENT = 9;     // null pointer, short handle array, non-zero space
constexpr uint32_t MIVO_SIM_ERR_CONFIG = 10;          // the machine directory or a .conf file is malformed
constexpr uint32_t MIVO_SIM_ERR_NO_UMP = 11;          // no UMP firmware has been programmed
