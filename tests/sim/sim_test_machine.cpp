/*
 * Builds a temporary directory tree that the simulated library reads as its machine, with one
 * subdirectory per adapter holding adapter.conf and nvram.bin. TempMachine's constructor makes the
 * directory with mkdtemp, points MIVO_SIM_DIR at it, clears the statistics and write-delay
 * variables and resets the library's process state; the destructor resets again and removes the
 * tree. Tests add adapters, call InitAndListHandles to initialise and collect handles, then read
 * NVRAM back to compare.
 */
#include "tests/sim/sim_test_machine.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "mivo/mivo_key.h"
#include "sim/sim_control.h"

namespace telvar::test::sim {
namespace {

void WriteBytes(const std::string& path, const char* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    // Checked after the write, so a failed open and a failed write both throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

Bytes CountingBytes(size_t length) {
    Bytes bytes(length);
    // The cast wraps, so byte 256 is 0 again.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

TempMachine::TempMachine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-sim-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern becomes the path of the
    // created directory.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    dir_ = pattern;
    setenv("MIVO_SIM_DIR", dir_.c_str(), 1);
    // Statistics are the business of the one test that asks for them.
    unsetenv("MIVO_SIM_STATS");
    unsetenv("MIVO_SIM_WRITE_DELAY_US");
    MivoSimResetProcessState();
}

TempMachine::~TempMachine() {
    MivoSimResetProcessState();
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string TempMachine::AdapterPath(const std::string& name, const std::string& file) const {
    return dir_ + "/" + name + "/" + file;
}

void TempMachine::AddAdapter(const std::string& name, const std::string& conf,
                             const Bytes* nvram) {
    std::filesystem::create_directories(dir_ + "/" + name);
    WriteFile(name + "/adapter.conf", conf);
    if (nvram != nullptr) WriteNvram(name, *nvram);
}

void TempMachine::WriteFile(const std::string& relative_path, const std::string& content) const {
    WriteBytes(dir_ + "/" + relative_path, content.data(), content.size());
}

Bytes TempMachine::ReadNvram(const std::string& name) const {
    std::ifstream in(AdapterPath(name, "nvram.bin"), std::ios::binary);
    // A missing file gives an empty result, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TempMachine::WriteNvram(const std::string& name, const Bytes& nvram) const {
    WriteBytes(AdapterPath(name, "nvram.bin"), reinterpret_cast<const char*>(nvram.data()),
               nvram.size());
}

std::vector<uint32_t> InitAndListHandles() {
    std::vector<uint32_t> handles;
    EXPECT_EQ(0u, MivoInitializeEx(nullptr));
    uint32_t count = 0;
    EXPECT_EQ(0u, MivoGetNumPhyNicEx(&count));
    // If either call fails, count stays 0 and the returned list is empty.
    handles.resize(count);
    EXPECT_EQ(0u, MivoGetAllPhyNicHandles(handles.data(), count));
    return handles;
}

const char* Key() {
    return MIVO_ACCESS_KEY;
}

}  // namespace telvar::test::sim
