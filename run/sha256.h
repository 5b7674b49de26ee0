// SHA-256 of a byte string or of a file's content, as 64 lower-case
// hexadecimal digits (the form sha256sum prints).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The digest of `length` bytes at `data`.
std::string Sha256Hex(const uint8_t* data, size_t length);
// The digest of the regular file at `path`, read through one descriptor;
// empty when it cannot be opened, is not a regular file or cannot be read
// to its end.
std::string Sha256OfFile(const char* path);
