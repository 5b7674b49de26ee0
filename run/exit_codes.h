// Exit codes of a run of the utility, the same for every command; scripts
// rely on them.
#pragma once

constexpr int EXIT_OK = 0;           // the run ended without error: something was flashed, or the report printed
constexpr int EXIT_NOTHING_DONE = 2; // refused, no privileges, no library or adapter, cancelled, nothing selected
constexpr int EXIT_WITH_ERRORS = 3;  // some step failed
