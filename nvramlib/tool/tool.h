// telvar-nvram: the NVRAM programming library for administrators and fleet
// tools. It inspects image and backup files without the management library,
// lists the adapters as the installed-firmware report finds them, and runs
// the library's save, dump, programming and configuration routines on one
// adapter named by its MAC address.
//
//   telvar-nvram inspect FILE [--json]
//   telvar-nvram report [--json]
//   telvar-nvram metrics [--textfile DIR]
//   telvar-nvram history [--json] [MAC]
//   telvar-nvram MAC info | save FILE | dump FIRST LAST | program TYPE FILE |
//                    set-config VALUE MASK
//
// Exit status 0 on success, 1 on failure, 2 on a wrong command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "console/output.h"
#include "images/version_text.h"

constexpr int TOOL_OK = 0;
constexpr int TOOL_FAILED = 1;
constexpr int TOOL_USAGE = 2;

enum class ToolCommand { Inspect, Report, Metrics, History, Info, Save, Dump, Program, SetConfig };

struct ToolRequest {
    ToolCommand command = ToolCommand::Report;
    bool json = false;
    std::string mac;   // adapter commands and history: 12 upper-case hexadecimal digits
    std::string textfile;  // metrics: the textfile collector's directory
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

// A number of the command line: decimal, or hexadecimal after "0x" or "0X";
// nothing else in the word, at most 32 bits.
bool ParseToolNumber(const std::string& text, uint32_t* value);
// A MAC address as 12 hexadecimal digits, or as six pairs joined by ':'.
// Gives the 12 digits in upper case.
bool ParseMacArgument(const std::string& text, std::string* mac);

// Prints "telvar-nvram: " and the message as one line on standard error and
// returns `status`.
int ToolFail(int status, const char* format, ...) TELVAR_PRINTF(2, 3);

// The commands. `out` is where the output of --json goes; everything the
// core prints goes to standard output as usual (in --json runs that is
// standard error, see ToolMain).
int RunInspect(const ToolRequest& request, FILE* out);
int RunReport(FILE* out);
int RunAdapterCommand(const ToolRequest& request);
// The Prometheus metrics: on `out`, or with request.textfile into that
// directory's telvar_nic_firmware.prom, replaced whole by a rename.
int RunMetrics(const ToolRequest& request, FILE* out);
// The firmware history as a table, or with --json as one document on `out`;
// with a MAC, only that adapter's flasher runs.
int RunHistory(const ToolRequest& request, FILE* out);

// The exposition text of the adapters found (g_adapters, g_inventory) and
// of the firmware history; `library_up` says whether the management library
// could be started at all.
std::string MetricsText(bool library_up);
// Writes the metrics `text` as RunMetrics says.
int WriteMetrics(const ToolRequest& request, FILE* out, const std::string& text);

// Text of untrusted bytes for a console line: printable ASCII as it is,
// every other byte as \xNN.
std::string PrintableText(const std::string& bytes);

// "0x%08X".
std::string Hex32(uint32_t value);
// The PCI identity key "%04X-%04X-%04X-%04X": vendor, device, subsystem
// vendor, subsystem device.
std::string PciKeyText(uint32_t vendor, uint32_t device, uint32_t subsys_vendor, uint32_t subsys_device);
