// The access key that the management library demands on every NVRAM and
// NIC-memory call. Its value is a build setting (MIVO_ACCESS_KEY in CMake),
// shared by the utility and the simulated library, not a literal in code.
#pragma once

#ifndef TELVAR_MIVO_ACCESS_KEY
#error "TELVAR_MIVO_ACCESS_KEY must be defined by the build"
#endif

constexpr const char MIVO_ACCESS_KEY[] = TELVAR_MIVO_ACCESS_KEY;

// A GUID in braces.
static_assert(sizeof(MIVO_ACCESS_KEY) == 38 + 1, "the access key is 38 characters");
