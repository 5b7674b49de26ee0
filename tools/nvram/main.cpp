// telvar-nvram's entry point: the command line, the dispatch to the
// command's routine and, for document runs, keeping standard output for the
// one document.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console/progress.h"
#include "adapters/library_loader.h"
#include "tools/nvram/tool.h"
#include "run/version.h"
#include "upgrade/history_recorder.h"

namespace {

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

// inspect and history read files alone; every other command reaches the
// adapters through the management library.
bool NeedsLibrary(const ToolCommandRow& command) {
    return std::strcmp(command.name, "inspect") != 0 && std::strcmp(command.name, "history") != 0;
}

}  // namespace

int ToolMain(int argc, char** argv) {
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    for (const std::string& word : words) {
        if (word == "-h" || word == "--help") {
            std::fputs(ToolUsage().c_str(), stdout);
            return FinishStream(stdout, "usage text", TOOL_OK);
        }
        if (word == "--version") {
            std::printf("telvar-nvram %s\n", TELVAR_VERSION);
            return FinishStream(stdout, "version", TOOL_OK);
        }
    }
    // As typed, for the history of a restore run.
    NoteCommandLine(argc, argv, "telvar-nvram");
    ToolRequest request;
    std::string problem;
    if (!ParseToolCommandLine(words, &request, &problem)) {
        ToolFail(TOOL_USAGE, "%s", problem.c_str());
        std::fputs(ToolUsage().c_str(), stderr);
        return TOOL_USAGE;
    }
    ProgressStart("telvar-nvram");

    const ToolCommandRow& chosen = *request.command;
    std::string why;
    if (NeedsLibrary(chosen) && !LoadManagementLibrary(&why))
        return ToolFail(TOOL_FAILED,
                        "%s needs the management library libmivo_x64.so.6, which cannot be loaded (%s); "
                        "inspect and history do not",
                        chosen.name, why.c_str());

    FILE* document = nullptr;
    // The metrics on standard output are a document as well; with --textfile
    // standard output stays empty all the same.
    const ToolCommandRow& command = *request.command;
    if (request.json || command.output == ToolOutput::Exposition) {
        document = DivertConsoleForJson();
        if (document == nullptr) return ToolFail(TOOL_FAILED, "standard output cannot be set aside for the document");
    }
    int status = TOOL_FAILED;
    // restore is a run of the utility's kind, which opens its adapter itself.
    if (command.on_adapter && command.run != RunRestore)
        status = RunAdapterCommand(request);
    else
        status = command.run(request, document);
    status = FinishStream(stdout, "console output", status);
    if (document != nullptr) {
        status = FinishStream(document, "JSON document", status);
        std::fclose(document);
    }
    return status;
}

int main(int argc, char** argv) { return ToolMain(argc, argv); }
