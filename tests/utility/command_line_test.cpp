// Command line of telvarnicfwupg, run end to end on a simulated machine with
// no adapters: which words are refused with the usage text, which start a
// driver, what reaches the console and the log.

#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace telvar::test::utility {

using namespace e2e;

namespace {

const std::string kLogFile = "/var/opt/telvar/nicfwupg.log";

const std::string kUsage =
    "USAGE: telvarnicfwupg [ -s [ -F ] ] [ -y [ -F ] ] [ -p ] [ -c ] [ -h ] \n"
    "\t With no options, interactively upgrade Boot Code, PXE and IPMI, current firmware is "
    "saved. \n"
    "\t -s  Silently upgrade Boot Code, PXE, and IPMI.\n"
    "\t -F  Force downgrade if system has newer Boot Code, PXE or IPMI.\n"
    "\t -y  Assume default repsonse for all prompts.\n"
    "\t -p  Restore firmware image from previous upgrade.\n"
    "\t -c  Display currently installed firmware information.\n"
    "\t -h  Display this help menu.\n";

const std::string kUnknown = "Unknown command line option: ?\n";

// What an upgrade or restore run says on a machine without adapters.
const std::string kNoAdapters =
    "Telvar Gigabit Server Adapter Firmware Upgrade Utility\n"
    "No supported network adapters for firmware upgrade.\n";

// What became of the command line.
enum class Outcome {
    kRefused,     // usage text path: exit 2, no log, library untouched
    kUpgrade,     // upgrade/restore driver ran: banner and no-adapter line logged
    kReport,      // report driver ran: nothing logged
};

enum class Diagnostic { kNone, kGetopt };  // getopt's own message on stderr

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    std::string out;  // the exact standard output
    Diagnostic err;
};

CommandLineCase Refused(const char* name, std::vector<std::string> args, std::string out,
                        Diagnostic err = Diagnostic::kNone) {
    return {name, std::move(args), Outcome::kRefused, std::move(out), err};
}

CommandLineCase Upgrade(const char* name, std::vector<std::string> args, bool silent) {
    return {name, std::move(args), Outcome::kUpgrade, silent ? "" : kNoAdapters, Diagnostic::kNone};
}

CommandLineCase Report(const char* name, std::vector<std::string> args) {
    return {name, std::move(args), Outcome::kReport, "No supported network adapters for firmware upgrade.\n",
            Diagnostic::kNone};
}

std::vector<CommandLineCase> Cases() {
    const bool kSilent = true;
    const bool kLoud = false;
    return {
        // Accepted command lines.
        Upgrade("NoArguments", {}, kLoud),
        Upgrade("Silent", {"-s"}, kSilent),
        Upgrade("SilentForce", {"-s", "-F"}, kSilent),
        Upgrade("ForceInteractive", {"-F"}, kLoud),
        Upgrade("AssumeDefaults", {"-y"}, kLoud),
        Upgrade("SilentAssumeDefaults", {"-s", "-y"}, kSilent),
        Upgrade("AssumeDefaultsSilent", {"-y", "-s"}, kSilent),
        Upgrade("Restore", {"-p"}, kLoud),
        Upgrade("ImageAttached", {"-iimage.bin"}, kLoud),
        Upgrade("ImageWithDashInName", {"-i", "my-image.bin"}, kLoud),
        Upgrade("RepeatedSilent", {"-s", "-s"}, kSilent),
        Upgrade("GroupedSilentForce", {"-sF"}, kSilent),
        Upgrade("GroupedRepeatedDefaults", {"-yy"}, kLoud),
        Upgrade("WordsThatAreNotOptionsAreIgnored", {"extra", "-s"}, kSilent),
        Upgrade("EndOfOptionsOnly", {"--"}, kLoud),
        Upgrade("ReportAfterEndOfOptionsIsNoOption", {"--", "-c"}, kLoud),
        Report("Report", {"-c"}),
        Report("RepeatedReport", {"-c", "-c"}),

        // Last-argument check, made before any option is looked at.
        Refused("ImageNameLast", {"-i", "image.bin"}, kUsage),
        Refused("SingleDash", {"-"}, kUsage),
        Refused("WordWithoutDashAfterSilent", {"-s", "extra"}, kUsage),
        Refused("DashAfterValidOptions", {"-y", "-"}, kUsage),

        // Help.
        Refused("Help", {"-h"}, kUsage),
        Refused("ReportThenHelp", {"-c", "-h"}, kUsage),
        Refused("HelpThenReport", {"-h", "-c"}, kUsage),
        Refused("HelpStopsBeforeSilent", {"-h", "-s"}, kUsage),
        Refused("SilentThenHelp", {"-s", "-h"}, ""),

        // Unknown options and -i without its argument.
        Refused("UnknownOption", {"-x"}, kUnknown + kUsage, Diagnostic::kGetopt),
        Refused("UnknownThenSilent", {"-x", "-s"}, kUnknown + kUsage, Diagnostic::kGetopt),
        Refused("SilentThenUnknown", {"-s", "-x"}, "", Diagnostic::kGetopt),
        Refused("ImageWithoutArgument", {"-i"}, kUnknown + kUsage, Diagnostic::kGetopt),
        Refused("SilentImageWithoutArgument", {"-s", "-i"}, "", Diagnostic::kGetopt),

        // Refused combinations; -s anywhere on the line silences the refusal.
        Refused("SilentReport", {"-s", "-c"}, ""),
        Refused("ReportSilent", {"-c", "-s"}, ""),
        Refused("SilentRestore", {"-s", "-p"}, ""),
        Refused("RestoreSilent", {"-p", "-s"}, ""),
        Refused("SilentImage", {"-s", "-iimage.bin"}, ""),
        Refused("ForceReport", {"-F", "-c"}, kUsage),
        Refused("ForceRestore", {"-F", "-p"}, kUsage),
        Refused("ForceImage", {"-F", "-iimage.bin"}, kUsage),
        Refused("AssumeDefaultsForce", {"-y", "-F"}, kUsage),
        Refused("ForceAssumeDefaults", {"-F", "-y"}, kUsage),
        Refused("AssumeDefaultsReport", {"-y", "-c"}, kUsage),
        Refused("AssumeDefaultsRestore", {"-y", "-p"}, kUsage),
        Refused("AssumeDefaultsImage", {"-y", "-iimage.bin"}, kUsage),
        Refused("RestoreReport", {"-p", "-c"}, kUsage),
        Refused("RestoreImage", {"-p", "-iimage.bin"}, kUsage),
        Refused("ReportImage", {"-c", "-iimage.bin"}, kUsage),
        Refused("ImageReport", {"-iimage.bin", "-c"}, kUsage),
        Refused("SilentForceAssumeDefaults", {"-s", "-F", "-y"}, ""),
    };
}

void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.name << " " << ::testing::PrintToString(c.args);
}

// A driver that found no adapter still initialised the library once and shut
// it down again. The simulated library writes one line per function called.
void ExpectLibraryOpenedAndClosed(const std::string& stats) {
    EXPECT_NE(stats.find("MivoInitializeEx calls=1 "), std::string::npos) << stats;
    EXPECT_NE(stats.find("MivoUninitialize calls=1 "), std::string::npos) << stats;
}

class CommandLineTest : public E2eSandbox,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, ExitCodeOutputAndLog) {
    const CommandLineCase& c = GetParam();
    const std::string stats = EnableLibraryStats();

    const RunResult result = Run(c.args);

    EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(result);
    EXPECT_EQ(result.out, c.out);
    if (c.err == Diagnostic::kGetopt)
        EXPECT_NE(result.err, "") << "getopt's diagnostic is missing";
    else
        EXPECT_EQ(result.err, "");

    switch (c.outcome) {
    case Outcome::kRefused:
        EXPECT_FALSE(Exists(kLogFile)) << "a refused command line wrote the log";
        EXPECT_EQ(ReadHostFile(stats), "") << "a refused command line called the library";
        break;
    case Outcome::kUpgrade:
        EXPECT_EQ(ReadFile(kLogFile), kNoAdapters);
        ExpectLibraryOpenedAndClosed(ReadHostFile(stats));
        break;
    case Outcome::kReport:
        EXPECT_FALSE(Exists(kLogFile)) << "the report wrote the log";
        ExpectLibraryOpenedAndClosed(ReadHostFile(stats));
        break;
    }
    // Nothing was flashed, so the network was left alone.
    EXPECT_EQ(CommandLog(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, CommandLineTest, ::testing::ValuesIn(Cases()),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

class CommandLineLogTest : public E2eSandbox {};

// The log grows across runs: an upgrade run appends its lines after what
// earlier runs left, and neither a refusal nor the report changes it.
TEST_F(CommandLineLogTest, RunsAppendToTheLogAndOthersLeaveIt) {
    const std::string earlier = "lines of an earlier run\n";
    WriteFile(kLogFile, earlier);

    EXPECT_EQ(Run({"-s"}).exit_code, 2);
    EXPECT_EQ(ReadFile(kLogFile), earlier + kNoAdapters);

    EXPECT_EQ(Run({}).exit_code, 2);
    const std::string after_two = earlier + kNoAdapters + kNoAdapters;
    EXPECT_EQ(ReadFile(kLogFile), after_two);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"-x"}, {"-s", "-c"}, {"-c"}}) {
        EXPECT_EQ(Run(args).exit_code, 2);
        EXPECT_EQ(ReadFile(kLogFile), after_two) << "after " << ::testing::PrintToString(args);
    }
}

// Input waiting on standard input does not matter when there is nothing to
// ask about.
TEST_F(CommandLineLogTest, UpgradeWithoutAdaptersReadsNoAnswers) {
    const RunResult result = RunWithInput({}, "q\n");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, kNoAdapters);
    EXPECT_EQ(ReadFile(kLogFile), kNoAdapters) << "an answer was read into the log";
}

}  // namespace
}  // namespace telvar::test::utility
