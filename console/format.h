// printf-style formatting into a std::string, for messages built whole
// before they are written.
#pragma once

#include <time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#include "console/progress.h"

// The value of one hexadecimal digit of either case, or -1 for any other
// character.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the well-formed UTF-8 sequence that starts at text[at]
// (1 for an ASCII byte), or 0 where none starts: a stray continuation byte,
// a sequence cut short, an overlong form, a surrogate or a code point beyond
// U+10FFFF.
inline size_t Utf8SequenceLength(const std::string& text, size_t at) {
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong form
        if (lead == 0xF4) high = 0x8F;  // not beyond U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; i++) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// Appends the UTF-8 form of the code point `code` (at most U+10FFFF).
inline void AppendUtf8(std::string* out, unsigned code) {
    if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xC0 | (code >> 6));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out += static_cast<char>(0xE0 | (code >> 12));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (code >> 18));
        *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The text `format` makes of `args`; empty when vsnprintf refuses it. Uses
// `args` up, as vsnprintf does.
inline std::string VFormat(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (length > 0) {
        // Room for the terminating zero that vsnprintf writes.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    return text;
}

// The text `format` makes of the arguments.
inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    return text;
}

// Forms of UtcText: RFC 3339 ("2026-12-13T20:02:11Z", the history's and the
// JSON outputs' times), and the one administrators read ("2026-12-13
// 20:02:11 UTC").
constexpr char UTC_RFC3339[] = "%Y-%m-%dT%H:%M:%SZ";
constexpr char UTC_READABLE[] = "%Y-%m-%d %H:%M:%S UTC";

// The time `when` in UTC as strftime's `format` writes it; empty when it
// cannot be told or the text would be longer than 31 bytes.
inline std::string UtcText(time_t when, const char* format) {
    struct tm utc;
    char text[32] = {};
    if (gmtime_r(&when, &utc) == nullptr || strftime(text, sizeof text, format, &utc) == 0) return std::string();
    return text;
}

// Writes "<program>: <text>\n" to standard error as one piece, after whatever
// standard output holds, so that a program's failure line stays one line and
// comes after the lines printed before it. A progress line goes first.
inline void WriteProgramLine(const char* program, const std::string& text) {
    ProgressClear();
    std::fflush(stdout);
    const std::string line = std::string(program) + ": " + text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}
