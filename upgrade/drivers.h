// Entry point and the two drivers. Each returns the process exit code
// (run/exit_codes.h).
#pragma once

#include <string>

#include "run/exit_codes.h"

struct NetworkCommands;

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

// The steps every run that may flash takes first and last. StartFlashingRun:
// root privileges, the run lock (a refusal names `program`), the history's
// start record, the log, the banner, the interrupted-run line and the
// management library; EXIT_OK when the library is up, else the exit code to
// end with, everything already said. A run that restarts the network hands
// `network`, which is loaded (and a bad file refused) before the library
// starts; null for a run that leaves the network alone. FinishFlashingRun:
// the library's shutdown, the network restart with those commands when they
// are handed and anything was flashed, the closing line; returns the exit
// code.
int StartFlashingRun(const char* program, NetworkCommands* network);
int FinishFlashingRun(const NetworkCommands* network);

// One adapter restored from one backup file, outside the interactive
// restore: what RestoreFromFile found and did.
struct FileRestore {
    std::string mac;          // as asked for (12 upper-case hexadecimal digits)
    std::string backup;       // the file, as named
    bool adapter_found = false;
    bool readable = false;    // the backup's content was read
    std::string image_saved;  // the backup's modification time, RFC 3339 UTC; empty if unknown
    std::string image_holds;  // as the history's restore record says them
    std::string changes;
    bool flashed = false;     // the flasher wrote the backup without error
    bool back = false;        // the NVRAM read back afterwards is the backup, byte for byte
    int exit_code = EXIT_NOTHING_DONE;
};

// Restores the adapter with MAC text `mac` from the backup file `path` as a
// restore run of the utility does it once the backup is chosen (the same
// plan, flasher command, log lines and history records, under the run lock
// taken for `program`), then reads the adapter's whole NVRAM back and
// compares it with the file. The network is not restarted: the caller
// restarts it once, after every adapter it restores. Returns the utility's
// exit code (0 restored and read back, 2 nothing done, 3 errors), also in
// `result->exit_code`.
int RestoreFromFile(const char* program, const std::string& mac, const std::string& path, FileRestore* result);
