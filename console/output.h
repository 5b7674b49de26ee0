// The three output channels and the log switches.
//   Output    - console (unless silent) and, while logging is enabled, the log
//   log_write - the log only, while logging is enabled
//   Trace     - standard error, in debug mode only
// The log file is opened lazily for appending by the first Output or
// log_write after logging was enabled or the file was closed.
//
// The texts handed to these channels stand where they are printed, in the
// folders of their routines (the drivers in upgrade/, the upgrade's common
// lines in upgrade/, the NVRAM routines in adapters/ and nvramlib/,
// telvar-nvram's in tools/nvram/). The lines every firmware component
// prints alike stand once, in the upgrade's code, with what differs per
// component (its name, its warnings and notice, its line ends) in its row
// of run/components.h.
// They are what administrators' scripts and the fleet automation read, byte
// for byte: their spaces, line ends ("\r\n" or "\n") and misspellings
// ("priveleges", "excersizing", "Insure the jumper") included. Do not
// correct or reword any of them.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#define TELVAR_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

void Output(const char* format, ...) TELVAR_PRINTF(1, 2);
void log_write(const char* format, ...) TELVAR_PRINTF(1, 2);
void Trace(const char* format, ...) TELVAR_PRINTF(1, 2);
void log_enable();
void log_disable();
void log_close();
// Flushes standard output at the end of a run. When the console could not be
// written (full disk, I/O error, closed descriptor) the run must not look
// successful: one line goes to standard error and the result is
// EXIT_WITH_ERRORS instead of `exit_code`.
int FinishConsole(int exit_code);

// Lines held back instead of said: while a HeldLines stands, Output, log_write
// and Trace append their text to it, in their order, and nothing reaches the
// console, the log or standard error. Say() then says them through their own
// channels, each deciding then as it always does (silent mode, debug mode,
// the log's switch); dropping them says nothing. The upgrade's planner reads
// the firmware repository so, and its questions say each file's lines where
// the run meets the file. Holds do not nest: an inner one takes the lines
// until it ends.
struct HeldLine {
    enum class Channel { Output, Log, Trace } channel;
    std::string text;
};

class HeldLines {
public:
    HeldLines();
    ~HeldLines();
    HeldLines(const HeldLines&) = delete;
    HeldLines& operator=(const HeldLines&) = delete;
    // The lines held so far; the hold goes on, empty.
    std::vector<HeldLine> Take();

private:
    HeldLines* outer_;
    std::vector<HeldLine> lines_;
    friend void HoldLine(HeldLine::Channel channel, const char* format, va_list args);
};

void Say(const std::vector<HeldLine>& lines);
