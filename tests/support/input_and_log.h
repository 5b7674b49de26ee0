// In-process support for the selection tests: standard input from a string
// and a log file held in memory, so prompts and confirmations can run as in
// an upgrade run without touching the installation paths.
#pragma once

#include <string>

namespace telvar::test::support {

// Makes `input` the whole of standard input (then end of file).
void SetStandardInput(const std::string& input);

// Enables logging into a temporary file in place of the log file.
void UseTemporaryLog();
// What has been written to it so far.
std::string TemporaryLogContent();

}  // namespace telvar::test::support
