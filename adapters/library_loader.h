// telvar-nvram loads the management library libmivo_x64.so.6 itself, and
// only for the commands that reach adapters, so that inspect and history
// run on a machine without it (a workstation that holds copies of backups
// or a fleet record). The program defines the library's functions as
// forwarders to the loaded library (library_loader.cpp, linked into
// telvar-nvram alone); every other program of the project links the
// library as usual.
#pragma once

#include <string>

// Loads the library through the program's run path and the loader's usual
// places, once. False, with the loader's reason in `why`, when it cannot be
// loaded or lacks one of the functions the core calls.
bool LoadManagementLibrary(std::string* why);
