/*
 * Parses one single-line JSON object, whose values are strings, true/false or whole numbers in int
 * range, into a list of key/value members. ReadFlatJsonObject moves one Scanner cursor through the
 * text: for each member it reads a key with JsonUnquote, then a colon, then a value through
 * ReadValue, which picks the value's kind from its first character. Every step advances the shared
 * cursor, and any mismatch ends the read with false.
 */
#include "console/flat_json.h"

#include <climits>

#include "console/json_writer.h"

namespace {

// A cursor over the text.
struct Scanner {
    const std::string& text;
    size_t at = 0;

    void SkipSpace() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) at++;
    }
    bool Take(char c) {
        SkipSpace();
        if (at >= text.size() || text[at] != c) return false;
        at++;
        return true;
    }
};

bool ReadValue(Scanner& s, FlatJsonValue* value) {
    s.SkipSpace();
    if (s.at < s.text.size() && s.text[s.at] == '"') {
        value->type = FlatJsonType::Text;
        return JsonUnquote(s.text, &s.at, &value->text);
    }
    for (const char* word : {"true", "false"}) {
        const std::string text = word;
        if (s.text.compare(s.at, text.size(), text) == 0) {
            s.at += text.size();
            value->type = FlatJsonType::Flag;
            value->flag = text == "true";
            return true;
        }
    }
    const bool negative = s.at < s.text.size() && s.text[s.at] == '-';
    if (negative) s.at++;
    const size_t first = s.at;
    long number = 0;
    while (s.at < s.text.size() && s.text[s.at] >= '0' && s.text[s.at] <= '9') {
        number = number * 10 + (s.text[s.at++] - '0');
        // Checked after each digit, so the long never holds more than one digit past INT_MAX:
        // "2147483648" fails at its last digit.
        if (number > INT_MAX) return false;
    }
    if (s.at == first) return false;
    value->type = FlatJsonType::Number;
    value->number = static_cast<int>(negative ? -number : number);
    return true;
}

}  // namespace

bool ReadFlatJsonObject(const std::string& text, std::vector<FlatJsonMember>* members) {
    members->clear();
    Scanner s{text};
    if (!s.Take('{')) return false;
    if (!s.Take('}')) {
        do {
            FlatJsonMember member;
            s.SkipSpace();
            if (!JsonUnquote(text, &s.at, &member.key) || !s.Take(':') || !ReadValue(s, &member.value)) return false;
            members->push_back(std::move(member));
        } while (s.Take(','));
        if (!s.Take('}')) return false;
    }
    s.SkipSpace();
    // Any text after the closing brace other than blanks makes the read fail.
    return s.at == text.size();
}
