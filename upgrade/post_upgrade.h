// What follows the flashing of an adapter: reading back a jumper-equipped
// adapter. The network restart at the end of the run: network_restart.h.
#pragma once

#include "run/state.h"

// Rescans the adapter's NVRAM (the library's current adapter) and compares the installed boot code
// and PXE versions with what was flashed. A mismatch is reported (the
// write-protect jumper was probably left in place) and sets RUN_ERRORS;
// otherwise the operator is reminded to put the jumper back.
void VerifyAdapter(const AdapterRecords& adapter);
