/*
 * Parses "%d.%02d"-style version texts without sscanf, bounded by an end position and by a zero
 * byte, and also formats and orders version numbers. ParseVersionText finds the first '.', takes
 * the single digit in front of it as the major version and passes the bytes after it to
 * ParseMinor. The pointer overload reduces that result to a scanf-like match count.
 * CompareVersions orders lists of numbers lexicographically.
 */
#include "images/version_text.h"

#include <algorithm>
#include <cstring>

namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// White space as the scanf family skips it.
bool IsSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "%02d" at data[at, end): white space, then at most two characters of an
// optional sign and digits.
bool ParseMinor(const uint8_t* data, size_t at, size_t end, uint32_t* value) {
    while (at < end && data[at] != 0 && IsSpace(data[at])) at++;
    // The two-character width counts from after the white space and includes a sign: "05" gives 5,
    // "+7" gives 7, "123" gives 12 and "+12" gives 1. "-0" is accepted as 0, while "-5" is
    // rejected.
    size_t width_end = at + 2 < end ? at + 2 : end;
    bool negative = false;
    if (at < width_end && (data[at] == '+' || data[at] == '-')) {
        negative = data[at] == '-';
        at++;
    }
    if (at >= width_end || !IsDigit(data[at])) return false;
    uint32_t number = 0;
    for (; at < width_end && IsDigit(data[at]); at++) number = number * 10 + (data[at] - '0');
    // A minor version is never negative.
    if (negative && number != 0) return false;
    *value = number;
    return true;
}

}  // namespace

VersionText ParseVersionText(const uint8_t* data, size_t start, size_t end) {
    VersionText result;
    size_t dot = start;
    while (dot < end && data[dot] != 0 && data[dot] != '.') dot++;
    // A '.' at position 0 leaves no byte in front of it to read as the major version. Example:
    // "ASFIPMI 6.05" has its '.' at 9, so the major is 6 and the minor is 5; "12.3" gives major 2.
    if (dot >= end || data[dot] != '.' || dot == 0) return result;
    result.has_dot = true;
    result.dot = dot;
    uint8_t lead = data[dot - 1];
    if (IsDigit(lead)) {
        result.has_major = true;
        result.major = static_cast<uint32_t>(lead - '0');
    }
    // The text ends at a zero byte: digits are not read past it.
    size_t text_end = dot + 1;
    while (text_end < end && data[text_end] != 0) text_end++;
    result.has_minor = ParseMinor(data, dot + 1, text_end, &result.minor);
    return result;
}

int ParseVersionText(const uint8_t* text, size_t length, uint32_t* major, uint32_t* minor) {
    VersionText version = ParseVersionText(text, 0, length);
    int matched = version.Matched();
    if (matched >= 1) *major = version.major;
    if (matched == 2) *minor = version.minor;
    return matched;
}

std::string VersionPair(uint32_t major, uint32_t minor) { return std::to_string(major) + "." + std::to_string(minor); }

std::string VersionTriple(uint32_t major, uint32_t minor, uint32_t build) {
    return VersionPair(major, minor) + "." + std::to_string(build);
}

std::string FirmwareVersionText(const FirmwareVersion& version, bool triple) {
    return triple ? VersionTriple(version.major, version.minor, version.build) : VersionPair(version.major, version.minor);
}

VersionOrder CompareVersions(const FirmwareVersion& installed, const FirmwareVersion& candidate, bool triple) {
    if (triple)
        return CompareVersions({installed.major, installed.minor, installed.build},
                               {candidate.major, candidate.minor, candidate.build});
    return CompareVersions({installed.major, installed.minor}, {candidate.major, candidate.minor});
}

VersionOrder CompareVersions(std::initializer_list<uint32_t> installed, std::initializer_list<uint32_t> candidate) {
    // lexicographical_compare is true when installed sorts before candidate, so {3, 9} against {3,
    // 10} is Newer. A shorter list that is a prefix of the other also sorts first.
    if (std::lexicographical_compare(installed.begin(), installed.end(), candidate.begin(), candidate.end()))
        return VersionOrder::Newer;
    if (std::equal(installed.begin(), installed.end(), candidate.begin(), candidate.end())) return VersionOrder::Same;
    return VersionOrder::Older;
}
