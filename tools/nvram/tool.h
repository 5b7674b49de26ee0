// telvar-nvram: the NVRAM programming library for administrators and fleet
// tools. It inspects image and backup files without the management library,
// lists the adapters as the installed-firmware report finds them, and runs
// the library's save, dump, programming and configuration routines on one
// adapter named by its MAC address. Its commands, their words and their
// usage text stand in one table, TOOL_COMMANDS (command_line.cpp).
//
// Exit status 0 on success, 1 on failure, 2 on a wrong command line, 3 when
// program or set-config refused a change whose NVRAM would not read back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/output.h"
#include "images/version_text.h"
#include "run/descriptor.h"
#include "upgrade/history_files.h"

constexpr int TOOL_OK = 0;
constexpr int TOOL_FAILED = 1;
constexpr int TOOL_USAGE = 2;
constexpr int TOOL_REFUSED = 3;  // the NVRAM left would not read back: nothing written

struct ToolRequest;

// A command's routine. `out` is where the document goes (--json, or the
// metrics); everything the core prints goes to standard output as usual
// (in document runs that is standard error, see ToolMain). The routine of a
// command on an adapter runs with that adapter open and `out` null.
using ToolHandler = int (*)(const ToolRequest& request, FILE* out);
// Takes a command's operands (their count already checked) into `request`;
// on a wrong one returns false with the reason in `problem`.
using OperandTaker = bool (*)(const std::vector<std::string>& operands, ToolRequest* request, std::string* problem);

// Where a command's output goes.
enum class ToolOutput {
    Console,        // lines on standard output; --json refused
    ConsoleOrJson,  // lines, or with --json one JSON document
    Exposition,     // always a document, the Prometheus text; --json refused
};

// What a command makes of --textfile DIR.
enum class TextfileUse { Refused, Taken };

// One command of telvar-nvram: the parser, the usage text and the
// dispatcher all read these rows.
struct ToolCommandRow {
    const char* name;      // the command word; after the MAC for commands on an adapter
    bool on_adapter;       // telvar-nvram MAC name ...: opens the adapter first
    const char* operands;  // the words after the name, "[WORD]" when it may be left out
    const char* synopsis;  // the usage line after "telvar-nvram "
    ToolOutput output;
    TextfileUse textfile;
    bool history_file;     // takes --file FILE, the history to read
    bool writes;           // may change the NVRAM; exit status 3 when refused
    bool takes_run_lock;   // the lock of upgrade and restore runs, before the library starts
    OperandTaker take_operands;  // null: nothing to take
    ToolHandler run;
    const char* summary;   // the usage text's description, lines joined by '\n'
};

constexpr size_t TOOL_COMMAND_COUNT = 12;
extern const std::array<ToolCommandRow, TOOL_COMMAND_COUNT> TOOL_COMMANDS;

struct ToolRequest {
    const ToolCommandRow* command = nullptr;
    bool json = false;
    std::string mac;   // adapter commands, updates and history: 12 upper-case hexadecimal digits
    std::string textfile;  // metrics: the textfile collector's directory
    std::string history_file;  // history --file: another history than HISTORY_FILE
    std::string path;  // inspect, save, program
    uint32_t first = 0, last = 0;  // dump: byte addresses, whole words
    uint32_t type = 0;             // program: directory image type
    uint32_t value = 0, mask = 0;  // set-config
};

// The whole program.
int ToolMain(int argc, char** argv);

// Fills `request` from the argument words (without the program name). On a
// wrong command line returns false with the reason in `problem`.
bool ParseToolCommandLine(const std::vector<std::string>& words, ToolRequest* request, std::string* problem);
// The usage text, from the command table.
std::string ToolUsage();
// An option a row's synopsis shows, "[--json]" or "[--textfile DIR]":
// the option word and the name of its argument ("" when it takes none).
struct ToolSynopsisOption {
    std::string word;
    std::string argument;
};
std::vector<ToolSynopsisOption> ToolSynopsisOptions(const ToolCommandRow& row);
// The bash completion script of telvar-nvram, from the command table
// (completion.cpp); the build writes it for the packages.
std::string ToolCompletionScript();
// The words after the command's name that a row takes: at least `least`,
// at most `most`.
void OperandCount(const ToolCommandRow& row, size_t* least, size_t* most);

// A number of the command line: decimal, or hexadecimal after "0x" or "0X";
// nothing else in the word, at most 32 bits.
bool ParseToolNumber(const std::string& text, uint32_t* value);
// A MAC address as 12 hexadecimal digits, or as six pairs joined by ':'.
// Gives the 12 digits in upper case.
bool ParseMacArgument(const std::string& text, std::string* mac);

// Prints "telvar-nvram: " and the message as one line on standard error and
// returns `status`.
int ToolFail(int status, const char* format, ...) TELVAR_PRINTF(2, 3);

// The commands, as the table names them (ToolHandler).
int RunInspect(const ToolRequest& request, FILE* out);
int RunReport(const ToolRequest& request, FILE* out);
// The Prometheus metrics: on `out`, or with request.textfile into that
// directory's telvar_nic_firmware.prom, replaced whole by a rename.
int RunMetrics(const ToolRequest& request, FILE* out);
// What a silent upgrade would flash now, per adapter and component: a
// table, or with --json one document on `out`; with a MAC, that adapter's.
int RunUpdates(const ToolRequest& request, FILE* out);
// The report and the updates in one pass, every NVRAM read once: the -c
// report and the updates table, or with --json every adapter of `report
// --json` with the `updates` list of `updates --json`.
int RunStatus(const ToolRequest& request, FILE* out);
// The firmware history as a table, or with --json as one document on `out`;
// with a MAC, only that adapter's flasher runs.
int RunHistory(const ToolRequest& request, FILE* out);
// Reads a firmware history and warns on standard error, one line per file
// and reason, about the lines it passed over: with `named` empty, this
// machine's own, HISTORY_FILE after the files the rotation kept, oldest
// first (ReadRotatedHistory); otherwise the file a command line named
// ("-": standard input; ReadNamedHistory). On failure, `error` and
// `failed`, the name of the file that could not be read as messages give it.
bool ReadHistoryOf(const std::string& named, const HistoryVisitor& visit, int* error, std::string* failed);

// Output held back until a read has ended: in memory up to HELD_MEMORY,
// beyond it in an unlinked temporary file (in $TMPDIR, else /tmp), so that
// however much is held back, memory stays small.
class HeldOutput {
public:
    static constexpr size_t HELD_MEMORY = 1024 * 1024;
    // False, with errno's value in Error(), when the temporary file cannot
    // be made or written.
    bool Add(const std::string& text);
    // Hands what is held, in order, to `sink` (false: stop) piece by piece.
    bool Drain(const std::function<bool(const char* data, size_t size)>& sink);
    int Error() const { return error_; }

private:
    std::string memory_;
    std::unique_ptr<FileDescriptor> file_;  // once memory_ grew beyond the bound
    int error_ = 0;
};
// On the adapter RunAdapterCommand opened.
int RunInfo(const ToolRequest& request, FILE* out);
int RunSave(const ToolRequest& request, FILE* out);
int RunDump(const ToolRequest& request, FILE* out);
int RunProgram(const ToolRequest& request, FILE* out);
int RunSetConfig(const ToolRequest& request, FILE* out);
// One adapter restored from one backup file as a restore run of the utility
// (upgrade/drivers.h RestoreFromFile), with --json the result as one
// document on `out`. It takes the run lock, starts the library and opens the
// adapter itself, and ends with the utility's exit codes.
int RunRestore(const ToolRequest& request, FILE* out);
// Takes the run lock when the command's row says so, starts the library,
// opens the adapter named by request.mac and runs the command's routine.
int RunAdapterCommand(const ToolRequest& request);

// The exposition text of the adapters found (g_adapters, g_inventory) and
// of the firmware history; `library_up` says whether the management library
// could be started at all.
std::string MetricsText(bool library_up, HeldOutput* tail);
// Writes the metrics `text`, then `tail`, as RunMetrics says.
int WriteMetrics(const ToolRequest& request, FILE* out, const std::string& text, HeldOutput* tail);

// Text of untrusted bytes for a console line: printable ASCII as it is,
// every other byte as \xNN.
std::string PrintableText(const std::string& bytes);
// The same, but where `utf8`, each well-formed UTF-8 sequence of a
// character that is no control character (U+0080 to U+009F are) as it is.
std::string TerminalText(const std::string& bytes, bool utf8);
// Whether the locale that the environment chooses for characters (LC_ALL,
// LC_CTYPE, LANG) is installed and its character set is UTF-8.
bool LocaleIsUtf8();

// "0x%08X".
std::string Hex32(uint32_t value);
