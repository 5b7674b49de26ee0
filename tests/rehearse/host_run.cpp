#include "tests/rehearse/host_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace telvar::test::rehearse {

using e2e::ReadHostFile;
using e2e::RunResult;

void MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << path << ": " << strerror(errno);
}

TempDir::TempDir() {
    const std::string base = e2e::BuildDir() + "/rehearse-tmp";
    MakeDir(base);
    std::string pattern = base + "/run XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
        return;
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    if (keep_ || ::testing::Test::HasFailure()) {
        std::fprintf(stderr, "kept %s\n", path_.c_str());
        return;
    }
    e2e::RemoveTree(path_);
}

RunResult RunHost(const std::vector<std::string>& argv) {
    RunResult result;
    TempDir out_dir;
    const std::string out_path = out_dir.Path() + "/out", err_path = out_dir.Path() + "/err";
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return result;
    }
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadHostFile(out_path);
    result.err = ReadHostFile(err_path);
    return result;
}

}  // namespace telvar::test::rehearse
