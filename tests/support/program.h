// Starts a program for a test: fork and exec with its arguments, extra
// environment, standard input from a string, standard output and error
// captured, its exit status, and a time limit. Every test that runs a
// program outside the sandbox harness, and the harness itself, starts it
// here.
//
//   support::Program p;
//   p.argv = {"/usr/bin/env", "true"};
//   p.timeout_seconds = 60;
//   const support::ProgramResult r = support::RunProgramToEnd(p);
//   EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

namespace telvar::test::support {

struct Program {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::string> env;   // NAME=value, set in the child on top of the test's environment
    const std::string* input = nullptr;  // standard input; none: /dev/null
    // Seconds to wait before the program (its process group, with
    // own_process_group) is killed; 0 waits as long as it takes.
    int timeout_seconds = 0;
    // The child leads a process group of its own, so that a time-out also
    // ends the programs it started.
    bool own_process_group = false;
    // Folder for the files of the standard streams; empty: a temporary
    // folder of its own, removed afterwards.
    std::string capture_dir;
};

struct ProgramResult {
    int exit_code = -1;  // exit status, or 128 + signal number
    std::string out;     // everything written to standard output
    std::string err;     // everything written to standard error
    bool timed_out = false;
};

// Prints a result readably in assertion messages.
void PrintTo(const ProgramResult& result, std::ostream* os);

// Exit status of a child that could not be started; its standard error then
// begins with "harness: cannot start ".
constexpr int PROGRAM_NOT_STARTED = 126;

// Runs `program` to its end (or its time-out) and returns what it did. A
// failure to set the run up is a test failure (ADD_FAILURE) and gives
// exit_code -1.
ProgramResult RunProgramToEnd(const Program& program);

// Starts `program` and returns its process ID without waiting (-1 when fork
// failed). Its standard input is /dev/null (`input` and `timeout_seconds`
// are for RunProgramToEnd only); its standard output is the test's, its
// standard error too unless `stderr_append` names a file it is appended to.
// The caller signals and waits for it (waitpid).
pid_t StartProgram(const Program& program, const std::string& stderr_append = "");

}  // namespace telvar::test::support
