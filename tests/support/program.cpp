/*
 * Runs external programs for tests with fork and execve. RunProgramToEnd feeds standard input from
 * a file and captures standard output and error into files in a capture folder. It waits,
 * optionally until a deadline that kills the child or its process group, then reads the files back
 * and removes any folder it made itself. StartProgram forks the same way but returns at once and
 * leaves the waiting to its caller. Both build the argument and environment arrays before forking,
 * so the child only calls async-signal-safe functions.
 */
#include "tests/support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace telvar::test::support {

namespace {

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool WriteWhole(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // True only when every byte reached the file without a stream error.
    return static_cast<bool>(out.flush());
}

// O_CLOEXEC keeps these descriptors out of the executed program and out of children forked by
// other threads. The dup2 copies onto 0, 1 and 2 do not carry the flag, so the program still gets
// its streams.
int OpenForChild(const std::string& path, int flags) { return open(path.c_str(), flags | O_CLOEXEC, 0600); }

// What the child needs, made before the fork: a test may run programs from
// several threads, and a child forked while another thread held the
// allocator's or the environment's lock would wait on it for ever. The child
// therefore only calls async-signal-safe functions.
struct Launch {
    std::vector<std::string> env_words;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string failure;  // "harness: cannot start <program>: "
};

void PrepareLaunch(const Program& program, Launch& launch) {
    for (char** entry = environ; *entry != nullptr; entry++) {
        const std::string word = *entry;
        const std::string name = word.substr(0, word.find('='));
        bool replaced = false;
        for (const std::string& assignment : program.env)
            replaced = replaced || assignment.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) launch.env_words.push_back(word);
    }
    for (const std::string& assignment : program.env)
        if (assignment.find('=') != std::string::npos) launch.env_words.push_back(assignment);
    // These pointers point into program.argv and env_words, so both must stay unchanged until
    // execve. env_words is complete before any pointer into it is taken.
    for (const std::string& word : program.argv) launch.argv.push_back(const_cast<char*>(word.c_str()));
    launch.argv.push_back(nullptr);
    for (std::string& word : launch.env_words) launch.envp.push_back(word.data());
    launch.envp.push_back(nullptr);
    launch.failure = "harness: cannot start " + program.argv[0] + ": ";
}

// The child's side: its own group, its three streams, the program with its
// environment. Never returns.
[[noreturn]] void BecomeProgram(const Program& program, const Launch& launch, int in_fd, int out_fd, int err_fd) {
    // The parent also calls setpgid for the child, so the group exists whichever of the two runs
    // first.
    if (program.own_process_group) setpgid(0, 0);
    if ((in_fd >= 0 && dup2(in_fd, STDIN_FILENO) < 0) || (out_fd >= 0 && dup2(out_fd, STDOUT_FILENO) < 0) ||
        (err_fd >= 0 && dup2(err_fd, STDERR_FILENO) < 0))
        _exit(PROGRAM_NOT_STARTED);
    // execve returns only on failure; what follows reports errno and exits with
    // PROGRAM_NOT_STARTED.
    execve(launch.argv[0], launch.argv.data(), launch.envp.data());
    // The error number in decimal, without the allocator or the locale.
    char number[16];
    size_t at = sizeof number;
    number[--at] = '\n';
    unsigned value = static_cast<unsigned>(errno);
    // Digits are written right to left in front of the newline. errno 2 leaves "2\n", giving
    // "harness: cannot start /bin/x: errno 2\n" in all.
    do {
        number[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
    (void)!write(STDERR_FILENO, launch.failure.data(), launch.failure.size());
    (void)!write(STDERR_FILENO, "errno ", 6);
    (void)!write(STDERR_FILENO, number + at, sizeof number - at);
    _exit(PROGRAM_NOT_STARTED);
}

int StatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) reports 137, as a shell would.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

void PrintTo(const ProgramResult& result, std::ostream* os) {
    *os << "{exit " << result.exit_code << (result.timed_out ? " (timed out)" : "") << ", stdout \""
        << result.out << "\", stderr \"" << result.err << "\"}";
}

ProgramResult RunProgramToEnd(const Program& program) {
    ProgramResult result;
    if (program.argv.empty()) {
        ADD_FAILURE() << "a program run without a program";
        return result;
    }
    std::string dir = program.capture_dir;
    const bool own_dir = dir.empty();
    if (own_dir) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/telvar-program-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return result;
        }
        dir = pattern;
    }
    const std::string in_path = dir + "/stdin", out_path = dir + "/stdout", err_path = dir + "/stderr";
    auto remove_dir = [&] {
        if (!own_dir) return;
        // Only a folder this call created is removed; with capture_dir, the three files are left
        // for the caller.
        for (const std::string& path : {in_path, out_path, err_path}) unlink(path.c_str());
        rmdir(dir.c_str());
    };
    if (program.input != nullptr && !WriteWhole(in_path, *program.input)) {
        ADD_FAILURE() << "cannot write the standard input of a run to " << in_path;
        remove_dir();
        return result;
    }
    const int in_fd = OpenForChild(program.input != nullptr ? in_path : "/dev/null", O_RDONLY);
    const int out_fd = OpenForChild(out_path, O_WRONLY | O_CREAT | O_TRUNC);
    const int err_fd = OpenForChild(err_path, O_WRONLY | O_CREAT | O_TRUNC);
    auto close_all = [&] {
        for (int fd : {in_fd, out_fd, err_fd})
            if (fd >= 0) close(fd);
    };
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "cannot open the standard streams of a run: " << std::strerror(errno);
        close_all();
        remove_dir();
        return result;
    }

    Launch launch;
    PrepareLaunch(program, launch);
    // Stdio buffers are flushed so the child's copy of them holds nothing that would be written
    // twice.
    std::fflush(nullptr);  // the child must not write the test's buffered output again
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close_all();
        remove_dir();
        return result;
    }
    if (pid == 0) BecomeProgram(program, launch, in_fd, out_fd, err_fd);
    if (program.own_process_group) setpgid(pid, pid);
    close_all();

    int status = 0;
    if (program.timeout_seconds <= 0) {
        // Blocks until the child ends, retrying when a signal interrupts the wait.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(program.timeout_seconds);
        for (;;) {
            // WNOHANG returns 0 while the child still runs, so the loop polls every 5 ms until it
            // ends or the deadline passes.
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) {
                ADD_FAILURE() << "waitpid: " << std::strerror(errno);
                remove_dir();
                return result;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                // A negative pid signals the whole process group, so programs the child started
                // die too. The killed child is then reaped and its exit code becomes 137.
                kill(program.own_process_group ? -pid : pid, SIGKILL);
                waitpid(pid, &status, 0);
                result.timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    result.exit_code = StatusOf(status);
    result.out = ReadWhole(out_path);
    result.err = ReadWhole(err_path);
    remove_dir();
    return result;
}

pid_t StartProgram(const Program& program, const std::string& stderr_append) {
    // Only runs that need no feeding or timing by the parent are accepted.
    if (program.argv.empty() || program.input != nullptr || program.timeout_seconds != 0) {
        ADD_FAILURE() << "a started program takes no input and no time-out: its caller waits for it";
        return -1;
    }
    Launch launch;
    PrepareLaunch(program, launch);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        // In the parent; a failed fork's -1 is returned unchanged.
        if (pid > 0 && program.own_process_group) setpgid(pid, pid);
        return pid;
    }
    // The child opens its streams itself: nothing stays open in the test.
    const int in_fd = open("/dev/null", O_RDONLY);
    int err_fd = -1;
    if (!stderr_append.empty()) {
        // O_APPEND lets several started programs share one log without overwriting each other. If
        // the file cannot be opened, the child exits with PROGRAM_NOT_STARTED and writes no
        // message.
        err_fd = open(stderr_append.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (err_fd < 0) _exit(PROGRAM_NOT_STARTED);
    }
    // Standard output is passed as -1, so it stays the test's own.
    BecomeProgram(program, launch, in_fd, -1, err_fd);
}

}  // namespace telvar::test::support
