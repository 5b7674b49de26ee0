/*
 * Sets up a sandbox holding one simulated adapter for end-to-end flasher runs, and reads back what
 * those runs leave. That covers the adapter's NVRAM on the host side, files inside the sandbox,
 * the version report, and per-function call and word totals from the library statistics file.
 * AddAdapter must come before any run that needs the adapter, and StartCounting before the runs
 * whose counts Counted is to sum.
 */
#include "tests/sim_flasher/flasher_test_support.h"

#include <sstream>

namespace telvar::test::flasher {

// Byte-for-byte copies with no encoding step, so image bytes pass through the string-based file
// helpers unchanged.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes Binary(const std::string& text) { return Bytes(text.begin(), text.end()); }

fixture::NvramSpec AdapterSpec() {
    fixture::NvramSpec spec;
    spec.mac = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x01};
    spec.bc_major = 3;
    spec.bc_minor = 1;
    spec.entries = {fixture::RomEntry(fixture::RomKind::Pxe, {12, 3, 7}),
                    fixture::RomEntry(fixture::RomKind::Clp, {1, 2, 3}),
                    fixture::ManagementEntry(fixture::IpmiText("6.05"))};
    return spec;
}

void FlasherSandbox::AddAdapter(const fixture::NvramSpec& spec, const fixture::Conf& extra) {
    // The identity settings come first, then the fixed description, flash geometry and ASF
    // version; `extra` is applied last, after every default.
    fixture::Conf conf = fixture::IdentityConf(spec);
    fixture::ConfSet(conf, "description", "Server Adapter");
    for (const fixture::ConfEntry& e : fixture::FlashConf(5, 5, fixture::FlashKind::Unbuffered))
        fixture::ConfSet(conf, e.key, e.value);
    fixture::ConfSet(conf, "asf_version", "5.01 UMP");
    for (const fixture::ConfEntry& e : extra) fixture::ConfSet(conf, e.key, e.value);
    fixture::WriteSimAdapter(SimDir(), kAdapter, conf, fixture::BuildNvram(spec));
}

std::string FlasherSandbox::PutImage(const std::string& name, const Bytes& content) {
    // kImageDir ends in a slash, so "new.bin" becomes "/opt/telvar/nic_fw/new.bin".
    const std::string path = std::string(kImageDir) + name;
    WriteFile(path, Text(content));
    return path;
}

e2e::RunResult FlasherSandbox::Dravel(const std::vector<std::string>& args) {
    // tvsandbox resolves the program on the host: the built flasher that the
    // sandbox's /usr/sbin/dravel links to.
    return RunProgram(e2e::BinDir() + "/dravel", args);
}

std::string FlasherSandbox::ReportVersions() {
    const e2e::RunResult report = Run({"-c"});
    EXPECT_EQ(0, report.exit_code) << ::testing::PrintToString(report);
    // The version lines follow a rule of 70 dashes. Everything after the rule and the one
    // character ending its line is returned, or an empty string when no rule was printed.
    const std::string rule(70, '-');
    const size_t start = report.out.find(rule);
    if (start == std::string::npos) return "";
    return report.out.substr(start + rule.size() + 1);
}

// A host path under the simulation directory, read with the host-side reader; SandboxFile instead
// takes a path as seen inside the sandbox.
std::string FlasherSandbox::NvramPath() const { return SimDir() + "/" + kAdapter + "/" + fixture::NVRAM_FILE; }

Bytes FlasherSandbox::Nvram() const { return fixture::ReadBinaryFile(NvramPath()); }

Bytes FlasherSandbox::SandboxFile(const std::string& sandbox_path) const {
    return Binary(ReadFile(sandbox_path));
}

void FlasherSandbox::StartCounting() {
    // Statistics are switched on once per sandbox; later calls reuse the path and only empty the
    // file again.
    if (stats_path_.empty()) stats_path_ = EnableLibraryStats();
    e2e::WriteHostFile(stats_path_, "");
}

std::map<std::string, std::pair<uint64_t, uint64_t>> FlasherSandbox::Counted() {
    std::map<std::string, std::pair<uint64_t, uint64_t>> counted;
    std::istringstream lines(e2e::ReadHostFile(stats_path_));
    std::string name, calls, words;
    // Each record is a name followed by "calls=N" and "words=M". Repeated names are summed, so
    // "Write calls=2 words=10" read twice gives Write -> (4, 20).
    while (lines >> name >> calls >> words) {
        auto& entry = counted[name];
        entry.first += std::stoull(calls.substr(calls.find('=') + 1));
        entry.second += std::stoull(words.substr(words.find('=') + 1));
    }
    return counted;
}

::testing::AssertionResult FailedWithOneLine(const e2e::RunResult& result, int status,
                                             const std::string& needle) {
    if (result.exit_code != status)
        return ::testing::AssertionFailure() << "exit " << result.exit_code << ", expected " << status
                                             << "; stderr: " << result.err;
    // The message must begin with "dravel: " and its first newline must be its last character.
    // "dravel: image too large\n" passes; an empty message or a two-line one fails.
    if (result.err.compare(0, 8, "dravel: ") != 0 || result.err.find('\n') != result.err.size() - 1)
        return ::testing::AssertionFailure() << "not one line: " << result.err;
    if (result.err.find(needle) == std::string::npos)
        return ::testing::AssertionFailure() << "'" << needle << "' not in: " << result.err;
    return ::testing::AssertionSuccess();
}

}  // namespace telvar::test::flasher
