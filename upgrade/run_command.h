// Running outside programs (the flasher, the network commands, /bin/ls)
// without a shell: the words given are the program's argument vector as they
// stand, so nothing in a file name can run anything.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// One word of a command: the argument the program gets, and how the
// command line that the trace and the log show writes it.
struct CommandWord {
    std::string word;
    // Shown left-justified in at least this many columns (a MAC text in 12).
    int width = 0;
    // Passed to the program always, only when it is not empty (a MAC text,
    // an optional switch: shown empty, passed as nothing, as a shell would
    // see it), or never (shown only: the log redirection of the management
    // firmware command, which the run gets as its standard output).
    enum class Pass { Always, UnlessEmpty, Never };
    Pass pass = Pass::Always;
};

// A command, built once: its argument vector and its traced text both come
// from these words.
using CommandLine = std::vector<CommandWord>;

// A command whose words are all passed, each shown as it stands.
CommandLine PlainCommand(const std::vector<std::string>& words);
// The program's argument vector: the words passed, in order.
std::vector<std::string> CommandArguments(const CommandLine& command);
// The command line as the trace and the log show it: every word's shown
// text, joined by single spaces.
std::string CommandText(const CommandLine& command);

// Runs the command's first argument without a shell, with CommandArguments as its
// argument vector, and waits for it. A first argument without a '/' is looked up on
// PATH, as a shell would. The trace channel shows CommandText. With `append_stdout`, the
// child's standard output is that file opened with O_WRONLY|O_APPEND|O_CREAT (0600).
// Returns the exit status 0..255, 128 + N when the child died of signal N, 127 when it
// could not be started.
// While the child runs, SIGINT and SIGQUIT are ignored here and reach only the child.
unsigned RunCommand(const CommandLine& command, const char* append_stdout = nullptr);
// The same, collecting the child's standard output through a pipe into `output`.
unsigned RunCommandOutput(const CommandLine& command, std::string& output);

// A filter started by StartFilter: a child that reads a descriptor and whose
// standard output the caller reads as it comes, so that nothing of it is
// held in memory here. FinishFilter waits for the child and gives its status
// as RunCommand does; the caller may stop reading early (the child then ends
// on SIGPIPE once it writes).
struct RunningFilter {
    pid_t pid = -1;
    int output = -1;  // the read end of the child's standard output, close-on-exec
};
// Starts the words as they stand (the first an absolute path) with `input`
// as the child's standard input and /dev/null as its standard error; the
// signals stay as they are, so that an interrupt ends the reader and the
// child alike. False when it could not be started.
bool StartFilter(const std::vector<std::string>& words, int input, RunningFilter* filter);
unsigned FinishFilter(RunningFilter* filter);
