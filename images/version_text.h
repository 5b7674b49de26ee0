// Version texts such as "ASFIPMI 6.05", "UMP 1.07" or the library's ASF
// record: the version is read as "%d.%02d" starting at the character just
// before the first '.', so the major version is that single digit and the
// minor version the one or two digits after the '.'. This is the one parser
// of such texts; the management images of the scan and of files, the
// standalone management and UMP files and the ASF record all use it and
// differ only in which of its results they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "run/state.h"

struct VersionText {
    bool has_dot = false;    // a '.' with a character in front of it was found
    size_t dot = 0;          // its position, valid with has_dot
    bool has_major = false;  // the character in front of the '.' is a digit
    uint32_t major = 0;
    bool has_minor = false;  // "%02d" matches after the '.': optional white
    uint32_t minor = 0;      // space, an optional sign and digits, at most two
                             // characters besides the white space; a negative
                             // number does not count as a match. Judged
                             // whether or not the major version matched.

    // How many numbers "%d.%02d" matches: the minor only behind a major.
    int Matched() const { return !has_major ? 0 : has_minor ? 2 : 1; }
};

// Parses the text data[start, end): the first '.' is looked for from `start`
// up to `end` or the first zero byte. The character in front of the '.' may
// lie before `start` (a text that opens with its '.' takes the byte in front
// of it, as files do); it is only read when the '.' is past position 0 of
// `data`. Digits after the '.' are read up to `end` at most. Nothing outside
// data[0, end) is read.
VersionText ParseVersionText(const uint8_t* data, size_t start, size_t end);

// The text of at most `length` bytes (it also ends at a zero byte). Returns
// how many of the two numbers were matched: 0 when the text holds no '.' with
// a digit before it, 1 when only the major version was readable, 2 when both
// were. Only matched numbers are stored.
int ParseVersionText(const uint8_t* text, size_t length, uint32_t* major, uint32_t* minor);

// Versions as the installed-firmware report writes them: "3.1", "12.3.7".
std::string VersionPair(uint32_t major, uint32_t minor);
std::string VersionTriple(uint32_t major, uint32_t minor, uint32_t build);
// A pair or a triple (the component's row says which).
std::string FirmwareVersionText(const FirmwareVersion& version, bool triple);

// Order of a candidate version against the installed one; versions compare
// field by field as unsigned numbers, so 3.10 is newer than 3.9.
enum class VersionOrder { Newer, Same, Older };
VersionOrder CompareVersions(std::initializer_list<uint32_t> installed,
                             std::initializer_list<uint32_t> candidate);
// The same over the pair or the triple of two versions.
VersionOrder CompareVersions(const FirmwareVersion& installed, const FirmwareVersion& candidate, bool triple);
