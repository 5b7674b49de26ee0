/*
 * Defines the process-wide run state declared in run/state.h; every value starts empty or zero.
 */
#include "run/state.h"

RunFlags g_runFlags = 0;
std::vector<AdapterRecord> g_adapters;
std::vector<AdapterInventory> g_inventory;
std::vector<ImageCandidate> g_candidates;
uint32_t g_adapterCount = 0;
uint32_t g_currentAdapter = 0;
FILE* g_logFile = nullptr;
