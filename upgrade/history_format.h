// The firmware history's format: one JSON object per line in HISTORY_FILE
// for every upgrade or restore run's start and end and for every flasher
// run. The recorder writes them (upgrade/history_recorder.h); the readers
// take them from the files (upgrade/history_files.h), line by line, and
// follow the runs they tell of (upgrade/history_runs.h).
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
//
// A restore's flash record adds what the backup is, after "status":
//
//    ...,"status":0,"image_saved":"2026-12-13T19:40:02Z",
//    "image_holds":"boot_code 3.7, ipmi 6.5",
//    "changes":"boot_code 3.7 to 3.7; removes pxe 8.4.1; brings back ipmi 6.5; ump 1.5 stays"}
//
// (each present only when known: optional members, which a record may lack).
//
// The first record of a file (the rotation renames the history away, and
// the next record makes a new file) carries the flasher runs of the whole
// history before it, so that what the rotation drops in the end is still
// counted:
//
//    ...,"flashes_before":"boot_code 3 1, pxe 2 0, nvram 1 0"}
//
// (per component with any: its name, the runs that succeeded, those that
// failed; an optional member of every kind).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "console/flat_json.h"
#include "run/components.h"

// Component names of the history records and of the metrics' labels: the
// key of each component's row that the upgrade flashes, in the order it
// flashes them, and the whole NVRAM of a restore.
constexpr const char* COMPONENT_NVRAM = NVRAM_RESTORE.key;
constexpr std::array<const char*, FLASH_ORDER.size() + 1> FlashComponentKeys() {
    std::array<const char*, FLASH_ORDER.size() + 1> keys{};
    for (size_t i = 0; i < FLASH_ORDER.size(); i++) keys[i] = COMPONENTS[FLASH_ORDER[i]].names.key;
    keys.back() = COMPONENT_NVRAM;
    return keys;
}
constexpr std::array<const char*, FLASH_ORDER.size() + 1> FLASH_COMPONENTS = FlashComponentKeys();

constexpr char HISTORY_START[] = "start";
constexpr char HISTORY_FLASH[] = "flash";
constexpr char HISTORY_END[] = "end";
constexpr char HISTORY_FLASH_START[] = "flash_start";

// The two kinds of run, the "mode" of every record.
constexpr char HISTORY_MODE_UPGRADE[] = "upgrade";
constexpr char HISTORY_MODE_RESTORE[] = "restore";

struct HistoryRecord {
    std::string time;   // UTC, RFC 3339 with 'Z'
    std::string run;    // the run's identifier
    // names the record's kind: HISTORY_START, HISTORY_FLASH_START, HISTORY_FLASH or HISTORY_END
    std::string event;
    std::string mode;   // "upgrade" or "restore"
    std::string command_line;  // start
    // flash (flash_start: mac, component, image and backup)
    std::string mac, component, installed, image_version, image, sha256, backup;
    bool forced = false;  // flash: the flasher was told to force
    int status = 0;       // flash: the flasher's exit status
    int exit_code = 0;    // end
    // flash of a restore: the backup's modification time (UTC, RFC 3339),
    // what it holds and what the restore changes (upgrade/restore_plan.h)
    std::string image_saved, image_holds, changes;
    // first record of a file: the flasher runs before it (FlashCountsText)
    std::string flashes_before;
};

// --- the members and kinds of records ------------------------------------
// A record kind is a row of HISTORY_KINDS that names its members; a member
// is a row of HISTORY_MEMBERS (key, JSON type, field of HistoryRecord). The
// writer, the reader and every output (history, history --json, metrics)
// go through these two tables, so a new kind of record is a new row of
// each (and its fields in HistoryRecord).

// A member's JSON type, as the flat JSON reader tells them.
using HistoryType = FlatJsonType;

struct HistoryMember {
    const char* key;
    HistoryType type;
    std::string HistoryRecord::*text;  // Text
    bool HistoryRecord::*flag;         // Flag
    int HistoryRecord::*number;        // Number
    // Text only: the values a record may hold (null: any text). A value
    // outside them makes the line unreadable.
    bool (*allowed)(const std::string& value);
    // Text only: written only when it holds something, and a record of its
    // kind may lack it (a record from before the member was known reads).
    bool optional;
};

// Whether `value` is one of FLASH_COMPONENTS.
bool IsFlashComponent(const std::string& value);

// The flasher runs of a history by component (FLASH_COMPONENTS) and result.
struct FlashCounts {
    std::array<unsigned long long, FLASH_COMPONENTS.size()> succeeded{}, failed{};
};
// "boot_code 3 1, pxe 2 0": each component with any run, in the order of
// FLASH_COMPONENTS, its successes and failures; "" for none.
std::string FlashCountsText(const FlashCounts& counts);
// Reads FlashCountsText's form (each component at most once, in any order,
// numbers of at most 15 digits); false for any other text.
bool ParseFlashCounts(const std::string& text, FlashCounts* counts);
bool IsFlashCountsText(const std::string& value);
// Counts a record as the records go by: a flash adds one run; a record that
// carries the runs before it raises each count to at least that, so that
// the counts never fall when the rotation has dropped older files.
void CountFlashes(FlashCounts* counts, const HistoryRecord& record);

// Every member any record kind has; the first HISTORY_COMMON_MEMBERS are
// those of every record, in this order at the start of each line.
inline constexpr size_t HISTORY_COMMON_MEMBERS = 4;
inline constexpr HistoryMember HISTORY_MEMBERS[] = {
    {"time", HistoryType::Text, &HistoryRecord::time, nullptr, nullptr, nullptr, false},
    {"run", HistoryType::Text, &HistoryRecord::run, nullptr, nullptr, nullptr, false},
    {"event", HistoryType::Text, &HistoryRecord::event, nullptr, nullptr, nullptr, false},
    {"mode", HistoryType::Text, &HistoryRecord::mode, nullptr, nullptr, nullptr, false},
    {"command_line", HistoryType::Text, &HistoryRecord::command_line, nullptr, nullptr, nullptr, false},
    {"mac", HistoryType::Text, &HistoryRecord::mac, nullptr, nullptr, nullptr, false},
    {"component", HistoryType::Text, &HistoryRecord::component, nullptr, nullptr, IsFlashComponent, false},
    {"installed", HistoryType::Text, &HistoryRecord::installed, nullptr, nullptr, nullptr, false},
    {"image_version", HistoryType::Text, &HistoryRecord::image_version, nullptr, nullptr, nullptr, false},
    {"image", HistoryType::Text, &HistoryRecord::image, nullptr, nullptr, nullptr, false},
    {"sha256", HistoryType::Text, &HistoryRecord::sha256, nullptr, nullptr, nullptr, false},
    {"backup", HistoryType::Text, &HistoryRecord::backup, nullptr, nullptr, nullptr, false},
    {"forced", HistoryType::Flag, nullptr, &HistoryRecord::forced, nullptr, nullptr, false},
    {"status", HistoryType::Number, nullptr, nullptr, &HistoryRecord::status, nullptr, false},
    {"exit_code", HistoryType::Number, nullptr, nullptr, &HistoryRecord::exit_code, nullptr, false},
    // a restore's flash: what the backup was and what the restore changed
    {"image_saved", HistoryType::Text, &HistoryRecord::image_saved, nullptr, nullptr, nullptr, true},
    {"image_holds", HistoryType::Text, &HistoryRecord::image_holds, nullptr, nullptr, nullptr, true},
    {"changes", HistoryType::Text, &HistoryRecord::changes, nullptr, nullptr, nullptr, true},
    // the first record of a file: the flasher runs of the history before it
    {"flashes_before", HistoryType::Text, &HistoryRecord::flashes_before, nullptr, nullptr, IsFlashCountsText, true},
};

inline constexpr size_t HISTORY_KIND_MEMBERS_MAX = 13;
struct HistoryKind {
    const char* event;
    // The keys of its own members, after the common ones, in the order of
    // the line; the unused places are null.
    std::array<const char*, HISTORY_KIND_MEMBERS_MAX> members;
};

inline constexpr HistoryKind HISTORY_KINDS[] = {
    {HISTORY_START, {"command_line", "flashes_before"}},
    {HISTORY_FLASH_START, {"mac", "component", "image", "backup", "flashes_before"}},
    {HISTORY_FLASH,
     {"mac", "component", "installed", "image_version", "image", "sha256", "backup", "forced", "status",
      "image_saved", "image_holds", "changes", "flashes_before"}},
    {HISTORY_END, {"exit_code", "flashes_before"}},
};

// The kind whose event is `event`; null for a kind this version does not know.
const HistoryKind* FindHistoryKind(const std::string& event);
// The member of HISTORY_MEMBERS with `key`; null for none.
const HistoryMember* FindHistoryMember(const std::string& key);
// The members of a record of `kind` in the order of its line: the common
// ones, then the kind's own.
std::vector<const HistoryMember*> HistoryMembersOf(const HistoryKind& kind);
// Whether `record`'s line and JSON carry `member`: always, but an optional
// member only when it holds something.
bool HistoryMemberWritten(const HistoryMember& member, const HistoryRecord& record);

// --- lines ---------------------------------------------------------------

// The record as its line, line end included: the members of its kind, in
// the table's order (an optional one only when it holds something). Texts are written as JsonQuote writes them.
std::string HistoryLine(const HistoryRecord& record);

// What ParseHistoryLine made of a line.
enum class HistoryLineVerdict {
    Record,       // a record of a known kind, every required member of it present with its type
    Unreadable,   // not a flat JSON object of strings, whole numbers and booleans; a
                  // member of the tables with another type, or twice; a required
                  // member of its kind missing; a text value the member does not allow
    UnknownKind,  // a well-formed record whose event names no kind of HISTORY_KINDS
};

// Reads one line (without its line end; a CR before it counts as space)
// written by HistoryLine: a flat JSON object. Members no table knows are
// passed over; "time", "run" and "event" must not be empty. *record is set
// for a Record only.
HistoryLineVerdict ParseHistoryLine(const std::string& line, HistoryRecord* record);
