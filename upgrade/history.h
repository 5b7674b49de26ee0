// The firmware history: one JSON object per line in HISTORY_FILE for every
// upgrade or restore run's start and end and for every flasher run, and the
// system log records of each flash and each run's end. Neither may change
// what the run prints or its exit code: a record that cannot be written
// costs one trace line and nothing else.
//
//   {"time":"2026-12-13T20:02:11Z","run":"20261213T200211Z-4711","event":"start",
//    "mode":"upgrade","command_line":"telvarnicfwupg -s"}
//   {"time":...,"run":...,"event":"flash","mode":"upgrade","mac":"001B2C3D4E01",
//    "component":"boot_code","installed":"3.10","image_version":"3.12",
//    "image":"/opt/telvar/nic_fw/bootcode/x.bin","sha256":"<64 hex>",
//    "backup":"/var/opt/telvar/nicfw_backup/...","forced":false,"status":0}
//   {"time":...,"run":...,"event":"flash_start","mode":"upgrade","mac":"001B2C3D4E01",
//    "component":"boot_code","image":"/opt/telvar/nic_fw/bootcode/x.bin",
//    "backup":"/var/opt/telvar/nicfw_backup/..."}
//   {"time":...,"run":...,"event":"end","mode":"upgrade","exit_code":0}
//
// (each record on one line; the keys always in this order). A flasher run's
// "flash_start" is on the disk before the flasher starts, its "flash" after
// it ended: a run cut short (a power cut, a kill) leaves a start without an
// end, and a flash_start without its flash names the flasher run that was
// going on. The backup of a flash_start is where the NVRAM was to be saved
// before that flasher run; the first backup of an adapter in a run holds its
// NVRAM from before the run.
#pragma once

#include <array>
#include <string>
#include <vector>

// Component names of the history records and of the metrics' labels.
constexpr char COMPONENT_BOOT_CODE[] = "boot_code";
constexpr char COMPONENT_PXE[] = "pxe";
constexpr char COMPONENT_IPMI[] = "ipmi";
constexpr char COMPONENT_UMP[] = "ump";
constexpr char COMPONENT_CLP[] = "clp";
constexpr char COMPONENT_NVRAM[] = "nvram";  // a whole-NVRAM restore
constexpr std::array<const char*, 6> FLASH_COMPONENTS = {
    {COMPONENT_BOOT_CODE, COMPONENT_PXE, COMPONENT_IPMI, COMPONENT_UMP, COMPONENT_CLP, COMPONENT_NVRAM}};

constexpr char HISTORY_START[] = "start";
constexpr char HISTORY_FLASH[] = "flash";
constexpr char HISTORY_END[] = "end";
constexpr char HISTORY_FLASH_START[] = "flash_start";

struct HistoryRecord {
    std::string time;   // UTC, RFC 3339 with 'Z'
    std::string run;    // the run's identifier
    std::string event;  // HISTORY_START, HISTORY_FLASH_START, HISTORY_FLASH or HISTORY_END
    std::string mode;   // "upgrade" or "restore"
    std::string command_line;  // start
    // flash (flash_start: mac, component, image and backup)
    std::string mac, component, installed, image_version, image, sha256, backup;
    bool forced = false;  // flash: the flasher was told to force
    int status = 0;       // flash: the flasher's exit status
    int exit_code = 0;    // end
};

// The record as its line, line end included.
std::string HistoryLine(const HistoryRecord& record);
// Reads one line (without its line end) written by HistoryLine: a flat JSON
// object of strings, whole numbers and booleans. Members it does not know
// are passed over. False when the line is not such an object or lacks
// "time", "run" or "event".
bool ParseHistoryLine(const std::string& line, HistoryRecord* record);

// Every record of HISTORY_FILE, oldest first. A missing file holds none.
// Lines that are not records are counted in `skipped` and passed over.
// False, with errno's value in `error`, when the file cannot be read.
bool ReadHistory(std::vector<HistoryRecord>* records, size_t* skipped, int* error);

// A run of the history that started and never ended.
struct InterruptedRun {
    HistoryRecord first;   // the run's first record: its start, when that was written
    HistoryRecord last;    // its last record
    bool in_flash = false; // a flasher run had started and not ended
    HistoryRecord flash;   // then its flash_start record
};

// The runs in `records` without an end, oldest first, leaving out the run
// called `running` (the one going on now; empty for none).
std::vector<InterruptedRun> FindInterruptedRuns(const std::vector<HistoryRecord>& records,
                                                const std::string& running);

// The run of `records` that is going on now: the last run without an end,
// when the process its name carries holds the run lock. Empty when none.
std::string RunningRun(const std::vector<HistoryRecord>& records);

// The text that names an interrupted run, without a line end.
std::string InterruptedRunText(const InterruptedRun& run);

// During a run. The command line is noted before it is parsed; the start is
// recorded once the run holds the run lock; the end only for a run whose
// start was recorded. RecordRunEnd returns `exit_code`. RecordRunStart
// notes whether the run before this one was interrupted (it holds the run
// lock, so no other run is going on); ReportInterruptedRun then writes one
// line naming it to the log and the system log, once.
void NoteCommandLine(int argc, char** argv);
void RecordRunStart();
void ReportInterruptedRun();
// Before a flasher run, with the path of its backup (empty for none).
void RecordFlashStart(const char* component, const char* image, const std::string& backup);
void RecordFlash(const char* component, const std::string& installed, const std::string& image_version,
                 const char* image, const std::string& backup, bool forced, unsigned status);
int RecordRunEnd(int exit_code);
