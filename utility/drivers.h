// Entry point and the two drivers. Each returns the process exit code
// (run/exit_codes.h).
#pragma once

#include "run/exit_codes.h"

int RunCommandLine(int argc, char** argv);
void PrintUsage();
// The upgrade driver; it also runs restores (-p), which take the same steps
// with saved backups as the candidates. The name is the one trace lines show.
int RunUpgrade();
// The -c report: starts the library, reads every adapter's firmware and
// prints it.
int ShowInstalledFirmware();
// The report's text of the adapters already read (g_inventory), as -c
// prints it.
void PrintInventoryReport();
