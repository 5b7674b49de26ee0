// printf-style formatting into a std::string, for messages built whole
// before they are written.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// The value of one hexadecimal digit of either case, or -1 for any other
// character.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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

// Writes "<program>: <text>\n" to standard error as one piece, after whatever
// standard output holds, so that a program's failure line stays one line and
// comes after the lines printed before it.
inline void WriteProgramLine(const char* program, const std::string& text) {
    std::fflush(stdout);
    const std::string line = std::string(program) + ": " + text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}
