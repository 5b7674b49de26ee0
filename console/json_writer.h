// A small JSON writer for telvar-nvram's --json output and the firmware
// history (with the reader of the string literals it writes): one document
// built in memory, objects and arrays nested by Begin/End calls, commas
// placed by the writer. Strings are written byte for byte as text of the
// file or the library; every byte that is not printable ASCII (control
// bytes, DEL and bytes from 0x80 up, which need not form valid UTF-8) is
// escaped as \u00XX, so the document is always valid JSON in plain ASCII.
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
// into *out and moves *at past its closing quote. A \u escape below 0x100
// gives back that one byte, as JsonQuote escapes single bytes; a higher one
// its UTF-8 form. False when no whole, well-formed literal starts there.
bool JsonUnquote(const std::string& text, size_t* at, std::string* out);
