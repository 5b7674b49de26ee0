// Running outside programs (the flasher, the network commands, /bin/ls)
// without a shell: the words given are the program's argument vector as they
// stand, so nothing in a file name can run anything.
#pragma once

#include <string>
#include <vector>

// Runs words[0] without a shell with `words` as its argument vector and waits for it.
// A words[0] without a '/' is looked up on PATH, as a shell would.
// `text` is the command as the trace channel shows it. With `append_stdout`, the child's
// standard output is that file opened with O_WRONLY|O_APPEND|O_CREAT (0600).
// Returns the exit status 0..255, 128 + N when the child died of signal N, 127 when it
// could not be started.
// While the child runs, SIGINT and SIGQUIT are ignored here and reach only the child.
unsigned RunCommand(const char* text, const std::vector<std::string>& words,
                    const char* append_stdout = nullptr);
// The same, collecting the child's standard output through a pipe into `output`.
unsigned RunCommandOutput(const char* text, const std::vector<std::string>& words,
                          std::string& output);
