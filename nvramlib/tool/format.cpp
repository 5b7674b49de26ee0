// Text forms shared by the commands' console and JSON output.
#include "nvramlib/tool/tool.h"

// Each byte outside printable ASCII 0x20..0x7E, and the backslash itself, becomes \xHH, so escapes
// cannot be confused with raw text: a newline gives \x0A.
std::string PrintableText(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        }
    }
    return out;
}

// Eight upper-case digits: 255 gives 0x000000FF.
std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

