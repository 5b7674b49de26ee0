/*
 * Turns the utility's command line into option bits in g_runFlags, then runs either the upgrade
 * (which also handles restores) or the -c report. The words are recorded as typed and a trailing
 * non-option word is refused. Then getopt maps each letter through OPTION_BITS, and the
 * combinations table refuses clashing options. Every refusal, and -h, prints the usage and returns
 * EXIT_NOTHING_DONE.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "console/output.h"
#include "upgrade/drivers.h"
#include "upgrade/history_recorder.h"
#include "run/state.h"

namespace {

// The colon after 'i' makes getopt take the following word as the argument of -i; only the bit is
// recorded here. 'h' is in the string but not in OPTION_BITS because it is answered before the
// table is searched.
constexpr char OPTION_STRING[] = "yhcsFpi:";

struct OptionBit {
    char option;
    RunFlags bit;
};
// A letter given twice sets the same bit twice, so repeats are harmless.
constexpr std::array<OptionBit, 6> OPTION_BITS = {{{'y', RUN_ASSUME_DEFAULTS},
                                                   {'c', RUN_REPORT},
                                                   {'s', RUN_SILENT},
                                                   {'F', RUN_FORCE},
                                                   {'p', RUN_RESTORE},
                                                   {'i', RUN_IMAGE_ARG}}};

// Combinations refused after parsing, tested in this order: an option
// together with any of the others named.
struct RefusedCombination {
    RunFlags option;
    RunFlags others;
};
// For example, -s -c is refused by the first entry, since RUN_REPORT is among its others. -s -F
// passes: neither entry names the other option.
constexpr std::array<RefusedCombination, 4> REFUSED_COMBINATIONS = {{
    {RUN_SILENT, RUN_REPORT | RUN_IMAGE_ARG | RUN_RESTORE},
    {RUN_FORCE, RUN_REPORT | RUN_IMAGE_ARG | RUN_RESTORE},
    {RUN_ASSUME_DEFAULTS, RUN_REPORT | RUN_IMAGE_ARG | RUN_RESTORE | RUN_FORCE},
    {RUN_RESTORE, RUN_REPORT | RUN_IMAGE_ARG | RUN_SILENT | RUN_FORCE},
}};
// Checked only after the table and only with -c. There it still catches -c -i, which no table
// entry refuses because RUN_IMAGE_ARG is never an entry's option.
constexpr RunFlags REPORT_EXCLUDES = RUN_RESTORE | RUN_FORCE | RUN_SILENT | RUN_IMAGE_ARG;

// The command line is the one writer of option bits, and sets nothing else;
// its refusals test nothing else either.
static_assert(std::ranges::all_of(OPTION_BITS, [](const OptionBit& entry) {
    return RunFlagsOf(entry.bit, RUN_OPTION_BITS);
}));
static_assert(std::ranges::all_of(REFUSED_COMBINATIONS, [](const RefusedCombination& combination) {
    return RunFlagsOf(combination.option, RUN_OPTION_BITS) && RunFlagsOf(combination.others, RUN_OPTION_BITS);
}));
static_assert(RunFlagsOf(REPORT_EXCLUDES, RUN_OPTION_BITS));

// The last word must hold a '-' and must not be "-" alone; a trailing
// non-option word is almost always a mistyped command line.
bool LastArgumentLooksValid(int argc, char** argv) {
    if (argc < 2) return true;
    const char* last = argv[argc - 1];
    // For example, "-s" and "x-y" pass, while "foo" and "-" are refused.
    return std::strchr(last, '-') != nullptr && std::strcmp(last, "-") != 0;
}

int Refuse() {
    PrintUsage();
    return EXIT_NOTHING_DONE;
}

}  // namespace

void PrintUsage() {
    Output("USAGE: telvarnicfwupg [ -s [ -F ] ] [ -y [ -F ] ] [ -p ] [ -c ] [ -h ] \n");
    Output("\t With no options, interactively upgrade Boot Code, PXE and IPMI, current firmware is saved. \n");
    Output("\t -s  Silently upgrade Boot Code, PXE, and IPMI.\n");
    Output("\t -F  Force downgrade if system has newer Boot Code, PXE or IPMI.\n");
    Output("\t -y  Assume default repsonse for all prompts.\n");
    Output("\t -p  Restore firmware image from previous upgrade.\n");
    Output("\t -c  Display currently installed firmware information.\n");
    Output("\t -h  Display this help menu.\n");
}

int RunCommandLine(int argc, char** argv) {
    // As typed: getopt reorders the words it parses.
    NoteCommandLine(argc, argv);
    if (!LastArgumentLooksValid(argc, argv)) return Refuse();

    int option;
    while ((option = getopt(argc, argv, OPTION_STRING)) != -1) {
        // getopt returns '?' for a letter outside OPTION_STRING or for -i without its word. '?'
        // matches no entry, so it ends in the unknown branch, which prints '?'.
        if (option == 'h') return Refuse();
        bool known = false;
        for (const OptionBit& entry : OPTION_BITS) {
            if (entry.option == option) {
                g_runFlags |= entry.bit;
                known = true;
            }
        }
        if (!known) {
            Output("Unknown command line option: %c\n", option);
            return Refuse();
        }
    }

    // The first matching entry refuses the run, and every refusal looks the same to the user.
    for (const RefusedCombination& combination : REFUSED_COMBINATIONS) {
        if ((g_runFlags & combination.option) && (g_runFlags & combination.others)) return Refuse();
    }
    // Without -c the upgrade runs, including a restore when -p was given.
    if (!OptionGiven<RUN_REPORT>()) return RunUpgrade();
    if (g_runFlags & REPORT_EXCLUDES) return Refuse();
    return ShowInstalledFirmware();
}
