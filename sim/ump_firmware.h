// Programming interface of the simulated adapters' UMP firmware. It is not
// part of the management library's interface (mivo/mivo.h), which has no
// call to program UMP firmware: only the stand-in flasher uses it, in the
// place of the vendor's own programming path. Both calls need the library
// initialised and the adapter in diagnostic mode, as the NVRAM calls do.
#pragma once

#include <cstdint>

extern "C" {

// Largest UMP firmware the simulated adapter holds.
constexpr uint32_t MIVO_SIM_UMP_MAX_BYTES = 0x100000;

// Replaces the adapter's UMP firmware with `bytes` bytes of `data` (1 to
// MIVO_SIM_UMP_MAX_BYTES). From then on MivoGetASFTable reports the version
// text the firmware carries, in this and in later processes. A
// write-protected adapter accepts the call and keeps its firmware.
uint32_t MivoSimWriteUmpFirmware(uint32_t handle, const void* data, uint32_t bytes);

// Copies the adapter's UMP firmware into `buffer` and stores its length in
// *bytes. A buffer smaller than the firmware gets nothing: the call fails
// with the length stored. An adapter never programmed has none to read.
uint32_t MivoSimReadUmpFirmware(uint32_t handle, void* buffer, uint32_t capacity, uint32_t* bytes);

}  // extern "C"
