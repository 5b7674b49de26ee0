/*
 * Turns the program's arguments into a DravelRequest and reports each failure of the flasher as
 * one line. ParseDravelCommandLine tells the forms apart by the first two words: -nseg first, or
 * restorenvram or upgrade second. It then fills the operation, paths and flags, and checks the MAC
 * and image path last, whatever form matched. Every refusal goes through Usage, which hands the
 * problem and the whole usage text to DravelFail. --version never reaches the parser: DravelMain
 * answers it first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/format.h"
#include "sim/flasher/dravel.h"
#include "images/nvram_layout.h"

namespace {

// One line, as every complaint of the flasher is.
const char USAGE[] =
    "usage: dravel MAC upgrade [-F] -bc|-mba|-ump IMAGE BACKUP | dravel -nseg [-debug] MAC seprg -a IMAGE | "
    "dravel MAC restorenvram [-anyid] IMAGE | dravel --version";

bool IsMacText(const std::string& text) {
    if (text.size() != 2 * MAC_BYTES) return false;
    for (char c : text) {
        // The cast keeps a negative char from reaching isxdigit, where it would be undefined.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Returns false so a bool parser can return Usage(...) directly; DravelMain turns false into
// DRAVEL_USAGE.
bool Usage(const char* problem) {
    DravelFail(DRAVEL_USAGE, "%s; %s", problem, USAGE);
    return false;
}

struct UpgradeSwitch {
    const char* word;
    DravelOperation operation;
};

constexpr UpgradeSwitch UPGRADE_SWITCHES[] = {
    {"-bc", DravelOperation::BootCode},
    {"-mba", DravelOperation::OptionRom},
    {"-ump", DravelOperation::Ump},
};

// Whether two descriptors are open on the same file.
bool StreamsShareFile(int first, int second) {
    struct stat a {};
    struct stat b {};
    // If either fstat fails, the descriptors count as different files, so the line is also printed
    // to standard output.
    if (fstat(first, &a) != 0 || fstat(second, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int DravelFail(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    WriteProgramLine("dravel", text);
    // The utility appends our standard output to its log: the reason goes
    // there too, unless both streams are the one file (a terminal), where
    // it would show twice.
    if (!StreamsShareFile(STDOUT_FILENO, STDERR_FILENO)) {
        std::printf("dravel: %s\n", text.c_str());
        std::fflush(stdout);
    }
    return status;
}

bool ParseDravelCommandLine(int argc, char** argv, DravelRequest* request) {
    // Drops argv[0]; with argc 0 both ends are argv, so there are no words.
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    if (words.empty()) return Usage("no command given");

    size_t mac_at = 0;
    // Checked first because in this form the MAC is the second or third word, not the first.
    if (words[0] == "-nseg") {
        // -nseg [-debug] MAC seprg -a IMAGE
        size_t at = 1;
        if (at < words.size() && words[at] == "-debug") {
            request->debug = true;
            at++;
        }
        // Exactly four words must follow the optional -debug: "-nseg -debug M seprg -a F" has at 2
        // and 6 words.
        if (words.size() != at + 4 || words[at + 1] != "seprg" || words[at + 2] != "-a")
            return Usage("expected -nseg [-debug] MAC seprg -a IMAGE");
        request->operation = DravelOperation::Management;
        mac_at = at;
        request->image = words[at + 3];
    } else if (words.size() >= 2 && words[1] == "restorenvram") {
        size_t at = 2;
        if (at < words.size() && words[at] == "-anyid") {
            request->any_identity = true;
            at++;
        }
        if (words.size() != at + 1) return Usage("expected MAC restorenvram [-anyid] IMAGE");
        request->operation = DravelOperation::Restore;
        request->image = words[at];
    } else if (words.size() >= 2 && words[1] == "upgrade") {
        size_t at = 2;
        if (at < words.size() && words[at] == "-F") {
            request->force = true;
            at++;
        }
        // Switch, IMAGE and BACKUP must follow the optional -F: "M upgrade -F -bc I B" is 6 words
        // with at 3.
        if (words.size() != at + 3) return Usage("expected MAC upgrade [-F] -bc|-mba|-ump IMAGE BACKUP");
        const UpgradeSwitch* chosen = nullptr;
        for (const UpgradeSwitch& entry : UPGRADE_SWITCHES) {
            if (words[at] == entry.word) chosen = &entry;
        }
        if (chosen == nullptr) return Usage("expected -bc, -mba or -ump after upgrade");
        request->operation = chosen->operation;
        request->image = words[at + 1];
        request->backup = words[at + 2];
        if (request->backup.empty()) return Usage("empty backup path");
    } else {
        return Usage("unknown command");
    }
    // mac_at stays 0 for restorenvram and upgrade, where the MAC is the first word.
    request->mac = words[mac_at];
    if (!IsMacText(request->mac)) return Usage("MAC must be 12 hexadecimal digits");
    if (request->image.empty()) return Usage("empty image path");
    return true;
}
