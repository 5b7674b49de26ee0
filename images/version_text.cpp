#include "images/version_text.h"

#include <cstdio>
#include <cstring>
#include <string>

int ParseVersionText(const uint8_t* text, size_t length, uint32_t* major, uint32_t* minor) {
    const char* chars = reinterpret_cast<const char*>(text);
    std::string copy(chars, strnlen(chars, length));
    size_t dot = copy.find('.');
    if (dot == std::string::npos || dot == 0) return 0;

    int parsed_major = 0;
    int parsed_minor = 0;
    int matched = std::sscanf(copy.c_str() + dot - 1, "%d.%02d", &parsed_major, &parsed_minor);
    if (matched < 1) return 0;
    *major = static_cast<uint32_t>(parsed_major);  // one digit: never negative
    // "%02d" would take a sign; a minor version is never negative.
    if (matched < 2 || parsed_minor < 0) return 1;
    *minor = static_cast<uint32_t>(parsed_minor);
    return 2;
}
