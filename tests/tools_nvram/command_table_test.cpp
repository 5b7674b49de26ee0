// telvar-nvram's command table, row by row: each command is taken with its
// words and options and refused with any other count, the usage text lists
// each, and the rows agree with themselves (synopsis, lock, writing).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/nvram/tool.h"

namespace telvar::test::nvramlib_tool {
namespace {

// The MAC given to every on-adapter command; the parser is expected to store exactly this form in
// request.mac.
constexpr char kMac[] = "001B2C3D4E01";

// A word each operand name takes.
const std::map<std::string, std::string> kOperandSample = {
    {"FILE", "image.bin"}, {"FIRST", "0"}, {"LAST", "0x3C"}, {"TYPE", "0"},
    {"VALUE", "1"},        {"MASK", "0x1"}, {"MAC", "00:1b:2c:3d:4e:01"},
};

// Splits on whitespace and drops empty words, so "FIRST LAST" gives {"FIRST", "LAST"} and an empty
// operand string gives none.
std::vector<std::string> Split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Strips the brackets of an optional operand, "[MAC]" to "MAC", so optional and required operands
// look up the same sample. The word must not be empty, which Split guarantees.
std::string Bare(const std::string& operand) {
    return operand.front() == '[' ? operand.substr(1, operand.size() - 2) : operand;
}

// The command's words with its first `count` operands.
std::vector<std::string> CommandWords(const ToolCommandRow& row, size_t count) {
    // Words are the MAC for adapter rows, then the name, then samples in row order; dump with
    // count 2 gives {kMac, "dump", "0", "0x3C"}.
    std::vector<std::string> words;
    if (row.on_adapter) words.push_back(kMac);
    words.push_back(row.name);
    const std::vector<std::string> operands = Split(row.operands);
    for (size_t i = 0; i < count; i++) {
        const std::string name = Bare(operands.at(i));
        EXPECT_EQ(1u, kOperandSample.count(name)) << row.name << ": no sample for " << name;
        // A missing sample is reported and the operand's name is used in its place, so the row's
        // other checks still run.
        words.push_back(kOperandSample.count(name) != 0 ? kOperandSample.at(name) : name);
    }
    return words;
}

struct Parsed {
    bool ok;
    ToolRequest request;
    std::string problem;
};

Parsed Parse(const std::vector<std::string>& words) {
    Parsed parsed;
    // ok is the parser's return value; the request and the message are filled through pointers.
    parsed.ok = ParseToolCommandLine(words, &parsed.request, &parsed.problem);
    return parsed;
}

TEST(ToolCommandTable, EveryCommandIsTakenWithItsWordsAndRefusedWithAnotherCount) {
    for (const ToolCommandRow& row : TOOL_COMMANDS) {
        size_t least = 0, most = 0;
        // OperandCount gives the fewest and most operands the row accepts. Every count in that
        // range must parse and point request.command at this very table row.
        OperandCount(row, &least, &most);
        ASSERT_LE(least, most) << row.name;
        ASSERT_NE(nullptr, row.run) << row.name;
        for (size_t count = least; count <= most; count++) {
            const std::vector<std::string> words = CommandWords(row, count);
            const Parsed parsed = Parse(words);
            EXPECT_TRUE(parsed.ok) << ::testing::PrintToString(words) << ": " << parsed.problem;
            EXPECT_EQ(&row, parsed.request.command) << row.name;
            if (row.on_adapter) {
                EXPECT_EQ(kMac, parsed.request.mac) << row.name;
            }
        }
        // One word past the most must be refused with a message beginning "<name> takes ", such as
        // "dump takes 2 operands".
        std::vector<std::string> too_many = CommandWords(row, most);
        too_many.push_back("1");
        const Parsed extra = Parse(too_many);
        EXPECT_FALSE(extra.ok) << ::testing::PrintToString(too_many);
        EXPECT_EQ(0u, extra.problem.find(std::string(row.name) + " takes ")) << extra.problem;
        if (least > 0) {
            // One short of the fewest must give exactly the same message as one too many, so both
            // refusals state the full count.
            const std::vector<std::string> too_few = CommandWords(row, least - 1);
            const Parsed missing = Parse(too_few);
            EXPECT_FALSE(missing.ok) << ::testing::PrintToString(too_few);
            EXPECT_EQ(extra.problem, missing.problem) << row.name;
        }
    }
}

TEST(ToolCommandTable, OperandsReachTheRequest) {
    // Operands land in their own request fields: numbers are read as decimal or 0x hexadecimal
    // (0x1F gives type 31), and a colon-separated MAC becomes twelve upper-case digits.
    const Parsed inspect = Parse({"inspect", "a.bin"});
    EXPECT_EQ("a.bin", inspect.request.path);
    const Parsed history = Parse({"history", "00:1b:2c:3d:4e:0f"});
    EXPECT_EQ("001B2C3D4E0F", history.request.mac);
    const Parsed save = Parse({kMac, "save", "b.bin"});
    EXPECT_EQ("b.bin", save.request.path);
    const Parsed dump = Parse({kMac, "dump", "8", "0x3C"});
    EXPECT_EQ(8u, dump.request.first);
    EXPECT_EQ(0x3Cu, dump.request.last);
    const Parsed program = Parse({kMac, "program", "0x1F", "c.bin"});
    EXPECT_EQ(31u, program.request.type);
    EXPECT_EQ("c.bin", program.request.path);
    const Parsed config = Parse({kMac, "set-config", "0xA", "0x0F00"});
    EXPECT_EQ(0xAu, config.request.value);
    EXPECT_EQ(0x0F00u, config.request.mask);
    const Parsed metrics = Parse({"metrics", "--textfile", "/srv/prom"});
    EXPECT_EQ("/srv/prom", metrics.request.textfile);
    for (const Parsed* parsed : {&inspect, &history, &save, &dump, &program, &config, &metrics})
        EXPECT_TRUE(parsed->ok) << parsed->problem;
}

TEST(ToolCommandTable, OptionsAreTakenExactlyWhereTheRowSays) {
    for (const ToolCommandRow& row : TOOL_COMMANDS) {
        size_t least = 0, most = 0;
        OperandCount(row, &least, &most);
        // Each option is appended after the fewest operands and must parse exactly when the row's
        // field allows it.
        std::vector<std::string> json = CommandWords(row, least);
        json.push_back("--json");
        const Parsed with_json = Parse(json);
        EXPECT_EQ(row.output == ToolOutput::ConsoleOrJson, with_json.ok) << row.name << ": " << with_json.problem;
        if (with_json.ok) {
            EXPECT_TRUE(with_json.request.json) << row.name;
        }

        std::vector<std::string> textfile = CommandWords(row, least);
        textfile.push_back("--textfile");
        textfile.push_back("/srv/prom");
        const Parsed with_textfile = Parse(textfile);
        // Every textfile value other than Refused makes --textfile acceptable here, while the
        // synopsis test shows it only for Taken.
        EXPECT_EQ(row.textfile != TextfileUse::Refused, with_textfile.ok) << row.name << ": " << with_textfile.problem;

        std::vector<std::string> file = CommandWords(row, least);
        file.push_back("--file");
        file.push_back("/srv/fleet/host1.history");
        const Parsed with_file = Parse(file);
        EXPECT_EQ(row.history_file, with_file.ok) << row.name << ": " << with_file.problem;
        if (with_file.ok) {
            EXPECT_EQ("/srv/fleet/host1.history", with_file.request.history_file) << row.name;
        }
    }
    // --file needs a following word, and an empty word is refused as well.
    EXPECT_FALSE(Parse({"history", "--file"}).ok);
    EXPECT_FALSE(Parse({"history", "--file", ""}).ok);
}

TEST(ToolCommandTable, SynopsisAgreesWithTheRow) {
    std::set<std::string> seen;
    for (const ToolCommandRow& row : TOOL_COMMANDS) {
        // Names are unique within each kind, so one name may appear once as an adapter command and
        // once as a plain command.
        EXPECT_TRUE(seen.insert(std::string(row.on_adapter ? "MAC " : "") + row.name).second) << row.name;
        std::vector<std::string> expected;
        if (row.on_adapter) expected.push_back("MAC");
        expected.push_back(row.name);
        for (const std::string& operand : Split(row.operands)) expected.push_back(operand);
        // The synopsis is those words in order, with the options the row
        // takes put anywhere after the name.
        std::vector<std::string> words;
        bool json = false, textfile = false, file = false;
        const std::vector<std::string> synopsis = Split(row.synopsis);
        for (size_t i = 0; i < synopsis.size(); i++) {
            // "history [--json] [--file FILE] [MAC]" leaves {"history", "[MAC]"} with json and
            // file set, which matches the row's name and operands.
            if (synopsis[i] == "[--json]") {
                json = true;
            } else if (synopsis[i] == "[--textfile" && i + 1 < synopsis.size() && synopsis[i + 1] == "DIR]") {
                textfile = true;
                i++;
            } else if (synopsis[i] == "[--file" && i + 1 < synopsis.size() && synopsis[i + 1] == "FILE]") {
                file = true;
                i++;
            } else {
                words.push_back(synopsis[i]);
            }
        }
        EXPECT_EQ(expected, words) << row.synopsis;
        EXPECT_EQ(row.output == ToolOutput::ConsoleOrJson, json) << row.synopsis;
        EXPECT_EQ(row.textfile == TextfileUse::Taken, textfile) << row.synopsis;
        EXPECT_EQ(row.history_file, file) << row.synopsis;
    }
}

TEST(ToolCommandTable, TheRunLockIsTakenByExactlyTheWritingCommandsOnAnAdapter) {
    std::set<std::string> writing;
    for (const ToolCommandRow& row : TOOL_COMMANDS) {
        // A command writes exactly when it takes the run lock, and each such command must run on
        // an adapter.
        EXPECT_EQ(row.writes, row.takes_run_lock) << row.name;
        // The lock is taken where the adapter is opened, for commands on
        // an adapter only.
        if (row.takes_run_lock) {
            EXPECT_TRUE(row.on_adapter) << row.name;
        }
        if (row.writes) writing.insert(row.name);
    }
    // The set of writing commands is fixed here, so a new writing row fails this test until the
    // set names it.
    EXPECT_EQ((std::set<std::string>{"program", "set-config", "restore"}), writing);
}

TEST(ToolCommandTable, UsageListsEveryCommandAsBefore) {
    const std::string usage = ToolUsage();
    for (const ToolCommandRow& row : TOOL_COMMANDS) {
        // Each synopsis must appear as a whole line after the program name, each name indented by
        // two spaces, and the first line of each summary must end a line.
        EXPECT_NE(std::string::npos, usage.find(std::string("telvar-nvram ") + row.synopsis + "\n")) << row.name;
        const std::string summary = row.summary;
        EXPECT_NE(std::string::npos, usage.find("  " + std::string(row.name) + " ")) << row.name;
        EXPECT_NE(std::string::npos, usage.find(summary.substr(0, summary.find('\n')) + "\n")) << row.name;
    }
    // Scripts and manuals quote it: the text stays as it was.
    EXPECT_EQ(
        "usage: telvar-nvram inspect FILE [--json]\n"
        "       telvar-nvram report [--json]\n"
        "       telvar-nvram updates [--json] [MAC]\n"
        "       telvar-nvram status [--json]\n"
        "       telvar-nvram metrics [--textfile DIR]\n"
        "       telvar-nvram history [--json] [--file FILE] [MAC]\n"
        "       telvar-nvram MAC info\n"
        "       telvar-nvram MAC save FILE\n"
        "       telvar-nvram MAC dump FIRST LAST\n"
        "       telvar-nvram MAC program TYPE FILE\n"
        "       telvar-nvram MAC set-config VALUE MASK\n"
        "       telvar-nvram MAC restore FILE [--json]\n"
        "\n"
        "  inspect     what an image or backup file holds: its kind, the bootstrap\n"
        "              area and its CRCs, identity, directory and versions\n"
        "  report      every supported adapter with its identity and installed\n"
        "              versions, as 'telvarnicfwupg -c' finds them\n"
        "  updates     what 'telvarnicfwupg -s' would flash now, per adapter and\n"
        "              component: installed and available versions and the image;\n"
        "              with MAC, that adapter's only. Nothing is flashed\n"
        "  status      report and updates in one pass, each NVRAM read once: every\n"
        "              adapter's installed versions and what 'telvarnicfwupg -s'\n"
        "              would flash on it now\n"
        "  metrics     the adapters' firmware and the history's runs and flashes\n"
        "              in the Prometheus text format; --textfile DIR replaces\n"
        "              DIR/telvar_nic_firmware.prom whole (node exporter)\n"
        "  history     every run and flash of /var/opt/telvar/nicfwupg.history\n"
        "              and its rotated files (--file FILE: of another history,\n"
        "              a fleet record's copy or a sandbox's, a pipe, - for\n"
        "              standard input); with MAC, that adapter's flashes only\n"
        "  info        the adapter's NVRAM access mode and flash device\n"
        "  save        the adapter's whole NVRAM into FILE (mode 0600)\n"
        "  dump        the NVRAM words from byte address FIRST to LAST\n"
        "  program     a segmented image FILE as the directory image of TYPE\n"
        "  set-config  the bits MASK of the configuration word to VALUE\n"
        "  restore     the backup FILE of the adapter's whole NVRAM written back\n"
        "              as 'telvarnicfwupg -p' restores it (log, history), then\n"
        "              read back; the network is not restarted\n"
        "\n"
        "MAC is 12 hexadecimal digits (or six pairs joined by ':'), in any case.\n"
        "Numbers are decimal or 0x hexadecimal. --json writes one JSON document on\n"
        "standard output. Exit status: 0 success, 1 failure, 2 wrong command line,\n"
        "3 program or set-config refused: the NVRAM would not read back;\n"
        "restore ends as the utility does: 0 restored, 2 nothing done, 3 errors.\n",
        usage);
}

// The refusals name the commands from the table, word for word as before.
TEST(ToolCommandTable, RefusalsNameTheCommandsThatTakeAnOption) {
    // Each refusal is compared word for word. The --json message names exactly the rows that
    // accept it. The last two cases show the first word being read as a plain command or a MAC,
    // and the word after a MAC as an adapter command.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{kMac, "info", "--json"}, "--json goes with inspect, report, updates, status, history and restore only"},
        {{"report", "--textfile", "d"}, "--textfile goes with metrics only"},
        {{kMac, "info", "--textfile", "d"}, "--textfile goes with metrics only"},
        {{"inspect", "f", "--textfile", "d"}, "--textfile goes with metrics only"},
        {{"metrics", "--json"}, "metrics writes the Prometheus text format, not --json"},
        {{"inspect"}, "inspect takes one FILE"},
        {{"history", kMac, kMac}, "history takes at most one MAC"},
        {{"report", "x"}, "report takes no operand"},
        {{kMac, "save"}, "save takes 1 operand"},
        {{kMac, "info", "x"}, "info takes 0 operands"},
        {{kMac, "dump", "0"}, "dump takes 2 operands"},
        {{kMac, "flash"}, "unknown adapter command 'flash'"},
        {{"info"}, "'info' is no command and no MAC address (12 hex digits)"},
    };
    for (const auto& c : cases) {
        // Every case must fail, and its message must match exactly, not just contain the text.
        const Parsed parsed = Parse(c.first);
        EXPECT_FALSE(parsed.ok) << ::testing::PrintToString(c.first);
        EXPECT_EQ(c.second, parsed.problem) << ::testing::PrintToString(c.first);
    }
}

}  // namespace

}  // namespace telvar::test::nvramlib_tool
