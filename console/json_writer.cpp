#include "console/json_writer.h"

#include <cstdio>

#include "console/format.h"

namespace {

constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char LAST_PRINTABLE = 0x7E;
constexpr size_t INDENT = 2;

}  // namespace

std::string JsonQuote(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (byte >= FIRST_PRINTABLE && byte <= LAST_PRINTABLE) {
            out += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        }
    }
    return out + "\"";
}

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
                if (text.size() - i < 4) return false;
                unsigned code = 0;
                for (int digit = 0; digit < 4; digit++) {
                    const int value = HexDigitValue(text[i++]);
                    if (value < 0) return false;
                    code = code * 16 + static_cast<unsigned>(value);
                }
                if (code <= 0xFF) {
                    *out += static_cast<char>(code);
                } else if (code <= 0x7FF) {
                    *out += static_cast<char>(0xC0 | (code >> 6));
                    *out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    *out += static_cast<char>(0xE0 | (code >> 12));
                    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    *out += static_cast<char>(0x80 | (code & 0x3F));
                }
                break;
            }
            default: return false;
        }
    }
    return false;
}

void JsonWriter::BeforeValue() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) text_ += ",";
    level.empty = false;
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

std::string JsonWriter::Text() const { return levels_.empty() && !text_.empty() ? text_ + "\n" : text_; }

std::string JsonWriter::Take() {
    std::string text;
    text.swap(text_);
    return text;
}
