// A strict JSON reader for checking telvar-nvram's documents independently
// of the writer that made them: one value and only white space around it,
// no trailing commas, strings with their escapes decoded (\u00XX to the
// byte XX; other code points to UTF-8), numbers kept as their text.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace telvar::test::nvramlib_tool {

struct Json {
    enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
    bool boolean = false;
    std::string text;  // string value, or the number as written
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    // The member `name`; a null value when there is none (or this is no object).
    const Json& operator[](const std::string& name) const;
    bool Has(const std::string& name) const;
    // Members of an object whose values are strings, as a map.
    std::map<std::string, std::string> StringMembers() const;
};

// Parses `document`; false with the reason in `error` when it is not one
// well-formed JSON value.
bool ParseJson(const std::string& document, Json* value, std::string* error);

}  // namespace telvar::test::nvramlib_tool
