#include "upgrade/run_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "console/output.h"
#include "run/descriptor.h"

extern char** environ;

namespace {

constexpr unsigned STATUS_NOT_STARTED = 127;
constexpr unsigned STATUS_SIGNAL_BASE = 128;
constexpr unsigned STATUS_WAIT_FAILED = 255;

// The spawn attributes and file actions, destroyed when they go out of scope.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    bool attributes_ready = false;
    bool actions_ready = false;
    SpawnSetup() {
        attributes_ready = posix_spawnattr_init(&attributes) == 0;
        actions_ready = posix_spawn_file_actions_init(&actions) == 0;
    }
    ~SpawnSetup() {
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Ignores SIGINT and SIGQUIT and blocks SIGCHLD for as long as it lives, as
// system() does around its child; the old dispositions and mask come back at
// the end. The child gets the default dispositions and the old mask.
class ChildSignalGuard {
public:
    ChildSignalGuard() {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &old_int_);
        sigaction(SIGQUIT, &ignore, &old_quit_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        sigprocmask(SIG_BLOCK, &block, &old_mask_);
    }
    ~ChildSignalGuard() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGQUIT, &old_quit_, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    ChildSignalGuard(const ChildSignalGuard&) = delete;
    ChildSignalGuard& operator=(const ChildSignalGuard&) = delete;
    const sigset_t& OldMask() const { return old_mask_; }

private:
    struct sigaction old_int_;
    struct sigaction old_quit_;
    sigset_t old_mask_;
};

bool PrepareSignals(SpawnSetup& setup, const ChildSignalGuard& guard) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    return posix_spawnattr_setsigdefault(&setup.attributes, &defaults) == 0 &&
           posix_spawnattr_setsigmask(&setup.attributes, &guard.OldMask()) == 0 &&
           posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
}

// Starts the child. Returns its process ID, or -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& words, SpawnSetup& setup) {
    if (words.empty() || words[0].empty()) return -1;
    // What the utility printed so far comes before anything the child prints.
    std::fflush(stdout);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ) != 0) return -1;
    return pid;
}

// Reads `fd` to its end into `output`.
void ReadToEnd(int fd, std::string& output) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            output.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
}

unsigned WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return STATUS_WAIT_FAILED;
    }
    if (WIFEXITED(status)) return static_cast<unsigned>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return STATUS_SIGNAL_BASE + static_cast<unsigned>(WTERMSIG(status));
    return STATUS_WAIT_FAILED;
}

// Where a command's standard output goes: the utility's own, appended to a
// file, or collected.
struct CommandOutput {
    const char* append_to = nullptr;
    std::string* collected = nullptr;
};

// The one starter of RunCommand and RunCommandOutput: traces the command,
// starts it with the signals as RunCommand says and its standard output as
// `out` says, and waits for it.
unsigned StartAndWait(const CommandLine& command, CommandOutput out) {
    Trace("%s \n", CommandText(command).c_str());
    const std::vector<std::string> words = CommandArguments(command);
    if (out.collected != nullptr) out.collected->clear();
    SpawnSetup setup;
    if (!setup.attributes_ready || !setup.actions_ready) return STATUS_NOT_STARTED;
    FileDescriptor read_end;
    FileDescriptor write_end;
    if (out.append_to != nullptr &&
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, out.append_to,
                                         O_WRONLY | O_APPEND | O_CREAT, 0600) != 0)
        return STATUS_NOT_STARTED;
    if (out.collected != nullptr) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return STATUS_NOT_STARTED;
        read_end = FileDescriptor(ends[0]);
        write_end = FileDescriptor(ends[1]);
        // dup2 onto standard output clears close-on-exec for the child's copy only.
        if (posix_spawn_file_actions_adddup2(&setup.actions, write_end.Get(), STDOUT_FILENO) != 0)
            return STATUS_NOT_STARTED;
    }
    ChildSignalGuard guard;
    if (!PrepareSignals(setup, guard)) return STATUS_NOT_STARTED;
    const pid_t pid = Spawn(words, setup);
    if (pid < 0) return STATUS_NOT_STARTED;
    if (out.collected != nullptr) {
        write_end.Close();
        ReadToEnd(read_end.Get(), *out.collected);
        read_end.Close();
    }
    return WaitFor(pid);
}

}  // namespace

CommandLine PlainCommand(const std::vector<std::string>& words) {
    CommandLine command;
    for (const std::string& word : words) command.push_back({word});
    return command;
}

std::vector<std::string> CommandArguments(const CommandLine& command) {
    std::vector<std::string> words;
    for (const CommandWord& word : command) {
        if (word.pass == CommandWord::Pass::Never) continue;
        if (word.pass == CommandWord::Pass::UnlessEmpty && word.word.empty()) continue;
        words.push_back(word.word);
    }
    return words;
}

std::string CommandText(const CommandLine& command) {
    std::string text;
    for (size_t i = 0; i < command.size(); i++) {
        if (i > 0) text += ' ';
        text += command[i].word;
        if (command[i].width > 0 && command[i].word.size() < static_cast<size_t>(command[i].width))
            text.append(static_cast<size_t>(command[i].width) - command[i].word.size(), ' ');
    }
    return text;
}

unsigned RunCommand(const CommandLine& command, const char* append_stdout) {
    return StartAndWait(command, {.append_to = append_stdout});
}

unsigned RunCommandOutput(const CommandLine& command, std::string& output) {
    return StartAndWait(command, {.collected = &output});
}

bool StartFilter(const std::vector<std::string>& words, int input, RunningFilter* filter) {
    *filter = RunningFilter();
    Trace("%s \n", CommandText(PlainCommand(words)).c_str());
    SpawnSetup setup;
    if (!setup.attributes_ready || !setup.actions_ready) return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    FileDescriptor read_end(ends[0]);
    FileDescriptor write_end(ends[1]);
    // Its complaints would reach the console of a run; the caller tells
    // the failure by the exit status.
    if (posix_spawn_file_actions_adddup2(&setup.actions, input, STDIN_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, write_end.Get(), STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0)
        return false;
    const pid_t pid = Spawn(words, setup);
    if (pid < 0) return false;
    filter->pid = pid;
    filter->output = read_end.Release();
    return true;
}

unsigned FinishFilter(RunningFilter* filter) {
    if (filter->output >= 0) ::close(filter->output);
    filter->output = -1;
    if (filter->pid < 0) return STATUS_NOT_STARTED;
    const unsigned status = WaitFor(filter->pid);
    filter->pid = -1;
    return status;
}
