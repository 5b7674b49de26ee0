#include "console/json_writer.h"

#include <cstdio>

#include "console/format.h"

namespace {

constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char DELETE = 0x7F;
constexpr unsigned HIGH_SURROGATE_FIRST = 0xD800, HIGH_SURROGATE_LAST = 0xDBFF;
constexpr unsigned LOW_SURROGATE_FIRST = 0xDC00, LOW_SURROGATE_LAST = 0xDFFF;
// A byte that belongs to no UTF-8 sequence is written as U+DC00 plus the
// byte (0x80 to 0xFF).
constexpr unsigned RAW_BYTE_BASE = 0xDC00;
constexpr size_t INDENT = 2;

}  // namespace

std::string JsonQuote(const std::string& value) {
    std::string out = "\"";
    for (size_t at = 0; at < value.size();) {
        const char c = value[at];
        const unsigned char byte = static_cast<unsigned char>(c);
        const char* shorthand = nullptr;
        switch (c) {
            case '"': shorthand = "\\\""; break;
            case '\\': shorthand = "\\\\"; break;
            case '\b': shorthand = "\\b"; break;
            case '\f': shorthand = "\\f"; break;
            case '\n': shorthand = "\\n"; break;
            case '\r': shorthand = "\\r"; break;
            case '\t': shorthand = "\\t"; break;
            default: break;
        }
        if (shorthand != nullptr) {
            out += shorthand;
            at++;
            continue;
        }
        const size_t length = Utf8SequenceLength(value, at);
        // A lead byte of 0x80 or more also passes the printable test, so a whole multibyte
        // character is copied here in one step.
        if (length > 0 && byte >= FIRST_PRINTABLE && byte != DELETE) {
            out.append(value, at, length);
            at += length;
            continue;
        }
        // A control byte as JSON writes it; a byte of no UTF-8 sequence as
        // the lone low surrogate U+DC80..U+DCFF, which no UTF-8 text holds,
        // so that JsonUnquote gives back exactly that byte.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", length > 0 ? byte : RAW_BYTE_BASE + byte);
        out += escape;
        at++;
    }
    return out + "\"";
}

namespace {

// Reads the four hexadecimal digits of a \u escape at text[*at].
bool ReadEscapeDigits(const std::string& text, size_t* at, unsigned* code) {
    // With fewer than four characters left it fails before reading any, so the loop never indexes
    // past the end.
    if (text.size() - *at < 4) return false;
    *code = 0;
    for (int digit = 0; digit < 4; digit++) {
        const int value = HexDigitValue(text[(*at)++]);
        if (value < 0) return false;
        *code = *code * 16 + static_cast<unsigned>(value);
    }
    return true;
}

}  // namespace

bool JsonUnquote(const std::string& text, size_t* at, std::string* out) {
    size_t i = *at;
    if (i >= text.size() || text[i] != '"') return false;
    i++;
    out->clear();
    while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
            *at = i;
            return true;
        }
        // Raw control bytes are refused inside a literal; JsonQuote escapes every byte below 0x20.
        if (static_cast<unsigned char>(c) < FIRST_PRINTABLE) return false;
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (i >= text.size()) return false;
        switch (text[i++]) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                unsigned code = 0;
                if (!ReadEscapeDigits(text, &i, &code)) return false;
                if (code >= HIGH_SURROGATE_FIRST && code <= HIGH_SURROGATE_LAST) {
                    // A character beyond U+FFFF: the pair of surrogates.
                    unsigned low = 0;
                    if (text.compare(i, 2, "\\u") != 0) return false;
                    i += 2;
                    if (!ReadEscapeDigits(text, &i, &low) || low < LOW_SURROGATE_FIRST || low > LOW_SURROGATE_LAST)
                        return false;
                    AppendUtf8(out, 0x10000 + ((code - HIGH_SURROGATE_FIRST) << 10) + (low - LOW_SURROGATE_FIRST));
                } else if (code >= RAW_BYTE_BASE + 0x80 && code <= RAW_BYTE_BASE + 0xFF) {
                    *out += static_cast<char>(code - RAW_BYTE_BASE);
                } else if (code >= LOW_SURROGATE_FIRST && code <= LOW_SURROGATE_LAST) {
                    return false;  // a lone low surrogate that stands for no byte
                } else {
                    AppendUtf8(out, code);
                }
                break;
            }
            default: return false;
        }
    }
    return false;
}

void JsonWriter::BeforeValue() {
    // The value after a Key continues that member's line, so no comma or newline is written.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value starts the document with nothing before it.
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) text_ += ",";
    level.empty = false;
    // The indent is two spaces per open level: a member of an object nested in an array gets four.
    text_ += "\n" + std::string(INDENT * levels_.size(), ' ');
}

void JsonWriter::Open(char bracket) {
    BeforeValue();
    text_ += bracket;
    levels_.push_back({bracket, true});
}

void JsonWriter::Close(char bracket) {
    if (levels_.empty()) return;
    const bool empty = levels_.back().empty;
    levels_.pop_back();
    // A level that received no value closes on the same line, giving {} or [].
    if (!empty) text_ += "\n" + std::string(INDENT * levels_.size(), ' ');
    text_ += bracket;
}

JsonWriter& JsonWriter::BeginObject() {
    Open('{');
    return *this;
}
JsonWriter& JsonWriter::EndObject() {
    Close('}');
    return *this;
}
JsonWriter& JsonWriter::BeginArray() {
    Open('[');
    return *this;
}
JsonWriter& JsonWriter::EndArray() {
    Close(']');
    return *this;
}

JsonWriter& JsonWriter::Key(const std::string& name) {
    BeforeValue();
    text_ += JsonQuote(name) + ": ";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(const std::string& value) {
    BeforeValue();
    text_ += JsonQuote(value);
    return *this;
}

JsonWriter& JsonWriter::Number(uint64_t value) {
    BeforeValue();
    text_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Integer(int64_t value) {
    BeforeValue();
    text_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    text_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    text_ += "null";
    return *this;
}

// The line end is added only when every level is closed and something was written; in the middle
// of a document the text is returned as is.
std::string JsonWriter::Text() const { return levels_.empty() && !text_.empty() ? text_ + "\n" : text_; }

std::string JsonWriter::Take() {
    std::string text;
    // The swap leaves text_ empty while levels_ and after_key_ keep their state, so later calls
    // continue the same document.
    text.swap(text_);
    return text;
}
