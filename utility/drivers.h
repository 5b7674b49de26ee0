// Entry point and the two drivers. Each returns the process exit code
// (run/exit_codes.h).
#pragma once

#include "run/exit_codes.h"

int RunCommandLine(int argc, char** argv);
void PrintUsage();
// The upgrade driver; it also runs restores (-p), which take the same steps
// with saved backups as the candidates. The name is the one trace lines show.
int RunUpgrade();
// The -c report: every supported adapter's installed firmware, or, on a
// machine without one, NO_ADAPTERS_LINE.
int ShowInstalledFirmware();
// The same report without that line, for callers that say it their own way
// (telvar-nvram's report).
int PrintInstalledFirmware();
// The report's text of the adapters already read (g_inventory), as -c
// prints it.
void PrintInventoryReport();

// What the upgrade and restore runs and the report say on a machine with no
// supported adapter.
constexpr char NO_ADAPTERS_LINE[] = "No supported network adapters for firmware upgrade.\n";
