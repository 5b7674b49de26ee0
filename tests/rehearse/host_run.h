// Programs run on the host side for the rehearsal tests (mivo-sim, the
// rehearse script, which makes its own sandbox), and throw-away folders.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace telvar::test::rehearse {

// Runs `argv` (argv[0] a path) with nothing on standard input and returns
// its exit status and output.
e2e::RunResult RunHost(const std::vector<std::string>& argv);

// A fresh folder under <build>/rehearse-tmp whose name holds a blank;
// removed by the destructor unless Keep() was called.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    void Keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

void MakeDir(const std::string& path);

}  // namespace telvar::test::rehearse
