// Reading the simulator's `key = value` files, and the complaint line the
// rest of the library shares. Internal to the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mivosim {

// Prints "mivo-sim: " and the message as one line on standard error.
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text with bytes that would garble a terminal line replaced by '?',
// for quoting file content in complaints.
std::string Printable(const std::string& text);

struct ConfEntry {
    std::string key;
    std::string value;  // the rest of the line after '=', trimmed
    unsigned line;
};

enum class ConfRead { Ok, Missing, Failed };

// Reads a `key = value` file. Blank lines and lines whose first non-blank
// character is '#' are skipped; a '#' anywhere else belongs to the value,
// because descriptions may contain one. A repeated key is an error, so that a
// typo in a copied block does not silently override the first setting.
// Missing: the file does not exist (nothing printed). Failed: a complaint
// naming the file (and line) has been printed.
ConfRead ReadConfFile(const std::string& path, std::vector<ConfEntry>& entries);

// Decimal, or hexadecimal after "0x"/"0X"; the whole text, no sign, no
// overflow. Leading zeros do not mean octal.
bool ParseU32(const std::string& text, uint32_t& value);

}  // namespace mivosim
