// What follows the flashing: reading back a jumper-equipped adapter, and
// bringing the network back on a freshly loaded driver.
#pragma once

// Rescans the current adapter's NVRAM and compares the installed boot code
// and PXE versions with what was flashed. A mismatch is reported (the
// write-protect jumper was probably left in place) and sets RUN_ERRORS;
// otherwise the operator is reminded to put the jumper back.
void VerifyAdapter();

// Stops the network service, unloads and reloads the tvgbe driver and starts
// the network again. Each command runs only when the commands before it in
// this restart succeeded; a failing command is reported and sets RUN_ERRORS.
void RestartNetwork();
