// A small JSON writer for telvar-nvram's --json output and the firmware
// history (with the reader of the string literals it writes): one document
// built in memory, objects and arrays nested by Begin/End calls, commas
// placed by the writer. Strings are written byte for byte as text of the
// file or the library: well-formed UTF-8 as it is; control bytes and DEL
// escaped as JSON defines (\n, \u0001, ...); and each byte that belongs to no
// UTF-8 sequence (the texts need not be valid UTF-8) as the lone low
// surrogate \udc80 to \udcff, the byte plus U+DC00, which no UTF-8 text
// holds. JsonUnquote reads that back into the same byte, so every text
// round-trips, and the document is always valid JSON. (Readers that decode
// into Unicode strings see U+DC80..U+DCFF there, the form a
// "surrogateescape" decoder gives back as the bytes.)
//
//   JsonWriter json;
//   json.BeginObject();
//   json.Key("mac").String("001B2C3D4E01");
//   json.Key("size").Number(65536);
//   json.EndObject();
//   fputs(json.Text().c_str(), out);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class JsonWriter {
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    // The name of the next member of the open object.
    JsonWriter& Key(const std::string& name);
    JsonWriter& String(const std::string& value);
    JsonWriter& Number(uint64_t value);
    JsonWriter& Integer(int64_t value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();

    // The document so far, with a line end once the outermost value is closed.
    std::string Text() const;
    // The text written so far, which it then forgets, for a document too
    // large to hold: written out piece by piece, the pieces make Text().
    std::string Take();
    // The length of the text written so far (since the last Take).
    size_t Size() const { return text_.size(); }

private:
    // Writes the comma (and indentation) owed before a new value.
    void BeforeValue();
    void Open(char bracket);
    void Close(char bracket);

    struct Level {
        char bracket;
        bool empty;
    };
    std::string text_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// `value` as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& value);

// Reads the JSON string literal that starts at text[*at] (its opening quote)
// into *out and moves *at past its closing quote. A \u escape gives its
// character in UTF-8 (a pair of surrogates one character beyond U+FFFF);
// \udc80 to \udcff, as JsonQuote writes a byte of no UTF-8 sequence, that
// one byte. False when no whole, well-formed literal starts there (a lone
// surrogate other than those included).
bool JsonUnquote(const std::string& text, size_t* at, std::string* out);
