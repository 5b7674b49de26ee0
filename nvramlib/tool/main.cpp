// telvar-nvram's entry point: the command line, the usage text and, for
// --json runs, keeping standard output for the one JSON document.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "nvramlib/tool/tool.h"

namespace {

const char USAGE[] =
    "usage: telvar-nvram inspect FILE [--json]\n"
    "       telvar-nvram report [--json]\n"
    "       telvar-nvram metrics [--textfile DIR]\n"
    "       telvar-nvram history [--json] [MAC]\n"
    "       telvar-nvram MAC info\n"
    "       telvar-nvram MAC save FILE\n"
    "       telvar-nvram MAC dump FIRST LAST\n"
    "       telvar-nvram MAC program TYPE FILE\n"
    "       telvar-nvram MAC set-config VALUE MASK\n"
    "\n"
    "  inspect     what an image or backup file holds: its kind, the bootstrap\n"
    "              area and its CRCs, identity, directory and versions\n"
    "  report      every supported adapter with its identity and installed\n"
    "              versions, as 'telvarnicfwupg -c' finds them\n"
    "  metrics     the adapters' firmware and the history's runs and flashes\n"
    "              in the Prometheus text format; --textfile DIR replaces\n"
    "              DIR/telvar_nic_firmware.prom whole (node exporter)\n"
    "  history     every run and flash of /var/opt/telvar/nicfwupg.history;\n"
    "              with MAC, that adapter's flashes only\n"
    "  info        the adapter's NVRAM access mode and flash device\n"
    "  save        the adapter's whole NVRAM into FILE (mode 0600)\n"
    "  dump        the NVRAM words from byte address FIRST to LAST\n"
    "  program     a segmented image FILE as the directory image of TYPE\n"
    "  set-config  the bits MASK of the configuration word to VALUE\n"
    "\n"
    "MAC is 12 hexadecimal digits (or six pairs joined by ':'), in any case.\n"
    "Numbers are decimal or 0x hexadecimal. --json writes one JSON document on\n"
    "standard output. Exit status: 0 success, 1 failure, 2 wrong command line.\n";

// With --json, standard output carries the document and nothing else: the
// descriptor is duplicated for the document, and standard output itself is
// pointed at standard error, so that whatever the core prints on the console
// (a failed NVRAM read of one adapter, a refused file) still reaches the
// operator without mixing into the document.
FILE* DivertConsoleForJson() {
    std::fflush(stdout);
    const int document = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (document < 0) return nullptr;
    FILE* out = fdopen(document, "w");
    if (out == nullptr) {
        close(document);
        return nullptr;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(out);
        return nullptr;
    }
    return out;
}

// Flushes `out`; a document or a console that could not be written is a
// failure, not a success with lost output.
int FinishStream(FILE* out, const char* what, int status) {
    if (out == nullptr) return status;
    const bool failed = std::fflush(out) != 0 || std::ferror(out);
    if (failed && status == TOOL_OK) return ToolFail(TOOL_FAILED, "the %s could not be written", what);
    return status;
}

}  // namespace

int ToolMain(int argc, char** argv) {
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    for (const std::string& word : words) {
        if (word == "-h" || word == "--help") {
            std::fputs(USAGE, stdout);
            return FinishStream(stdout, "usage text", TOOL_OK);
        }
    }
    ToolRequest request;
    std::string problem;
    if (!ParseToolCommandLine(words, &request, &problem)) {
        ToolFail(TOOL_USAGE, "%s", problem.c_str());
        std::fputs(USAGE, stderr);
        return TOOL_USAGE;
    }

    FILE* document = nullptr;
    // The metrics on standard output are a document as well; with --textfile
    // standard output stays empty all the same.
    if (request.json || request.command == ToolCommand::Metrics) {
        document = DivertConsoleForJson();
        if (document == nullptr) return ToolFail(TOOL_FAILED, "standard output cannot be set aside for the document");
    }
    int status = TOOL_FAILED;
    switch (request.command) {
        case ToolCommand::Inspect: status = RunInspect(request, document); break;
        case ToolCommand::Report: status = RunReport(document); break;
        case ToolCommand::Metrics: status = RunMetrics(request, document); break;
        case ToolCommand::History: status = RunHistory(request, document); break;
        default: status = RunAdapterCommand(request); break;
    }
    status = FinishStream(stdout, "console output", status);
    if (document != nullptr) {
        status = FinishStream(document, "JSON document", status);
        std::fclose(document);
    }
    return status;
}

int main(int argc, char** argv) { return ToolMain(argc, argv); }
