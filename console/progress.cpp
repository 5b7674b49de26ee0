/*
 * Draws one self-overwriting progress line on standard error for the innermost live ProgressPhase,
 * tracked in the file-wide g_progress. Until ProgressStart runs, enabled stays false and nothing
 * is drawn; ProgressStart resets the state and decides from the environment and from whether
 * standard error is a terminal. Phases form a stack through outer_. Only the current phase redraws
 * on Advance, at most once per 100 ms and only after the start delay, and ProgressClear blanks the
 * line with spaces before other terminal output.
 */
#include "console/progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Redrawn at most this often: a terminal need not see every library call.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// The largest delay TELVAR_PROGRESS_AFTER_MS takes: a day.
constexpr uint64_t AFTER_MS_LIMIT = 24ull * 60 * 60 * 1000;

struct ProgressState {
    bool enabled = false;
    const char* program = "";
    Clock::time_point started;
    Clock::duration after = std::chrono::milliseconds(PROGRESS_AFTER_MS_DEFAULT);
    ProgressPhase* current = nullptr;
    size_t shown = 0;  // characters of the line on the terminal; 0: none
    Clock::time_point drawn;
};

ProgressState g_progress;

// Decimal milliseconds; anything else keeps the default.
Clock::duration DelayFromEnvironment() {
    const char* text = std::getenv(PROGRESS_AFTER_VARIABLE);
    const Clock::duration fallback = std::chrono::milliseconds(PROGRESS_AFTER_MS_DEFAULT);
    if (text == nullptr || *text == '\0') return fallback;
    uint64_t value = 0;
    for (const char* c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9') return fallback;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        // Checked after each digit so a long digit string cannot overflow; 86400001 or more falls
        // back to the 1000 ms default.
        if (value > AFTER_MS_LIMIT) return fallback;
    }
    return std::chrono::milliseconds(value);
}

void WriteToTerminal(const std::string& text) {
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, at, left);
        if (written <= 0) return;  // a terminal gone away: progress is not worth a failure
        at += written;
        left -= static_cast<size_t>(written);
    }
}

std::string LineOf(const char* what, uint64_t done, uint64_t total) {
    if (done > total) done = total;
    // A zero total shows 100%, and done is capped at total, so 150 of 100 shows "100 of 100 words
    // (100%)".
    const unsigned long percent = total == 0 ? 100ul : static_cast<unsigned long>(done * 100 / total);
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, " %llu of %llu words (%lu%%)", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total), percent);
    return std::string(g_progress.program) + ": " + what + numbers;
}

void Draw(const char* what, uint64_t done, uint64_t total, bool at_once) {
    if (!g_progress.enabled) return;
    const Clock::time_point now = Clock::now();
    if (now - g_progress.started < g_progress.after) return;
    // A redraw within 100 ms of the last one is skipped unless it is forced or no line is shown; a
    // new phase forces its first draw.
    if (!at_once && g_progress.shown > 0 && now - g_progress.drawn < REDRAW_INTERVAL) return;
    // Console lines printed so far stand above the progress line.
    std::fflush(stdout);
    const std::string line = LineOf(what, done, total);
    std::string text = "\r" + line;
    // Blanks over what a longer line before it left.
    if (g_progress.shown > line.size()) text.append(g_progress.shown - line.size(), ' ');
    WriteToTerminal(text);
    // The recorded width only grows while a line is shown, so the blanks ProgressClear writes
    // cover the longest line drawn.
    g_progress.shown = std::max(line.size(), g_progress.shown);
    g_progress.drawn = now;
}

}  // namespace

void ProgressStart(const char* program) {
    g_progress = ProgressState{};
    g_progress.program = program;
    g_progress.started = Clock::now();
    const char* setting = std::getenv(PROGRESS_VARIABLE);
    // Only the exact value "off" disables it.
    const bool off = setting != nullptr && std::strcmp(setting, "off") == 0;
    g_progress.enabled = !off && isatty(STDERR_FILENO) == 1;
    g_progress.after = DelayFromEnvironment();
}

void ProgressClear() {
    if (g_progress.shown == 0) return;
    WriteToTerminal("\r" + std::string(g_progress.shown, ' ') + "\r");
    g_progress.shown = 0;
}

ProgressPhase::ProgressPhase(const char* what, uint64_t total_words)
    : what_(what), total_(total_words), outer_(g_progress.current) {
    g_progress.current = this;
    Draw(what_, done_, total_, true);
}

ProgressPhase::~ProgressPhase() {
    // The outer phase becomes current again but is not redrawn here; its next Advance draws it.
    g_progress.current = outer_;
    ProgressClear();
}

void ProgressPhase::Advance(uint64_t words) {
    done_ += words;
    if (g_progress.current == this) Draw(what_, done_, total_, false);
}
