/*
 * Redirects standard input to a string written to a temporary file. It also points the run's log
 * at an anonymous temporary file whose contents a test can read back at any point.
 */
#include "tests/support/input_and_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "run/state.h"

namespace telvar::test::support {

namespace {
std::string TempPath(const char* name) {
    // The process ID in the name keeps test processes running at once from sharing the file.
    return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(getpid()))).string();
}
}  // namespace

void SetStandardInput(const std::string& input) {
    const std::string path = TempPath("telvar-stdin-");
    std::ofstream(path, std::ios::binary) << input;
    ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    // Removing the file after freopen leaves the open stream readable until it is closed.
    std::filesystem::remove(path);
}

void UseTemporaryLog() {
    if (g_logFile) std::fclose(g_logFile);
    g_logFile = std::tmpfile();
    ASSERT_NE(g_logFile, nullptr);
    // Marked as opened, so the channels write here instead of opening the real log.
    g_runFlags |= RUN_LOG_ENABLED | RUN_LOG_OPEN;
}

std::string TemporaryLogContent() {
    if (!g_logFile) return "";
    std::fflush(g_logFile);
    std::string content;
    std::rewind(g_logFile);
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, g_logFile)) > 0) content.append(chunk, got);
    // Back at the end, so later log writes append instead of overwriting what was just read.
    std::fseek(g_logFile, 0, SEEK_END);
    return content;
}

}  // namespace telvar::test::support
