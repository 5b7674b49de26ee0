// Controls of the simulated management library for in-process unit tests,
// which call the library many times within one process. The utility itself
// never uses them.
#pragma once

#include <cstdint>

extern "C" {

// Forget initialisation, diagnostic modes, per-call counters and statistics,
// as in a freshly started process.
void MivoSimResetProcessState(void);

// Statistics so far for a function named as in mivo/mivo.h; 0 for a
// name the library does not have.
uint32_t MivoSimCallCount(const char* function);
uint64_t MivoSimWordCount(const char* function);

}  // extern "C"
