// The recorder of the firmware history during a run: its records in
// HISTORY_FILE (format: upgrade/history_format.h) and the system log's
// records of each flash and each run's end. Neither may change what the run
// prints or its exit code: a record that cannot be written costs one trace
// line and nothing else.
#pragma once

#include <string>

#include "upgrade/history_format.h"

// During a run. The command line is noted before it is parsed; the start is
// recorded once the run holds the run lock; the end only for a run whose
// start was recorded. RecordRunEnd returns `exit_code`. RecordRunStart
// notes whether the run before this one was interrupted (it holds the run
// lock, so no other run is going on); ReportInterruptedRun then writes one
// line naming it and the way back to the log (and the console, but for -s
// and -y) and the system log, once.
// `program` names the program in the start record (the utility by default).
void NoteCommandLine(int argc, char** argv, const char* program = nullptr);
void RecordRunStart();
void ReportInterruptedRun();
// Before a flasher run on the adapter with the MAC text `mac` (the
// inventory's, always terminated), with the path of its backup (empty for
// none).
void RecordFlashStart(const char* mac, const char* component, const char* image, const std::string& backup);
// `restore`, for a restore's flash, gives the members image_saved,
// image_holds and changes (the others' are left empty).
void RecordFlash(const char* mac, const char* component, const std::string& installed,
                 const std::string& image_version, const char* image, const std::string& backup, bool forced,
                 unsigned status, const HistoryRecord* restore = nullptr);
int RecordRunEnd(int exit_code);
