// A sandbox with one simulated adapter for driving dravel and reading the
// result back through the utility's report.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"
#include "sim/tool/nvram_builder.h"
#include "sim/tool/sim_machine.h"

namespace telvar::test::flasher {

using fixture::Bytes;

// Exit statuses of dravel (sim/flasher/dravel.h), as a caller sees them.
constexpr int kOk = 0;
constexpr int kUsage = 2;
constexpr int kNoAdapter = 4;
constexpr int kBadImage = 5;
constexpr int kTooLarge = 6;
constexpr int kDowngrade = 7;
constexpr int kBackupFailed = 8;
constexpr int kReadFailed = 9;
constexpr int kWriteFailed = 10;
constexpr int kVerifyFailed = 11;

constexpr char kAdapter[] = "eth0";
constexpr char kMac[] = "001B2C3D4E01";
constexpr char kBackupDir[] = "/var/opt/telvar/nicfw_backup/";
constexpr char kImageDir[] = "/opt/telvar/nic_fw/";

std::string Text(const Bytes& bytes);
Bytes Binary(const std::string& text);

// Boot code 3.1, PXE 12.3.7, CLP 1.2.3, IPMI 6.05 on a UMP-capable family 5
// adapter with unbuffered flash of 128 KiB, UMP "5.01" from its ASF record.
fixture::NvramSpec AdapterSpec();

class FlasherSandbox : public e2e::E2eSandbox {
protected:
    // Writes the adapter: its NVRAM from `spec`, its settings from the
    // spec's identity and `extra` (key = value lines appended).
    void AddAdapter(const fixture::NvramSpec& spec, const fixture::Conf& extra = {});
    // Puts a file into the sandbox and returns its path there.
    std::string PutImage(const std::string& name, const Bytes& content);

    // Runs the flasher inside the sandbox.
    e2e::RunResult Dravel(const std::vector<std::string>& args);
    // The version lines of `telvarnicfwupg -c` for the adapter.
    std::string ReportVersions();

    Bytes Nvram() const;
    std::string NvramPath() const;
    Bytes SandboxFile(const std::string& sandbox_path) const;

    // Counts MivoWriteFirmware words of the runs from here on (the
    // statistics file starts empty): function name -> words.
    void StartCounting();
    std::map<std::string, std::pair<uint64_t, uint64_t>> Counted();  // name -> (calls, words)

private:
    std::string stats_path_;
};

// dravel failed with one line on standard error, naming `needle`.
::testing::AssertionResult FailedWithOneLine(const e2e::RunResult& result, int status,
                                             const std::string& needle);

}  // namespace telvar::test::flasher
