// Entry point and the two drivers. Each returns the process exit code.
#pragma once

// Exit codes of a run.
constexpr int EXIT_FLASHED_OK = 0;   // something was flashed without error
constexpr int EXIT_NOTHING_DONE = 2; // refused, no privileges, no library or adapter, cancelled, nothing selected
constexpr int EXIT_WITH_ERRORS = 3;  // some step failed

int RunCommandLine(int argc, char** argv);
void PrintUsage();
int RunUpgrade();
int ShowInstalledFirmware();
