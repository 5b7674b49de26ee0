/*
 * Parses JSON text into the Json tree from json_reader.h by recursive descent. ParseJson resets
 * the output, builds a Reader over the text and runs Document, which requires exactly one value
 * with only blanks around it. Reader keeps a single cursor, at_, which every helper moves past
 * what it accepts. The first failure's message, with the offset where the cursor stood, is kept.
 * Objects keep their members in text order, repeated names included, numbers are kept as their
 * text, and the Json lookup helpers search members linearly.
 */
#include "tests/tools_nvram/json_reader.h"

#include <cstdlib>

#include "console/json_writer.h"

namespace telvar::test::nvramlib_tool {

namespace {

class Reader {
public:
    // text_ is a reference, so the string passed in must outlive the Reader; ParseJson keeps its
    // own parameter alive for the whole parse.
    explicit Reader(const std::string& text) : text_(text) {}

    bool Document(Json* value) {
        Blank();
        if (!Value(value, 0)) return false;
        Blank();
        // For "1 2", Value stops at offset 1 and Blank moves to 2, so the result is "text after
        // the value at offset 2".
        return at_ == text_.size() || Fail("text after the value");
    }
    const std::string& error() const { return error_; }

private:
    static constexpr int kMaxDepth = 64;

    bool Fail(const std::string& what) {
        // Only the first message is kept. Returning false lets every caller write `return
        // Fail(...)` and pass the failure straight up the recursion.
        if (error_.empty()) error_ = what + " at offset " + std::to_string(at_);
        return false;
    }
    void Blank() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r'))
            at_++;
    }
    bool Literal(const char* word) {
        const std::string w(word);
        // A compare whose count runs past the end uses only the remaining characters. A cut word
        // such as "tru" at the end of the text is therefore unequal and fails instead of reading
        // beyond the text.
        if (text_.compare(at_, w.size(), w) != 0) return Fail("bad literal");
        at_ += w.size();
        return true;
    }
    bool String(std::string* out) {
        if (at_ >= text_.size() || text_[at_] != '"') return Fail("expected a string");
        // JsonUnquote receives at_ by pointer, and on success parsing resumes wherever it left the
        // cursor.
        if (!JsonUnquote(text_, &at_, out)) return Fail("bad string");
        return true;
    }
    // Accepts an optional minus, one or more digits and an optional fraction. For example, "-"
    // fails as "bad number", "01" as "leading zero" and "1." as "bad fraction", while "-0.5" is
    // stored as that text.
    bool Number(Json* value) {
        const size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') at_++;
        const size_t digits = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') at_++;
        if (at_ == digits) return Fail("bad number");
        // At least one digit was read, so text_[digits] exists. A lone 0 passes, but 0 followed by
        // more digits fails.
        if (text_[digits] == '0' && at_ - digits > 1) return Fail("leading zero");
        if (at_ < text_.size() && text_[at_] == '.') {
            at_++;
            const size_t fraction = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') at_++;
            if (at_ == fraction) return Fail("bad fraction");
        }
        value->type = Json::Type::Number;
        value->text = text_.substr(start, at_ - start);
        return true;
    }
    bool Value(Json* value, int depth) {
        // The depth is checked before the character is looked at, so any value at depth 65 fails,
        // whether scalar or container. Sixty-five nested empty arrays parse; sixty-six do not.
        if (depth > kMaxDepth) return Fail("too deep");
        if (at_ >= text_.size()) return Fail("expected a value");
        const char c = text_[at_];
        if (c == '{') {
            value->type = Json::Type::Object;
            at_++;
            Blank();
            if (at_ < text_.size() && text_[at_] == '}') {
                at_++;
                return true;
            }
            for (;;) {
                // Blank here lets whitespace follow a comma. A trailing comma, as in {"a":1,},
                // fails at the next step with "expected a string".
                Blank();
                std::string name;
                if (!String(&name)) return false;
                Blank();
                if (at_ >= text_.size() || text_[at_] != ':') return Fail("expected ':'");
                at_++;
                Blank();
                Json member;
                if (!Value(&member, depth + 1)) return false;
                // Repeated names are all kept in order, and operator[] and Has find the first of
                // them.
                value->members.emplace_back(name, member);
                Blank();
                if (at_ < text_.size() && text_[at_] == ',') {
                    at_++;
                    continue;
                }
                if (at_ < text_.size() && text_[at_] == '}') {
                    at_++;
                    return true;
                }
                return Fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            value->type = Json::Type::Array;
            at_++;
            Blank();
            if (at_ < text_.size() && text_[at_] == ']') {
                at_++;
                return true;
            }
            for (;;) {
                Blank();
                Json item;
                // A trailing comma, as in [1,], reaches Number at ']' and fails as "bad number".
                if (!Value(&item, depth + 1)) return false;
                value->items.push_back(item);
                Blank();
                if (at_ < text_.size() && text_[at_] == ',') {
                    at_++;
                    continue;
                }
                if (at_ < text_.size() && text_[at_] == ']') {
                    at_++;
                    return true;
                }
                return Fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            value->type = Json::Type::String;
            return String(&value->text);
        }
        if (c == 't' || c == 'f') {
            value->type = Json::Type::Bool;
            value->boolean = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        // null leaves the type untouched, which is Null for the fresh Json that ParseJson and the
        // container loops pass in.
        if (c == 'n') return Literal("null");
        // Any other character is tried as a number, so a character that starts no JSON value fails
        // as "bad number".
        return Number(value);
    }

    const std::string& text_;
    size_t at_ = 0;
    std::string error_;
};

}  // namespace

const Json& Json::operator[](const std::string& name) const {
    // kNull is static, so a missing name yields a reference that outlives this Json. Lookups can
    // be chained, as json["a"]["b"], because a null has no members and returns kNull again.
    static const Json kNull;
    for (const auto& member : members)
        if (member.first == name) return member.second;
    return kNull;
}

bool Json::Has(const std::string& name) const {
    for (const auto& member : members)
        if (member.first == name) return true;
    return false;
}

std::map<std::string, std::string> Json::StringMembers() const {
    std::map<std::string, std::string> out;
    for (const auto& member : members)
        if (member.second.type == Type::String) out[member.first] = member.second.text;
    return out;
}

bool ParseJson(const std::string& document, Json* value, std::string* error) {
    Reader reader(document);
    *value = Json();
    if (reader.Document(value)) return true;
    *error = reader.error();
    return false;
}

}  // namespace telvar::test::nvramlib_tool
