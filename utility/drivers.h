// Entry point and the two drivers. Each returns the process exit code
// (run/exit_codes.h).
#pragma once

#include "run/exit_codes.h"

int RunCommandLine(int argc, char** argv);
void PrintUsage();
// The upgrade driver; it also runs restores (-p), which take the same steps
// with saved backups as the candidates. The name is the one trace lines show.
int RunUpgrade();
int ShowInstalledFirmware();
