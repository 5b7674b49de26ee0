// Files of the NVRAM programming library: saving the whole NVRAM of
// g_currentAdapter (GetNVRAMInfo must have found its size), length-prefixed
// data files, the word dump and a text helper. Status codes are the NVLIB_*
// codes of nvramlib/directory.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Saves NVRAM bytes 0 .. nvram_size - 1 to `path`, mode 0600, through a
// temporary file beside it renamed over `path` once written and flushed (a
// link at `path` is replaced). 0, 10 (not created), 4 (NVRAM read failed) or
// 11 (file write failed); a failure leaves `path` as it was and no
// temporary file.
uint32_t CreateFile(const char* path);
// The same, with the errno of a failed file step in *system_error (0 when
// the file was saved or the NVRAM read failed).
uint32_t CreateFile(const char* path, int* system_error);

// Data files, kept as part of the programming library's documented
// interface, though no program of this system calls them.
// Writes a data file: the length as four bytes, least significant first, then
// the data. 0, or 1 when the file cannot be opened or written.
uint32_t SaveDataFile(const char* path, const uint8_t* data, uint32_t length);

// Loads a data file written by SaveDataFile whose stored length must be
// `expected_length`, into `buffer` of that many bytes. 0, or 1 when the file
// cannot be opened, stores another length or ends early. Prints nothing.
uint32_t LoadDataFile(const char* path, uint8_t* buffer, uint32_t expected_length);

// Prints the words of byte addresses first, first + 4, ... last, eight a
// line, each as the big-endian value of its bytes; `data` (of `data_size`
// bytes) holds the word of `first` at its start. Words beyond the data are
// not printed. Returns 0.
uint32_t DumpWords(uint32_t first, uint32_t last, const uint8_t* data, size_t data_size);

// Advances *cursor over spaces and tabs; returns the character it stops at.
int SkipBlanks(const char** cursor);
