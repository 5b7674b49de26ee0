// The command line of telvar-nvram: words to a request, numbers and MAC
// addresses checked before anything is done.
#include <cctype>
#include <cstdarg>
#include <cstring>

#include "console/format.h"
#include "images/nvram_layout.h"
#include "nvramlib/tool/tool.h"

namespace {

constexpr uint32_t HEX_BASE = 16;
constexpr uint32_t DECIMAL_BASE = 10;
// Twelve digits, or with a colon between each pair seventeen characters, as the error messages and
// the example below use.
constexpr size_t MAC_DIGITS = 2 * MAC_BYTES;
constexpr size_t MAC_COLON_FORM = MAC_DIGITS + MAC_BYTES - 1;  // "00:1b:2c:3d:4e:01"

// One adapter command word, the request command it selects and the exact number of operands that
// must follow it. ParseToolCommandLine compares the count before CheckAdapterOperands reads the
// operands by index.
struct AdapterVerb {
    const char* word;
    ToolCommand command;
    size_t operands;
};

// Looked up by exact word after the MAC; 'dump', for example, must be followed by exactly FIRST
// and LAST.
constexpr AdapterVerb ADAPTER_VERBS[] = {
    {"info", ToolCommand::Info, 0},           {"save", ToolCommand::Save, 1},
    {"dump", ToolCommand::Dump, 2},           {"program", ToolCommand::Program, 2},
    {"set-config", ToolCommand::SetConfig, 2},
};

// Stores the reason and returns false, so a check can fail with a single return statement.
bool Refuse(std::string* problem, const std::string& reason) {
    *problem = reason;
    return false;
}

// Value of one hexadecimal digit in either case, or -1. Decimal parsing uses it too and rejects
// any value at or above the base, so 'a' fails in decimal.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Wraps ParseToolNumber with a message naming the operand, such as VALUE 'abc'.
bool ParseNumberOperand(const std::string& name, const std::string& word, uint32_t* value, std::string* problem) {
    if (ParseToolNumber(word, value)) return true;
    return Refuse(problem, name + " '" + PrintableText(word) +
                               "' is not a number of at most 32 bits (decimal or 0x hexadecimal)");
}

// Fills the request fields of the chosen adapter command. Operands already holds exactly the count
// ADAPTER_VERBS gives, so indexing stays in range. Operands are checked in order, and the first
// bad one sets problem.
bool CheckAdapterOperands(ToolRequest* request, const std::vector<std::string>& operands, std::string* problem) {
    switch (request->command) {
        case ToolCommand::Save:
            request->path = operands[0];
            return true;
        case ToolCommand::Dump:
            if (!ParseNumberOperand("FIRST", operands[0], &request->first, problem) ||
                !ParseNumberOperand("LAST", operands[1], &request->last, problem))
                return false;
            // Byte addresses must be word aligned: 0x10 and 0x1C pass, 0x12 is refused.
            if (request->first % NVRAM_WORD_SIZE != 0 || request->last % NVRAM_WORD_SIZE != 0)
                return Refuse(problem, "FIRST and LAST are byte addresses of whole words (multiples of 4)");
            // Equal addresses are allowed and name a single word.
            if (request->first > request->last) return Refuse(problem, "FIRST lies behind LAST");
            return true;
        case ToolCommand::Program:
            if (!ParseNumberOperand("TYPE", operands[0], &request->type, problem)) return false;
            // The type must fit CODE_LEN_TYPE_MASK; the path is taken as given and not checked
            // here.
            if (request->type > CODE_LEN_TYPE_MASK)
                return Refuse(problem, "TYPE is a directory image type, 0 to " + std::to_string(CODE_LEN_TYPE_MASK));
            request->path = operands[1];
            return true;
        case ToolCommand::SetConfig: {
            if (!ParseNumberOperand("VALUE", operands[0], &request->value, problem) ||
                !ParseNumberOperand("MASK", operands[1], &request->mask, problem))
                return false;
            // Zero is refused before __builtin_ctz, whose result is undefined for a zero argument.
            if (request->mask == 0) return Refuse(problem, "MASK selects no bit");
            // VALUE is the field's value, placed at the mask's lowest bit; a
            // value wider than the field would lose bits without a word.
            const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(request->mask));
            // Widened to 64 bits so a shift of up to 31 keeps every value bit for the test below.
            // With MASK 0x30 the shift is 4: VALUE 3 places as 0x30 and fits, while VALUE 4 places
            // as 0x40, outside the mask, and is refused.
            const uint64_t placed = uint64_t{request->value} << shift;
            if ((placed & ~uint64_t{request->mask}) != 0)
                return Refuse(problem, "VALUE does not fit the bits MASK selects");
            return true;
        }
        // Nothing to check. ParseToolCommandLine sets Inspect, Report, Metrics and History itself
        // and returns before the MAC path, so it never passes them here.
        case ToolCommand::Info:
        case ToolCommand::Inspect:
        case ToolCommand::Report:
        case ToolCommand::Metrics:
        case ToolCommand::History:
            return true;
    }
    return true;
}

}  // namespace

// Formats a printf-style message and hands it to WriteProgramLine under the program name. The
// status comes back unchanged, so callers can write return ToolFail(...); called with TOOL_OK, it
// serves for warnings.
int ToolFail(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    WriteProgramLine("telvar-nvram", text);
    return status;
}

// Decimal, or hexadecimal after a 0x or 0X prefix, with every remaining character a digit of the
// base. A bare "0x" has size 2, stays decimal and fails on 'x'; empty text fails at the next test.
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
        const int digit = DigitValue(text[at]);
        if (digit < 0 || static_cast<uint32_t>(digit) >= base) return false;
        result = result * base + static_cast<uint32_t>(digit);
        // Checked after every digit. The 64-bit arithmetic cannot overflow, since result was at
        // most UINT32_MAX before the step: 4294967295 passes, 4294967296 fails.
        if (result > UINT32_MAX) return false;
    }
    *value = static_cast<uint32_t>(result);
    return true;
}

// Accepts 12 hex digits, or 17 characters with a colon at every third position (indices 2, 5, 8,
// 11, 14). It stores the 12 digits upper-cased, so 00:1b:2c:3d:4e:01 gives 001B2C3D4E01 and both
// spellings of a MAC end up in one form.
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
        if (DigitValue(c) < 0) return false;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    *mac = digits;
    return true;
}

// Options may stand anywhere among the words; the rest, in order, are the command words. Inspect,
// metrics, history and report are recognised by the first word; anything else must begin with a
// MAC followed by an adapter verb. On failure, problem holds the reason and request may be partly
// filled.
bool ParseToolCommandLine(const std::vector<std::string>& words, ToolRequest* request, std::string* problem) {
    std::vector<std::string> plain;
    bool textfile = false;
    for (size_t i = 0; i < words.size(); i++) {
        const std::string& word = words[i];
        if (word == "--json") {
            request->json = true;
        } else if (word == "--textfile") {
            if (i + 1 >= words.size() || words[i + 1].empty())
                return Refuse(problem, "--textfile needs a directory");
            textfile = true;
            // The directory is the next word, consumed here so it is not read as a command word.
            request->textfile = words[++i];
        } else if (word.size() > 1 && word[0] == '-') {
            return Refuse(problem, "unknown option '" + PrintableText(word) + "'");
        } else {
            plain.push_back(word);
        }
    }
    if (plain.empty()) return Refuse(problem, "no command given");

    if (plain[0] == "inspect") {
        if (plain.size() != 2) return Refuse(problem, "inspect takes one FILE");
        request->command = ToolCommand::Inspect;
        request->path = plain[1];
        return true;
    }
    if (textfile && plain[0] != "metrics") return Refuse(problem, "--textfile goes with metrics only");
    if (plain[0] == "metrics") {
        if (plain.size() != 1) return Refuse(problem, "metrics takes no operand");
        if (request->json) return Refuse(problem, "metrics writes the Prometheus text format, not --json");
        request->command = ToolCommand::Metrics;
        return true;
    }
    if (plain[0] == "history") {
        if (plain.size() > 2) return Refuse(problem, "history takes at most one MAC");
        if (plain.size() == 2 && !ParseMacArgument(plain[1], &request->mac))
            return Refuse(problem, "'" + PrintableText(plain[1]) + "' is no MAC address (12 hex digits)");
        request->command = ToolCommand::History;
        return true;
    }
    if (plain[0] == "report") {
        if (plain.size() != 1) return Refuse(problem, "report takes no operand");
        request->command = ToolCommand::Report;
        return true;
    }
    // Any other first word must be a MAC, and adapter commands refuse --json.
    if (!ParseMacArgument(plain[0], &request->mac))
        return Refuse(problem, "'" + PrintableText(plain[0]) + "' is no command and no MAC address (12 hex digits)");
    if (request->json) return Refuse(problem, "--json goes with inspect, report and history only");
    if (plain.size() < 2) return Refuse(problem, "no command given for the adapter");
    for (const AdapterVerb& verb : ADAPTER_VERBS) {
        if (plain[1] != verb.word) continue;
        // The operand count must match exactly, and the message picks the plural: 'save takes 1
        // operand', 'dump takes 2 operands'.
        if (plain.size() - 2 != verb.operands)
            return Refuse(problem, std::string(verb.word) + " takes " + std::to_string(verb.operands) + " operand" +
                                       (verb.operands == 1 ? "" : "s"));
        request->command = verb.command;
        const std::vector<std::string> operands(plain.begin() + 2, plain.end());
        return CheckAdapterOperands(request, operands, problem);
    }
    return Refuse(problem, "unknown adapter command '" + PrintableText(plain[1]) + "'");
}
