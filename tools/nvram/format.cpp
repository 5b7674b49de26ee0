// Text forms shared by the commands' console and JSON output.
#include <langinfo.h>

#include <clocale>
#include <cstring>

#include "console/format.h"
#include "tools/nvram/tool.h"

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

std::string TerminalText(const std::string& bytes, bool utf8) {
    if (!utf8) return PrintableText(bytes);
    std::string out;
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = Utf8SequenceLength(bytes, at);
        // C1 control characters: U+0080 to U+009F, written C2 80 to C2 9F.
        const bool control = length == 2 && static_cast<unsigned char>(bytes[at]) == 0xC2 &&
                             static_cast<unsigned char>(bytes[at + 1]) <= 0x9F;
        if (length > 1 && !control) {
            out.append(bytes, at, length);
            at += length;
        } else {
            out += PrintableText(std::string(1, bytes[at]));
            at++;
        }
    }
    return out;
}

bool LocaleIsUtf8() {
    // Asked of the C library, which also tells whether the locale is
    // installed; the program's own locale stays "C" afterwards.
    const bool set = setlocale(LC_CTYPE, "") != nullptr;
    const bool utf8 = set && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    setlocale(LC_CTYPE, "C");
    return utf8;
}

std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

