/*
 * Host-side test helpers: RunHost runs a program to its end and returns its exit status and
 * output, and TempDir makes a fresh scratch folder under the build directory. Each RunHost call
 * gives the run its own TempDir for capture files, removed on return unless a test has failed.
 */
#include "tests/rehearse/host_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace telvar::test::rehearse {

using e2e::RunResult;

// A path that already exists counts as success, so callers may make the same folder more than
// once.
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
    TempDir out_dir;
    support::Program program;
    program.argv = argv;
    program.capture_dir = out_dir.Path();
    return support::RunProgramToEnd(program);
}

}  // namespace telvar::test::rehearse
