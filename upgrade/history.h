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
//   {"time":...,"run":...,"event":"end","mode":"upgrade","exit_code":0}
//
// (each record on one line; the keys always in this order). A restore's
// flash record adds what the backup is, after "status":
//
//    ...,"status":0,"image_saved":"2026-12-13T19:40:02Z",
//    "image_holds":"boot_code 3.7, ipmi 6.5",
//    "changes":"boot_code 3.7 to 3.7; removes pxe 8.4.1; brings back ipmi 6.5; ump 1.5 stays"}
//
// (each present only when known; readers that do not know them pass them over).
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

struct HistoryRecord {
    std::string time;   // UTC, RFC 3339 with 'Z'
    std::string run;    // the run's identifier
    std::string event;  // HISTORY_START, HISTORY_FLASH or HISTORY_END
    std::string mode;   // "upgrade" or "restore"
    std::string command_line;  // start
    std::string mac, component, installed, image_version, image, sha256, backup;  // flash
    bool forced = false;  // flash: the flasher was told to force
    int status = 0;       // flash: the flasher's exit status
    int exit_code = 0;    // end
    // flash of a restore: the backup's modification time (UTC, RFC 3339),
    // what it holds and what the restore changes (upgrade/restore_plan.h)
    std::string image_saved, image_holds, changes;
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

// During a run. The command line is noted before it is parsed; the start is
// recorded once the run holds the run lock; the end only for a run whose
// start was recorded. RecordRunEnd returns `exit_code`.
void NoteCommandLine(int argc, char** argv);
void RecordRunStart();
// `restore`, for a restore's flash, gives the members image_saved,
// image_holds and changes (the others' are left empty).
void RecordFlash(const char* component, const std::string& installed, const std::string& image_version,
                 const char* image, const std::string& backup, bool forced, unsigned status,
                 const HistoryRecord* restore = nullptr);
int RecordRunEnd(int exit_code);
