// Version texts such as "ASFIPMI 6.05": the version is read with "%d.%02d"
// starting at the character just before the first '.', so the major version
// is that single digit and the minor version the one or two digits after it.
#pragma once

#include <cstddef>
#include <cstdint>

// Parses the text of at most `length` bytes (it also ends at a zero byte).
// Returns how many of the two numbers were matched: 0 when the text holds no
// '.' with a digit before it, 1 when only the major version was readable,
// 2 when both were. Only matched numbers are stored.
int ParseVersionText(const uint8_t* text, size_t length, uint32_t* major, uint32_t* minor);
