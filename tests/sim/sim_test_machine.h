// A throw-away simulated machine for driving the simulated management
// library in-process: a temporary directory named by MIVO_SIM_DIR, with the
// library's process state reset so that each test starts as a fresh process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mivo/mivo.h"

namespace telvar::test::sim {

using Bytes = std::vector<uint8_t>;

// Bytes 0, 1, 2, ... of the given length, so that any misplaced word shows.
Bytes CountingBytes(size_t length);

class TempMachine {
public:
    TempMachine();
    ~TempMachine();
    TempMachine(const TempMachine&) = delete;
    TempMachine& operator=(const TempMachine&) = delete;

    const std::string& dir() const { return dir_; }
    std::string AdapterPath(const std::string& name, const std::string& file) const;

    // Writes <dir>/<name>/adapter.conf with the text as given and, unless
    // nvram is null, nvram.bin with those bytes.
    void AddAdapter(const std::string& name, const std::string& conf, const Bytes* nvram);
    void AddAdapter(const std::string& name, const std::string& conf, const Bytes& nvram) {
        AddAdapter(name, conf, &nvram);
    }
    void WriteFile(const std::string& relative_path, const std::string& content) const;
    Bytes ReadNvram(const std::string& name) const;
    void WriteNvram(const std::string& name, const Bytes& nvram) const;

private:
    std::string dir_;
};

// Initialises the library and returns its adapter handles.
std::vector<uint32_t> InitAndListHandles();

// The access key the utility passes.
const char* Key();

}  // namespace telvar::test::sim
