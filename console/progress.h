// A progress line for long NVRAM work (saving, dumping, programming,
// flashing): "<program>: <what> <done> of <total> words (<n>%)" on standard
// error, rewritten in place and cleared when the work is over.
//
// It is shown only by the programs that ask for it (telvar-nvram and the
// stand-in flasher call ProgressStart), only when standard error is a
// terminal, and only once the program has run longer than about a second, so
// that a pipe, a log file or a quick command never sees it. The utility never
// starts it, and gives its flasher runs PROGRESS_VARIABLE=off, because its
// console's lines are fixed.
//
//   TELVAR_PROGRESS=off           no progress line at all
//   TELVAR_PROGRESS_AFTER_MS=N    show it after N milliseconds instead of 1000
//                                 (decimal; tests lower it to 0)
//
// Work is counted in phases: a ProgressPhase names what is done and how many
// 32-bit words it moves, and is advanced as they are moved. Whatever else is
// written to the terminal (Output, Trace, a program's failure line) clears
// the line first; the next advance draws it again.
#pragma once

#include <cstdint>

constexpr char PROGRESS_VARIABLE[] = "TELVAR_PROGRESS";
constexpr char PROGRESS_AFTER_VARIABLE[] = "TELVAR_PROGRESS_AFTER_MS";
constexpr uint32_t PROGRESS_AFTER_MS_DEFAULT = 1000;

// Lets `program` (the prefix of the line) show progress from now on, when
// standard error is a terminal and the environment does not switch it off.
void ProgressStart(const char* program);

// Removes the line from the terminal if one is shown.
void ProgressClear();

// One phase of work, for as long as it lives; the line is cleared at its end.
// Phases may nest: the outer one is shown again when the inner one ends.
class ProgressPhase {
public:
    ProgressPhase(const char* what, uint64_t total_words);
    ~ProgressPhase();
    ProgressPhase(const ProgressPhase&) = delete;
    ProgressPhase& operator=(const ProgressPhase&) = delete;
    // `words` more are done.
    void Advance(uint64_t words);

private:
    const char* what_;
    uint64_t total_;
    uint64_t done_ = 0;
    ProgressPhase* outer_;
};
