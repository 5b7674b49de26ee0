/*
 * Routes formatted messages to the console, the log file and standard error, or into a HeldLines
 * buffer while one is active. Output, log_write and Trace each check the global g_hold first; when
 * it is set, the text is formatted once and queued with its channel, and Say later replays the
 * queue through the same functions. Otherwise the log file is opened on first need, guided by
 * run-state flags, and console writes clear the progress line first. HeldLines chain through
 * outer_ on construction and restore it on destruction, so holds must end in the reverse order of
 * their creation.
 */
#include "console/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/format.h"
#include "console/progress.h"
#include "run/exit_codes.h"
#include "run/paths.h"
#include "run/state.h"

namespace {

// The hold that takes the lines now; null: they are said.
HeldLines* g_hold = nullptr;

}  // namespace

void HoldLine(HeldLine::Channel channel, const char* format, va_list args) {
    // Called only while g_hold is set; VFormat uses up the va_list.
    g_hold->lines_.push_back({channel, VFormat(format, args)});
}

namespace {

// Opens the log on first use. Returns false when this call's message must be
// dropped because the open failed. After a failed open RUN_LOG_OPEN stays set
// and g_logFile stays null: later messages reach the console only, and no
// new attempt is made until log_close.
bool LazyOpenLog(const char* caller) {
    if (RunReached<RUN_LOG_OPEN>() || !RunReached<RUN_LOG_ENABLED>()) return true;
    MarkRun<RUN_LOG_OPEN>();
    g_logFile = std::fopen(LOG_FILE, "ae");
    if (!g_logFile) {
        Trace("%s() open() %s failed %lu\r\n", caller, LOG_FILE, static_cast<unsigned long>(errno));
        return false;
    }
    return true;
}

void WriteLog(const char* format, va_list args) {
    if (RunReached<RUN_LOG_ENABLED>() && g_logFile) std::vfprintf(g_logFile, format, args);
}

}  // namespace

HeldLines::HeldLines() : outer_(g_hold) { g_hold = this; }

HeldLines::~HeldLines() { g_hold = outer_; }

std::vector<HeldLine> HeldLines::Take() {
    std::vector<HeldLine> lines;
    lines.swap(lines_);
    return lines;
}

void Say(const std::vector<HeldLine>& lines) {
    for (const HeldLine& line : lines) {
        switch (line.channel) {
            case HeldLine::Channel::Output:
                // Replayed through "%s" so that a held text containing % prints as is; if a hold
                // is active again at this point, the line is queued anew rather than said.
                Output("%s", line.text.c_str());
                break;
            case HeldLine::Channel::Log:
                log_write("%s", line.text.c_str());
                break;
            case HeldLine::Channel::Trace:
                Trace("%s", line.text.c_str());
                break;
        }
    }
}

void Output(const char* format, ...) {
    if (g_hold != nullptr) {
        va_list args;
        va_start(args, format);
        HoldLine(HeldLine::Channel::Output, format, args);
        va_end(args);
        return;
    }
    if (!LazyOpenLog("Output")) return;
    va_list args;
    va_start(args, format);
    WriteLog(format, args);
    va_end(args);
    if (!OptionGiven<RUN_SILENT>()) {
        ProgressClear();
        // va_start is called again because WriteLog used up the first list.
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
    }
}

void log_write(const char* format, ...) {
    if (g_hold != nullptr) {
        va_list args;
        va_start(args, format);
        HoldLine(HeldLine::Channel::Log, format, args);
        va_end(args);
        return;
    }
    if (!LazyOpenLog("log_write")) return;
    va_list args;
    va_start(args, format);
    WriteLog(format, args);
    va_end(args);
}

void Trace(const char* format, ...) {
    if (g_hold != nullptr) {
        va_list args;
        va_start(args, format);
        HoldLine(HeldLine::Channel::Trace, format, args);
        va_end(args);
        return;
    }
    if (OptionGiven<RUN_SILENT>() || !OptionGiven<RUN_DEBUG>()) return;
    ProgressClear();
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void log_enable() { MarkRun<RUN_LOG_ENABLED>(); }

void log_disable() { ClearRun<RUN_LOG_ENABLED>(); }

void log_close() {
    ClearRun<RUN_LOG_OPEN>();
    if (g_logFile) {
        std::fclose(g_logFile);
        g_logFile = nullptr;
    }
}

int FinishConsole(int exit_code) {
    // errno is cleared first so a flush failure is not reported with a stale value; when errno
    // stays 0 the message says "write error".
    errno = 0;
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
    if (!failed) return exit_code;
    const int error = errno;
    std::fprintf(stderr, "telvarnicfwupg: console output could not be written: %s\n",
                 error ? std::strerror(error) : "write error");
    return EXIT_WITH_ERRORS;
}
