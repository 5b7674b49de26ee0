// The command line of telvar-nvram: the command table, words to a request
// (numbers and MAC addresses checked before anything is done) and the usage
// text, both read from the table.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>

#include "console/format.h"
#include "images/nvram_layout.h"
#include "tools/nvram/tool.h"

namespace {

constexpr uint32_t HEX_BASE = 16;
constexpr uint32_t DECIMAL_BASE = 10;
// Two hex digits per byte. The colon form adds one separator between each pair of bytes, which
// gives the seventeen characters of the example.
constexpr size_t MAC_DIGITS = 2 * MAC_BYTES;
constexpr size_t MAC_COLON_FORM = MAC_DIGITS + MAC_BYTES - 1;  // "00:1b:2c:3d:4e:01"

// Stores the reason and returns false, so every check can end with a single `return Refuse(...)`.
// `problem` is written only when a check fails.
bool Refuse(std::string* problem, const std::string& reason) {
    *problem = reason;
    return false;
}

// `name` is the operand's label in the usage text (FIRST, TYPE, VALUE…), so the message points at
// the operand the user typed wrong.
bool ParseNumberOperand(const std::string& name, const std::string& word, uint32_t* value, std::string* problem) {
    if (ParseToolNumber(word, value)) return true;
    return Refuse(problem, name + " '" + PrintableText(word) +
                               "' is not a number of at most 32 bits (decimal or 0x hexadecimal)");
}

// Indexing `operands[0]` without a check relies on ParseToolCommandLine, which tests the count
// against OperandCount before calling any take function. This one cannot fail, so its problem
// parameter goes unnamed.
bool TakePath(const std::vector<std::string>& operands, ToolRequest* request, std::string*) {
    request->path = operands[0];
    return true;
}

// With no operand, request->mac is left as it was. RunUpdates treats an empty mac as every
// adapter. The stored MAC is the normalised upper-case form from ParseMacArgument.
bool TakeOptionalMac(const std::vector<std::string>& operands, ToolRequest* request, std::string* problem) {
    if (!operands.empty() && !ParseMacArgument(operands[0], &request->mac))
        return Refuse(problem, "'" + PrintableText(operands[0]) + "' is no MAC address (12 hex digits)");
    return true;
}

// Only alignment and order can be checked here. Whether LAST lies inside the NVRAM is known only
// once the adapter is open, so RunDump checks that. Example: FIRST 0x10 and LAST 0x1C pass here,
// and RunDump then reads (0x1C - 0x10) / 4 + 1 = 4 words.
bool TakeDumpRange(const std::vector<std::string>& operands, ToolRequest* request, std::string* problem) {
    if (!ParseNumberOperand("FIRST", operands[0], &request->first, problem) ||
        !ParseNumberOperand("LAST", operands[1], &request->last, problem))
        return false;
    if (request->first % NVRAM_WORD_SIZE != 0 || request->last % NVRAM_WORD_SIZE != 0)
        return Refuse(problem, "FIRST and LAST are byte addresses of whole words (multiples of 4)");
    // Equal addresses are accepted and dump a single word.
    if (request->first > request->last) return Refuse(problem, "FIRST lies behind LAST");
    return true;
}

// The type must fit the directory's type field, so anything above CODE_LEN_TYPE_MASK is refused
// before an adapter is touched.
bool TakeProgramImage(const std::vector<std::string>& operands, ToolRequest* request, std::string* problem) {
    if (!ParseNumberOperand("TYPE", operands[0], &request->type, problem)) return false;
    if (request->type > CODE_LEN_TYPE_MASK)
        return Refuse(problem, "TYPE is a directory image type, 0 to " + std::to_string(CODE_LEN_TYPE_MASK));
    request->path = operands[1];
    return true;
}

bool TakeConfigBits(const std::vector<std::string>& operands, ToolRequest* request, std::string* problem) {
    if (!ParseNumberOperand("VALUE", operands[0], &request->value, problem) ||
        !ParseNumberOperand("MASK", operands[1], &request->mask, problem))
        return false;
    // Besides being meaningless, a zero mask must be stopped here: `__builtin_ctz` of zero is
    // undefined.
    if (request->mask == 0) return Refuse(problem, "MASK selects no bit");
    // VALUE is the field's value, placed at the mask's lowest bit; a
    // value wider than the field would lose bits without a word.
    const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(request->mask));
    // The shift is done in 64 bits, so a shift of up to 31 cannot drop high bits before the test.
    // Example: mask 0xF00 gives shift 8. VALUE 0x5 places as 0x500 and is accepted. VALUE 0x15
    // places as 0x1500, setting bit 12 outside the mask, and is refused.
    const uint64_t placed = uint64_t{request->value} << shift;
    if ((placed & ~uint64_t{request->mask}) != 0) return Refuse(problem, "VALUE does not fit the bits MASK selects");
    return true;
}

// `on_adapter` keeps the two name spaces apart. "info" as the first word is not a global command,
// and "report" after a MAC is not an adapter command. The pointer is into the static table, so it
// stays valid for the whole run.
const ToolCommandRow* FindCommand(const std::string& word, bool on_adapter) {
    for (const ToolCommandRow& row : TOOL_COMMANDS)
        if (row.on_adapter == on_adapter && word == row.name) return &row;
    return nullptr;
}

// The names of the rows that `has` picks, as "a, b and c", or "a or b"
// with `last` " or ".
template <typename Pick>
std::string CommandNames(Pick has, const char* last) {
    // Picks follow table order. With three names and last " and ", the joiners are ", " then " and
    // ", giving "a, b and c". When nothing is picked, the text is empty.
    std::vector<std::string> names;
    for (const ToolCommandRow& row : TOOL_COMMANDS)
        if (has(row)) names.push_back(row.name);
    std::string text;
    for (size_t i = 0; i < names.size(); i++) {
        if (i > 0) text += i + 1 == names.size() ? last : ", ";
        text += names[i];
    }
    return text;
}

// The text follows the operands string of the row. "[MAC]" yields "updates takes at most one MAC"
// (brackets stripped), and "FILE" yields "inspect takes one FILE". Adapter rows and rows with more
// than one operand state the exact count, so "info" reads "info takes 0 operands".
std::string WrongOperandCount(const ToolCommandRow& row) {
    size_t least = 0, most = 0;
    OperandCount(row, &least, &most);
    const std::string name = row.name;
    if (row.on_adapter || most > 1)
        return name + " takes " + std::to_string(most) + " operand" + (most == 1 ? "" : "s");
    if (most == 0) return name + " takes no operand";
    std::string word = row.operands;
    if (least == 0) return name + " takes at most one " + word.substr(1, word.size() - 2);
    return name + " takes one " + word;
}

// Usage descriptions start in this column; continuation lines too.
constexpr size_t SUMMARY_COLUMN = 14;

}  // namespace

// In the order of the usage text.
const std::array<ToolCommandRow, TOOL_COMMAND_COUNT> TOOL_COMMANDS = {{
    {
        /* name */ "inspect",
        /* on_adapter */ false,
        /* operands */ "FILE",
        /* synopsis */ "inspect FILE [--json]",
        /* output */ ToolOutput::ConsoleOrJson,
        /* textfile */ TextfileUse::Refused,
        /* history_file */ false,
        /* writes */ false,
        /* takes_run_lock */ false,
        /* take_operands */ TakePath,
        /* run */ RunInspect,
        /* summary */ "what an image or backup file holds: its kind, the bootstrap\n"
                      "area and its CRCs, identity, directory and versions",
    },
    {
        /* name */ "report",
        /* on_adapter */ false,
        /* operands */ "",
        /* synopsis */ "report [--json]",
        /* output */ ToolOutput::ConsoleOrJson,
        /* textfile */ TextfileUse::Refused,
        /* history_file */ false,
        /* writes */ false,
        /* takes_run_lock */ false,
        /* take_operands */ nullptr,
        /* run */ RunReport,
        /* summary */ "every supported adapter with its identity and installed\n"
                      "versions, as 'telvarnicfwupg -c' finds them",
    },
    {
        /* name */ "updates",
        /* on_adapter */ false,
        /* operands */ "[MAC]",
        /* synopsis */ "updates [--json] [MAC]",
        /* output */ ToolOutput::ConsoleOrJson,
        /* textfile */ TextfileUse::Refused,
        /* history_file */ false,
        /* writes */ false,
        /* takes_run_lock */ false,
        /* take_operands */ TakeOptionalMac,
        /* run */ RunUpdates,
        /* summary */ "what 'telvarnicfwupg -s' would flash now, per adapter and\n"
                      "component: installed and available versions and the image;\n"
                      "with MAC, that adapter's only. Nothing is flashed",
    },
    {
        /* name */ "status",
        /* on_adapter */ false,
        /* operands */ "",
        /* synopsis */ "status [--json]",
        /* output */ ToolOutput::ConsoleOrJson,
        /* textfile */ TextfileUse::Refused,
        /* history_file */ false,
        /* writes */ false,
        /* takes_run_lock */ false,
        /* take_operands */ nullptr,
        /* run */ RunStatus,
        /* summary */ "report and updates in one pass, each NVRAM read once: every\n"
                      "adapter's installed versions and what 'telvarnicfwupg -s'\n"
                      "would flash on it now",
    },
    {
        /* name */ "metrics",
        /* on_adapter */ false,
        /* operands */ "",
        /* synopsis */ "metrics [--textfile DIR]",
        /* output */ ToolOutput::Exposition,
        /* textfile */ TextfileUse::Taken,
        /* history_file */ false,
        /* writes */ false,
        /* takes_run_lock */ false,
        /* take_operands */ nullptr,
        /* run */ RunMetrics,
        /* summary */ "the adapters' firmware and the history's runs and flashes\n"
                      "in the Prometheus text format; --textfile DIR replaces\n"
                      "DIR/telvar_nic_firmware.prom whole (node exporter)",
    },
    {
        /* name */ "history",
        /* on_adapter */ false,
        /* operands */ "[MAC]",
        /* synopsis */ "history [--json] [--file FILE] [MAC]",
        /* output */ ToolOutput::ConsoleOrJson,
        /* textfile */ TextfileUse::Refused,
        /* history_file */ true,
        /* writes */ false,
        /* takes_run_lock */ false,
        /* take_operands */ TakeOptionalMac,
        /* run */ RunHistory,
        /* summary */ "every run and flash of /var/opt/telvar/nicfwupg.history\n"
                      "and its rotated files (--file FILE: of another history,\n"
                      "a fleet record's copy or a sandbox's, a pipe, - for\n"
                      "standard input); with MAC, that adapter's flashes only",
    },
    {
        /* name */ "info",
        /* on_adapter */ true,
        /* operands */ "",
        /* synopsis */ "MAC info",
        /* output */ ToolOutput::Console,
        /* textfile */ TextfileUse::Refused,
        /* history_file */ false,
        /* writes */ false,
        /* takes_run_lock */ false,
        /* take_operands */ nullptr,
        /* run */ RunInfo,
        /* summary */ "the adapter's NVRAM access mode and flash device",
    },
    {
        /* name */ "save",
        /* on_adapter */ true,
        /* operands */ "FILE",
        /* synopsis */ "MAC save FILE",
        /* output */ ToolOutput::Console,
        /* textfile */ TextfileUse::Refused,
        /* history_file */ false,
        /* writes */ false,
        /* takes_run_lock */ false,
        /* take_operands */ TakePath,
        /* run */ RunSave,
        /* summary */ "the adapter's whole NVRAM into FILE (mode 0600)",
    },
    {
        /* name */ "dump",
        /* on_adapter */ true,
        /* operands */ "FIRST LAST",
        /* synopsis */ "MAC dump FIRST LAST",
        /* output */ ToolOutput::Console,
        /* textfile */ TextfileUse::Refused,
        /* history_file */ false,
        /* writes */ false,
        /* takes_run_lock */ false,
        /* take_operands */ TakeDumpRange,
        /* run */ RunDump,
        /* summary */ "the NVRAM words from byte address FIRST to LAST",
    },
    {
        /* name */ "program",
        /* on_adapter */ true,
        /* operands */ "TYPE FILE",
        /* synopsis */ "MAC program TYPE FILE",
        /* output */ ToolOutput::Console,
        /* textfile */ TextfileUse::Refused,
        /* history_file */ false,
        /* writes */ true,
        /* takes_run_lock */ true,
        /* take_operands */ TakeProgramImage,
        /* run */ RunProgram,
        /* summary */ "a segmented image FILE as the directory image of TYPE",
    },
    {
        /* name */ "set-config",
        /* on_adapter */ true,
        /* operands */ "VALUE MASK",
        /* synopsis */ "MAC set-config VALUE MASK",
        /* output */ ToolOutput::Console,
        /* textfile */ TextfileUse::Refused,
        /* history_file */ false,
        /* writes */ true,
        /* takes_run_lock */ true,
        /* take_operands */ TakeConfigBits,
        /* run */ RunSetConfig,
        /* summary */ "the bits MASK of the configuration word to VALUE",
    },
    {
        /* name */ "restore",
        /* on_adapter */ true,
        /* operands */ "FILE",
        /* synopsis */ "MAC restore FILE [--json]",
        /* output */ ToolOutput::ConsoleOrJson,
        /* textfile */ TextfileUse::Refused,
        /* history_file */ false,
        /* writes */ true,
        /* takes_run_lock */ true,
        /* take_operands */ TakePath,
        /* run */ RunRestore,
        /* summary */ "the backup FILE of the adapter's whole NVRAM written back\n"
                      "as 'telvarnicfwupg -p' restores it (log, history), then\n"
                      "read back; the network is not restarted",
    },
}};

// The status is passed through unchanged, which lets callers write `return ToolFail(...)`. It also
// lets LearnSize print a warning line with TOOL_OK.
int ToolFail(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    WriteProgramLine("telvar-nvram", text);
    return status;
}

// The 0x prefix counts only when digits follow it, so "0x" alone is read as decimal and fails on
// the 'x'. An empty word fails at the first test.
bool ParseToolNumber(const std::string& text, uint32_t* value) {
    size_t at = 0;
    uint32_t base = DECIMAL_BASE;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = HEX_BASE;
        at = 2;
    }
    if (at >= text.size()) return false;
    uint64_t result = 0;
    for (; at < text.size(); at++) {
        const int digit = HexDigitValue(text[at]);
        // HexDigitValue serves both bases. A letter in a decimal number is refused by its value
        // being at least ten.
        if (digit < 0 || static_cast<uint32_t>(digit) >= base) return false;
        result = result * base + static_cast<uint32_t>(digit);
        // Checked after every digit while the value is still at most UINT32_MAX, so the 64-bit
        // product cannot wrap. "4294967296" fails on its last digit.
        if (result > UINT32_MAX) return false;
    }
    *value = static_cast<uint32_t>(result);
    return true;
}

// Accepts exactly twelve digits, or the colon form with ':' at every third position (2, 5, 8…).
// The result is twelve upper-case digits with no separators, so "00:1b:2c:3d:4e:01" becomes
// "001B2C3D4E01". `mac` is written only on success.
bool ParseMacArgument(const std::string& text, std::string* mac) {
    std::string digits;
    if (text.size() == MAC_DIGITS) {
        digits = text;
    } else if (text.size() == MAC_COLON_FORM) {
        for (size_t i = 0; i < text.size(); i++) {
            if (i % 3 == 2) {
                if (text[i] != ':') return false;
            } else {
                digits += text[i];
            }
        }
    } else {
        return false;
    }
    for (char& c : digits) {
        if (HexDigitValue(c) < 0) return false;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    *mac = digits;
    return true;
}

// Options may stand anywhere among the words and are taken out first. `--textfile` and `--file`
// consume the next word even if it starts with '-', and a repeated one keeps its last value. A
// lone "-" is not an option and lands among the plain words.
bool ParseToolCommandLine(const std::vector<std::string>& words, ToolRequest* request, std::string* problem) {
    std::vector<std::string> plain;
    bool textfile = false, history_file = false;
    for (size_t i = 0; i < words.size(); i++) {
        const std::string& word = words[i];
        if (word == "--json") {
            request->json = true;
        } else if (word == "--textfile") {
            if (i + 1 >= words.size() || words[i + 1].empty())
                return Refuse(problem, "--textfile needs a directory");
            textfile = true;
            request->textfile = words[++i];
        } else if (word == "--file") {
            if (i + 1 >= words.size() || words[i + 1].empty()) return Refuse(problem, "--file needs a history file");
            history_file = true;
            request->history_file = words[++i];
        } else if (word.size() > 1 && word[0] == '-') {
            return Refuse(problem, "unknown option '" + PrintableText(word) + "'");
        } else {
            plain.push_back(word);
        }
    }
    if (plain.empty()) return Refuse(problem, "no command given");

    // All three refusals are built from the table, so they name whatever rows currently allow each
    // option.
    const std::string textfile_refused =
        "--textfile goes with " + CommandNames([](const ToolCommandRow& row) { return row.textfile == TextfileUse::Taken; }, " and ") + " only";
    const std::string json_refused =
        "--json goes with " + CommandNames([](const ToolCommandRow& row) { return row.output == ToolOutput::ConsoleOrJson; }, " and ") + " only";
    const std::string history_file_refused =
        "--file goes with " + CommandNames([](const ToolCommandRow& row) { return row.history_file; }, " and ") + " only";
    // The first plain word is tried as a global command. Only if that fails is it read as a MAC,
    // followed by an adapter command. That is also why `--textfile` and `--file` are refused in
    // the MAC form whatever the row says.
    const ToolCommandRow* row = FindCommand(plain[0], false);
    size_t first_operand = 1;
    if (row == nullptr) {
        // MAC COMMAND ...
        if (textfile) return Refuse(problem, textfile_refused);
        if (history_file) return Refuse(problem, history_file_refused);
        if (!ParseMacArgument(plain[0], &request->mac))
            return Refuse(problem, "'" + PrintableText(plain[0]) + "' is no command and no MAC address (12 hex digits)");
        if (plain.size() < 2) return Refuse(problem, "no command given for the adapter");
        row = FindCommand(plain[1], true);
        if (row == nullptr) return Refuse(problem, "unknown adapter command '" + PrintableText(plain[1]) + "'");
        first_operand = 2;
    } else if (textfile && row->textfile == TextfileUse::Refused) {
        return Refuse(problem, textfile_refused);
    } else if (history_file && !row->history_file) {
        return Refuse(problem, history_file_refused);
    }
    // Everything after the command word is an operand: one plain word in for global commands, two
    // for adapter commands.
    const std::vector<std::string> operands(plain.begin() + static_cast<std::ptrdiff_t>(first_operand), plain.end());
    size_t least = 0, most = 0;
    OperandCount(*row, &least, &most);
    if (operands.size() < least || operands.size() > most) return Refuse(problem, WrongOperandCount(*row));
    // A row in the Prometheus format gets its own message. Console-only rows get the list of rows
    // that do take --json.
    if (request->json && row->output == ToolOutput::Exposition)
        return Refuse(problem, std::string(row->name) + " writes the Prometheus text format, not --json");
    if (request->json && row->output == ToolOutput::Console) return Refuse(problem, json_refused);
    request->command = row;
    // Counts are already checked, so take functions may index their operands directly. A row
    // without a take function has nothing to store.
    return row->take_operands == nullptr || row->take_operands(operands, request, problem);
}

// Splits the row's operands string at spaces. Every word raises `most`, and only words not
// starting with '[' raise `least`. So "FIRST LAST" gives 2 and 2, "[MAC]" gives 0 and 1, and ""
// gives 0 and 0. Empty words from doubled spaces are skipped.
void OperandCount(const ToolCommandRow& row, size_t* least, size_t* most) {
    *least = 0;
    *most = 0;
    const std::string operands = row.operands;
    size_t at = 0;
    while (at < operands.size()) {
        size_t end = operands.find(' ', at);
        if (end == std::string::npos) end = operands.size();
        if (end > at) {
            ++*most;
            if (operands[at] != '[') ++*least;
        }
        at = end + 1;
    }
}

// The first synopsis line starts with "usage: ", and later ones with seven spaces so that
// "telvar-nvram" lines up.
std::string ToolUsage() {
    std::string text;
    for (const ToolCommandRow& row : TOOL_COMMANDS)
        text += std::string(text.empty() ? "usage: " : "       ") + "telvar-nvram " + row.synopsis + "\n";
    text += "\n";
    for (const ToolCommandRow& row : TOOL_COMMANDS) {
        const std::string summary = row.summary;
        size_t at = 0;
        bool first = true;
        // The loop runs while `at <= size`, so an empty summary still prints one line. A summary
        // ending in '\n' would add an empty continuation line.
        while (at <= summary.size()) {
            size_t end = summary.find('\n', at);
            if (end == std::string::npos) end = summary.size();
            std::string head = first ? std::string("  ") + row.name : std::string();
            // The name is padded to SUMMARY_COLUMN, or one space past itself if longer. "
            // set-config" is 12 characters and gets two spaces. Continuation lines start as 14
            // spaces.
            head.resize(std::max(SUMMARY_COLUMN, head.size() + 1), ' ');
            text += head;
            text += summary.substr(at, end - at) + "\n";
            first = false;
            at = end + 1;
        }
    }
    // The exit-status-3 list comes from the writing rows other than restore, which the table makes
    // "program or set-config". Restore keeps the utility's own codes, as the text that follows
    // says.
    text += "\n"
            "MAC is 12 hexadecimal digits (or six pairs joined by ':'), in any case.\n"
            "Numbers are decimal or 0x hexadecimal. --json writes one JSON document on\n"
            "standard output. Exit status: 0 success, 1 failure, 2 wrong command line,\n"
            "3 " +
            CommandNames([](const ToolCommandRow& row) { return row.writes && row.run != RunRestore; }, " or ") +
            " refused: the NVRAM would not read back;\n"
            "restore ends as the utility does: 0 restored, 2 nothing done, 3 errors.\n";
    return text;
}
