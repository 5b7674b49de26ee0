// The reader of flat JSON objects, the one form the project reads back of
// what its JSON writer (console/json_writer.h) writes: one object whose
// members are strings, true or false, or whole numbers, on one line, as the
// firmware history's records are.
//
//   std::vector<FlatJsonMember> members;
//   if (ReadFlatJsonObject(R"({"event":"end","exit_code":0})", &members)) ...
#pragma once

#include <string>
#include <vector>

enum class FlatJsonType { Text, Flag, Number };

// One member's value as the object has it.
struct FlatJsonValue {
    FlatJsonType type = FlatJsonType::Text;
    std::string text;  // Text
    bool flag = false; // Flag
    int number = 0;    // Number
};

struct FlatJsonMember {
    std::string key;
    FlatJsonValue value;
};

// Reads `text` as one flat JSON object: "{", members "key": value separated
// by commas, "}", with spaces, tabs and CRs around each token. A value is a
// string literal as JsonUnquote reads it, true, false, or a whole number
// that fits an int (an optional '-' and digits). True with the members in
// the object's order, a key that stands twice twice; false, with *members
// undefined, for any other text.
bool ReadFlatJsonObject(const std::string& text, std::vector<FlatJsonMember>* members);
