// Every management library call fails once: a whole upgrade (two adapters,
// every component, the stand-in flasher) and each of the stand-in flasher's
// own operations are first run cleanly with the call statistics on, and then
// once for every function and every call number the clean run made, with
// that one call failed (MIVO_SIM_FAIL, which stays with the process it is
// given to: the utility's flasher runs do not inherit it). No sample: every
// call number is run.
//
// What each faulted run must show is stated by the rules in Check*() below.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim_flasher/flasher_test_support.h"
#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::faults {
namespace {

using e2e::RunResult;
using fixture::Bytes;

// The code every injected failure returns: one the simulated library never
// returns by itself, so that a failure seen is the injected one.
constexpr unsigned kInjectedCode = 77;

// One fault point: the N-th call of a function in the faulted process.
struct FaultPoint {
    std::string function;
    unsigned nth;
    std::string Setting() const {
        return function + "@" + std::to_string(nth) + "=" + std::to_string(kInjectedCode);
    }
};

// The fault points of a clean run: every call number of every function in
// its statistics (one process's block: "<function> calls=<n> words=<w>").
std::vector<FaultPoint> PointsFromStatistics(const std::string& stats) {
    std::vector<FaultPoint> points;
    std::istringstream lines(stats);
    std::string name, calls, words;
    while (lines >> name >> calls >> words) {
        const unsigned count = static_cast<unsigned>(std::stoul(calls.substr(calls.find('=') + 1)));
        for (unsigned n = 1; n <= count; ++n) points.push_back({name, n});
    }
    return points;
}

// What an adapter holds: its NVRAM and its UMP firmware (absent: empty).
struct AdapterState {
    Bytes nvram;
    Bytes ump;
    bool operator==(const AdapterState& other) const { return nvram == other.nvram && ump == other.ump; }
};

AdapterState ReadAdapterState(const std::string& sim_dir, const std::string& name) {
    AdapterState state;
    const std::string dir = sim_dir + "/" + name + "/";
    state.nvram = fixture::ReadBinaryFile(dir + fixture::NVRAM_FILE);
    const std::string ump = dir + fixture::UMP_FIRMWARE_FILE;
    if (e2e::HostExists(ump)) state.ump = fixture::ReadBinaryFile(ump);
    return state;
}

// No crash and no sanitizer finding, whatever the exit code.
::testing::AssertionResult RanCleanly(const RunResult& r) {
    if (r.timed_out) return ::testing::AssertionFailure() << "timed out";
    if (r.exit_code >= 128) return ::testing::AssertionFailure() << "died of signal " << r.exit_code - 128;
    for (const char* finding : {"Sanitizer", "runtime error:", "LeakSanitizer"}) {
        if (r.err.find(finding) != std::string::npos)
            return ::testing::AssertionFailure() << "sanitizer finding: " << r.err;
    }
    return ::testing::AssertionSuccess();
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Records the test property and says on standard output how many points ran.
void ReportPoints(const char* sweep, size_t count) {
    ::testing::Test::RecordProperty(std::string(sweep) + "_fault_points", static_cast<int>(count));
    std::printf("%s: %zu fault points, each run with that one library call failed\n", sweep, count);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The utility's own calls, over a whole upgrade.

using upgrade::Kind;
using upgrade::SimAdapter;

// Functions whose failure, at the call numbers listed, leaves the run's
// result as the clean run's: exit 0, the same flasher runs, the same
// adapters. Anything else that ends with 0 is a failure reported as success.
struct HarmlessFault {
    const char* function;
    std::set<unsigned> calls;  // empty: every call
    const char* why;
};

// The call numbers follow the order of the clean run's calls on this
// machine: adapter A's inventory, adapter B's inventory, then B's read-back
// after its stages. MivoReadFirmware: A 1-8 (bootstrap area, boot code
// version header, boot code start and extension, the PXE image), B 9-18
// (the same, then the IPMI image), B's read-back 19-28. MivoReadNicMem (the
// flash configuration register): A 1-9, B 10-17, B's read-back 18-25, in
// each the size detection first (legacy check, buffered answer, unbuffered
// answer, size), then the version header's and the boot code's flash type.
const HarmlessFault kHarmless[] = {
    {"MivoUninitialize", {},
     "its status is not looked at: the library is shut down after the last NVRAM access"},
    {"MivoUnInitDiag", {},
     "leaving diagnostic mode after a scan: the flasher is another process with its own session, and "
     "a later step that needs diagnostic mode finds it still open"},
    {"MivoInitDiag", {3},
     "entering diagnostic mode for B's read-back: verification is skipped without a word, as designed; "
     "the flasher has read back every word it wrote, and its exit status already decided success"},
    {"MivoReadFirmware", {2, 10, 20},
     "the boot code version header, read after the bootstrap area was validated: traced only, and the "
     "directory format is then told by the boot code version (3.x, 2.6 or later: typed)"},
    {"MivoReadFirmware", {25, 26, 27, 28},
     "B's read-back after the boot code and PXE versions it compares were read again: the rescan stops "
     "at the PXE tag or the IPMI image, which are not compared"},
    {"MivoReadNicMem", {1, 4, 6, 8, 10, 14, 16, 18, 22, 24},
     "the legacy-EEPROM check inside a flash type query: its failure answers 'not legacy' and the query "
     "goes on; what can change is the page addressing or size of a buffered flash, which no upgrade "
     "step uses (the flasher learns its NVRAM itself) besides the version header probe above"},
    {"MivoReadNicMem", {7, 15, 23},
     "the flash type query of the boot code version header probe: traced only, as above"},
};

const HarmlessFault* FindHarmless(const FaultPoint& point) {
    for (const HarmlessFault& h : kHarmless) {
        if (point.function == h.function && (h.calls.empty() || h.calls.count(point.nth) != 0))
            return &h;
    }
    return nullptr;
}

// Exit 2 outcomes that end without a closing line: the step whose failure
// ends the run, and the last line the log then holds.
struct EarlyEnd {
    const char* function;
    const char* last_line;
};

const EarlyEnd kEarlyEnds[] = {
    // A failed version query leaves the version unknown (0.0.0): refused.
    {"MivoGetVersion", "Unsupported MIVO version 0.0.0.\nExpect MIVO version 3.0.2 or later.\n"},
    // A failed start shows on the trace channel only: the banner is all.
    {"MivoInitializeEx", upgrade::kBanner},
    // Without the adapter count or the handles no adapter is served.
    {"MivoGetNumPhyNicEx", "No supported network adapters for firmware upgrade.\n"},
    {"MivoGetAllPhyNicHandles", "No supported network adapters for firmware upgrade.\n"},
};

const EarlyEnd* FindEarlyEnd(const std::string& function) {
    for (const EarlyEnd& e : kEarlyEnds) {
        if (function == e.function) return &e;
    }
    return nullptr;
}

// One flasher run as its argument words.
using FlasherRun = std::vector<std::string>;

struct UpgradeOutcome {
    RunResult result;
    std::string log;
    std::vector<FlasherRun> flasher_runs;
    std::vector<AdapterState> states;
};

class UtilityFaultSweep : public upgrade::UpgradeSandbox {
protected:
    void SetUp() override {
        UpgradeSandbox::SetUp();
        if (access((e2e::BinDir() + "/dravel").c_str(), X_OK) != 0)
            GTEST_SKIP() << "the stand-in flasher is not built";
        // Two adapters with every component: boot code, PXE, UMP (the
        // UMP-capable adapter only) and CLP on the first; boot code, PXE and
        // IPMI on the second, a jumper model (write-enabled), which is read
        // back after its stages. (A CLP image there would be read back in
        // place of the PXE version and fail the read-back.)
        adapters_ = {upgrade::MakeAdapter(Kind::Ump), upgrade::MakeAdapter(Kind::Jumper)};
        fixture::ConfSet(adapters_[1].conf, "write_protect", "0");
        const SimAdapter& a = adapters_[0];
        const SimAdapter& b = adapters_[1];
        AddBootCode(a, "a_bc.bin", 3, 20);
        AddPxe(a, "a_pxe.bin", {12, 5, 0});
        AddUmp(a, "a_ump.bin", "UMP 1.5");
        AddClp(a, "a_clp.bin", "1.2.3");
        AddBootCode(b, "b_bc.bin", 3, 14);
        AddPxe(b, "b_pxe.bin", {12, 5, 0});
        AddIpmi(b, "b_ipmi.bin", "6.10");
        // The flasher: each run's words recorded, then the real one, without
        // the statistics (only the utility's own calls are counted). The
        // link to the real one goes first, so as not to write through it.
        unlink(HostPath("/usr/sbin/dravel").c_str());
        WriteFile("/usr/sbin/dravel",
                  "#!/bin/sh\n"
                  "{ for word in \"$@\"; do printf '[%s]' \"$word\"; done; printf '\\n'; } >> " +
                      Root() + "/harness/flasher-runs\n"
                      "unset MIVO_SIM_STATS\n"
                      "exec " + e2e::BinDir() + "/dravel \"$@\"\n",
                  0755);
    }

    // The machine as before any run: adapters rewritten (ump.bin removed),
    // no backups, no log, no recorded flasher runs.
    void ResetMachine() {
        for (const SimAdapter& a : adapters_) AddAdapter(a);
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(HostPath(upgrade::kBackupDir), ignored))
            std::filesystem::remove_all(entry.path(), ignored);
        std::filesystem::remove(HostPath(upgrade::kLogFile), ignored);
        std::filesystem::remove(Root() + "/harness/flasher-runs", ignored);
    }

    std::vector<AdapterState> States() const {
        std::vector<AdapterState> states;
        for (const SimAdapter& a : adapters_) states.push_back(ReadAdapterState(SimDir(), a.name));
        return states;
    }

    std::vector<FlasherRun> RecordedRuns() const {
        std::vector<FlasherRun> runs;
        std::istringstream in(e2e::ReadHostFile(Root() + "/harness/flasher-runs"));
        for (std::string line; std::getline(in, line);) {
            FlasherRun words;
            // "[w1][w2]...": the words hold no brackets here.
            for (size_t pos = 0; pos < line.size();) {
                const size_t close = line.find(']', pos);
                if (line[pos] != '[' || close == std::string::npos) break;
                words.push_back(line.substr(pos + 1, close - pos - 1));
                pos = close + 1;
            }
            runs.push_back(words);
        }
        return runs;
    }

    // A silent upgrade from the machine as it was, with `environment` set
    // for the utility alone.
    UpgradeOutcome RunUpgrade(const std::string& environment) {
        ResetMachine();
        UpgradeOutcome o;
        o.result = RunProgram("/usr/bin/env", {environment, e2e::ToolPath(), "-s"});
        o.log = ReadFile(upgrade::kLogFile);
        o.flasher_runs = RecordedRuns();
        o.states = States();
        return o;
    }

    // What the flasher runs make of the machine as it was: the same runs
    // again, in order, straight through the stand-in flasher. The flasher
    // is not faulted, so its result depends on its command lines alone.
    const std::vector<AdapterState>& Replayed(const std::vector<FlasherRun>& runs) {
        auto known = replayed_.find(runs);
        if (known != replayed_.end()) return known->second;
        ResetMachine();
        for (const FlasherRun& words : runs) {
            const RunResult r = RunProgram(e2e::BinDir() + "/dravel", words);
            EXPECT_TRUE(RanCleanly(r)) << ::testing::PrintToString(r);
        }
        return replayed_[runs] = States();
    }

    // The clean run's flasher runs without those a fault leaves out by
    // design, or null when the fault is not one of them: a failed
    // description of the n-th adapter (one call per adapter) drops that
    // adapter's runs, a failed ASF record read of the UMP adapter its UMP run.
    const std::vector<FlasherRun>* LeftOutRuns(const FaultPoint& point, const UpgradeOutcome& clean) {
        std::string word;
        if ((point.function == "MivoGetPhyNic" || point.function == "MivoGetZOLTNicInfoEx") && point.nth >= 1 &&
            point.nth <= adapters_.size())
            word = adapters_[point.nth - 1].mac;
        else if (point.function == "MivoGetASFTable" && point.nth == 1)
            word = "-ump";
        else
            return nullptr;
        left_out_.clear();
        // "-F" follows the run-wide force switch, which a left-out adapter's
        // selection may have set: it is not compared.
        for (FlasherRun run : clean.flasher_runs) {
            if (std::find(run.begin(), run.end(), word) != run.end()) continue;
            run.erase(std::remove(run.begin(), run.end(), "-F"), run.end());
            left_out_.push_back(run);
        }
        return &left_out_;
    }

    // The rules every faulted run is held to; empty when it keeps them.
    std::string Check(const FaultPoint& point, const UpgradeOutcome& o, const UpgradeOutcome& clean) {
        std::ostringstream problems;
        const RunResult& r = o.result;
        if (!RanCleanly(r)) problems << RanCleanly(r).message() << "; ";

        // Every adapter holds what its flasher runs wrote, byte for byte:
        // unchanged when none ran for it.
        if (o.states != Replayed(o.flasher_runs))
            problems << "an adapter holds what none of the " << o.flasher_runs.size()
                     << " flasher runs wrote; ";

        const std::string closing_ok = upgrade::kComplete;
        const std::string closing_errors = upgrade::kWithErrors;
        switch (r.exit_code) {
        case 0: {
            if (const std::vector<FlasherRun>* left = LeftOutRuns(point, clean)) {
                // An adapter the library cannot describe is left out without
                // an error; an unreadable UMP version is only unknown, so no
                // UMP image is offered. The rest of the run is the clean one.
                std::vector<FlasherRun> runs = o.flasher_runs;
                for (FlasherRun& run : runs) run.erase(std::remove(run.begin(), run.end(), "-F"), run.end());
                if (runs != *left)
                    problems << "exit 0 with other flasher runs than the clean run's rest: "
                             << ::testing::PrintToString(runs) << "; ";
                if (!EndsWith(o.log, closing_ok)) problems << "exit 0 without the closing line; ";
                break;
            }
            // Success only where the failed call cannot matter: named in
            // kHarmless, and the run is the clean run's in every respect.
            if (FindHarmless(point) == nullptr) problems << "exit 0 although the failed call mattered; ";
            if (!EndsWith(o.log, closing_ok)) problems << "exit 0 without the closing line; ";
            if (o.flasher_runs != clean.flasher_runs || o.states != clean.states)
                problems << "exit 0 with another result than the clean run; ";
            break;
        }
        case 3:
            // Errors were recorded: the errors line closes the log.
            if (!EndsWith(o.log, closing_errors)) problems << "exit 3 without the errors line; ";
            break;
        case 2: {
            // Nothing done: nothing flashed, and the run ended early at the
            // step that needed the failed call, with that step's last line
            // (and, unlike the other outcomes, no closing line).
            const EarlyEnd* early = FindEarlyEnd(point.function);
            if (early == nullptr) problems << "exit 2 where the run should have gone on; ";
            else if (!EndsWith(o.log, early->last_line)) problems << "exit 2 not ending with its step's line; ";
            if (EndsWith(o.log, closing_ok) || EndsWith(o.log, closing_errors))
                problems << "exit 2 with a closing line; ";
            if (!o.flasher_runs.empty()) problems << "exit 2 after flasher runs; ";
            break;
        }
        default:
            problems << "exit code " << r.exit_code << "; ";
        }
        return problems.str();
    }

    std::vector<SimAdapter> adapters_;
    std::map<std::vector<FlasherRun>, std::vector<AdapterState>> replayed_;
    std::vector<FlasherRun> left_out_;
};

TEST_F(UtilityFaultSweep, EveryLibraryCallOfAWholeUpgradeFailsOnce) {
    // The clean run: every component of both adapters flashed, its library
    // calls counted.
    const std::string stats_path = Root() + "/harness/utility-stats";
    const std::vector<AdapterState> before = (ResetMachine(), States());
    const UpgradeOutcome clean = RunUpgrade("MIVO_SIM_STATS=" + stats_path);
    ASSERT_EQ(0, clean.result.exit_code) << ::testing::PrintToString(clean.result) << clean.log;
    ASSERT_TRUE(EndsWith(clean.log, upgrade::kComplete)) << clean.log;
    ASSERT_EQ(7u, clean.flasher_runs.size()) << clean.log;  // 4 components and 3
    for (size_t i = 0; i < adapters_.size(); ++i) {
        EXPECT_NE(before[i].nvram, clean.states[i].nvram) << adapters_[i].name;
    }
    EXPECT_NE(before[0].ump, clean.states[0].ump);
    ASSERT_EQ(clean.states, Replayed(clean.flasher_runs));

    const std::vector<FaultPoint> points = PointsFromStatistics(e2e::ReadHostFile(stats_path));
    // Every function the utility calls is among them (it never writes).
    std::set<std::string> functions;
    for (const FaultPoint& p : points) functions.insert(p.function);
    ASSERT_EQ((std::set<std::string>{"MivoGetVersion", "MivoInitializeEx", "MivoUninitialize",
                                     "MivoGetNumPhyNicEx", "MivoGetAllPhyNicHandles", "MivoGetPhyNic",
                                     "MivoGetZOLTNicInfoEx", "MivoInitDiag", "MivoUnInitDiag",
                                     "MivoReadFirmware", "MivoReadNicMem", "MivoGetASFTable"}),
              functions)
        << e2e::ReadHostFile(stats_path);

    std::map<std::string, std::map<int, unsigned>> exits;  // function -> exit code -> runs
    for (const FaultPoint& point : points) {
        const UpgradeOutcome o = RunUpgrade("MIVO_SIM_FAIL=" + point.Setting());
        exits[point.function][o.result.exit_code]++;
        const std::string problems = Check(point, o, clean);
        EXPECT_EQ("", problems) << point.Setting() << "\n"
                                << ::testing::PrintToString(o.result) << "\nlog:\n"
                                << o.log;
    }
    for (const auto& [function, codes] : exits) {
        std::printf("  %-26s", function.c_str());
        for (const auto& [code, count] : codes) std::printf(" exit %d: %u", code, count);
        std::printf("\n");
    }
    ReportPoints("utility", points.size());
}

// ---------------------------------------------------------------------------
// The stand-in flasher's own calls, per operation, on a 64 KiB NVRAM.

using flasher::kMac;

class FlasherFaultSweep : public flasher::FlasherSandbox {
protected:
    fixture::NvramSpec Spec() const {
        fixture::NvramSpec spec = flasher::AdapterSpec();
        spec.size = 64 * 1024;
        return spec;
    }
    void ResetAdapter() {
        AddAdapter(Spec());
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(HostPath(flasher::kBackupDir), ignored))
            std::filesystem::remove_all(entry.path(), ignored);
    }
    AdapterState State() const { return ReadAdapterState(SimDir(), flasher::kAdapter); }

    RunResult RunDravel(const std::string& environment, const std::vector<std::string>& args) {
        ResetAdapter();
        std::vector<std::string> words = {environment, e2e::BinDir() + "/dravel"};
        words.insert(words.end(), args.begin(), args.end());
        return RunProgram("/usr/bin/env", words);
    }
};

// Flasher statuses a single failed library call may end with, and why.
struct FlasherFailure {
    const char* function;
    std::set<int> statuses;
};

const FlasherFailure kFlasherFailures[] = {
    {"MivoGetVersion", {3}},             // version unknown: the library is refused
    {"MivoInitializeEx", {3}},           // the library did not start
    {"MivoGetNumPhyNicEx", {4}},         // no adapter listed
    {"MivoGetAllPhyNicHandles", {4}},
    {"MivoGetPhyNic", {4}},              // its one adapter not listed
    {"MivoGetZOLTNicInfoEx", {4}},
    {"MivoInitDiag", {9}},               // no NVRAM access
    {"MivoReadFirmware", {9}},           // the NVRAM, or its read-back, not read
    {"MivoReadNicMem", {9}},             // the NVRAM's kind and size unknown
    {"MivoWriteFirmware", {10}},         // a write failed
    {"MivoGetASFTable", {9}},
    {"MivoSimWriteUmpFirmware", {10}},
    {"MivoSimReadUmpFirmware", {9, 11}},
};

// Calls whose failure the flasher absorbs by design; the run must then do
// exactly what the clean run did. Call numbers of MivoReadNicMem and
// MivoReadFirmware follow the checks every operation starts with: the part's
// flash type and size rule (register reads 1-5: legacy check, buffered
// answer, unbuffered answer with its own legacy check, size), then, but for
// a restore, the NVRAM check: the same five (6-10; reads 1-2: bootstrap
// area, size word) and the boot code version header probe (register reads
// 11-12, read 3).
const HarmlessFault kFlasherCommon[] = {
    {"MivoUninitialize", {}, "the library shut down after the last access; the status is not looked at"},
    {"MivoUnInitDiag", {}, "leaving diagnostic mode after the last access; the process ends next"},
    {"MivoReadNicMem", {1, 4, 6, 9, 11},
     "the legacy-EEPROM check inside a flash type query: its failure answers 'not legacy' and the query "
     "goes on to the same answer on this flash"},
    {"MivoReadNicMem", {12}, "the flash type query of the boot code version header probe: traced only"},
    {"MivoReadFirmware", {3},
     "the boot code version header probe: traced only; the flasher writes whole images and entries and "
     "does not depend on it"},
};

// Per operation, on top of kFlasherCommon.
const HarmlessFault kFlasherOptionRom[] = {
    {"MivoReadNicMem", {13},
     "the legacy-EEPROM check of the flash type query that locates the boot code: answers 'not legacy'"},
};
const HarmlessFault kFlasherUmp[] = {
    {"MivoSimReadUmpFirmware", {1},
     "the look at whether the adapter holds this firmware already: unknown, it is programmed and read back"},
    {"MivoGetASFTable", {1},
     "the installed UMP version for the downgrade check: unknown, the file is taken as on an adapter "
     "without UMP firmware (the utility compared the versions before it asked)"},
};
const HarmlessFault kFlasherRestore[] = {
    {"MivoReadFirmware", {2},
     "the look behind the image's end on a part that tells its size by its content: the library must "
     "refuse it for the image to fit the part, and a failure is that refusal"},
};

TEST_F(FlasherFaultSweep, EveryLibraryCallOfEveryOperationFailsOnce) {
    ResetAdapter();
    const AdapterState before = State();
    const std::string bc = PutImage("bc.bin", [&] {
        fixture::NvramSpec s = Spec();
        s.bc_minor = 2;
        return fixture::BuildNvram(s);
    }());
    const std::string pxe = PutImage("pxe.bin", fixture::PxeFile({12, 4, 0}));
    const std::string clp = PutImage("clp.bin", fixture::RomImage(fixture::RomKind::Clp, {1, 3, 0}));
    const std::string ump = PutImage("ump.bin", fixture::UmpFile("5.02 UMP"));
    const std::string ipmi = PutImage("ipmi.bin", fixture::ManagementFile(fixture::IpmiText("6.10")));
    fixture::NvramSpec older = Spec();
    older.bc_minor = 0;
    older.entries = {fixture::RomEntry(fixture::RomKind::Pxe, {12, 3, 7})};
    const std::string saved = PutImage("saved.bin", fixture::BuildNvram(older));
    const std::string backup = std::string(flasher::kBackupDir) + "backup.bin";

    struct Operation {
        const char* name;
        std::vector<std::string> args;
        std::vector<HarmlessFault> harmless;  // beside kFlasherCommon
    };
    const std::vector<HarmlessFault> option_rom(std::begin(kFlasherOptionRom), std::end(kFlasherOptionRom));
    const Operation operations[] = {
        {"boot code", {kMac, "upgrade", "-bc", bc, backup}, {}},
        {"PXE", {kMac, "upgrade", "-mba", pxe, backup}, option_rom},
        {"CLP", {kMac, "upgrade", "-mba", clp, backup}, option_rom},
        {"UMP", {kMac, "upgrade", "-ump", ump, backup}, {std::begin(kFlasherUmp), std::end(kFlasherUmp)}},
        {"IPMI", {"-nseg", kMac, "seprg", "-a", ipmi}, option_rom},
        {"restore", {kMac, "restorenvram", saved}, {std::begin(kFlasherRestore), std::end(kFlasherRestore)}},
    };

    size_t total = 0;
    const std::string stats_path = Root() + "/harness/flasher-stats";
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        e2e::WriteHostFile(stats_path, "");
        const RunResult clean = RunDravel("MIVO_SIM_STATS=" + stats_path, op.args);
        ASSERT_EQ(0, clean.exit_code) << ::testing::PrintToString(clean);
        const AdapterState done = State();
        ASSERT_FALSE(done == before);
        const std::vector<FaultPoint> points = PointsFromStatistics(e2e::ReadHostFile(stats_path));
        ASSERT_FALSE(points.empty());
        total += points.size();

        for (const FaultPoint& point : points) {
            const RunResult r = RunDravel("MIVO_SIM_FAIL=" + point.Setting(), op.args);
            const AdapterState after = State();
            std::ostringstream problems;
            if (!RanCleanly(r)) problems << RanCleanly(r).message() << "; ";
            // The adapter as it was, or as the operation makes it: never half written.
            if (!(after == before) && !(after == done)) problems << "the adapter is left half written; ";
            if (r.exit_code == 0) {
                // Success only where the failed call cannot matter, and with
                // the image programmed as in the clean run.
                bool harmless = false;
                auto covers = [&](const HarmlessFault& h) {
                    return point.function == h.function && (h.calls.empty() || h.calls.count(point.nth) != 0);
                };
                for (const HarmlessFault& h : kFlasherCommon) harmless |= covers(h);
                for (const HarmlessFault& h : op.harmless) harmless |= covers(h);
                if (!harmless) problems << "success although the failed call mattered; ";
                if (!(after == done)) problems << "success without the image programmed; ";
            } else {
                std::set<int> allowed;
                for (const FlasherFailure& f : kFlasherFailures)
                    if (point.function == f.function) allowed = f.statuses;
                if (allowed.count(r.exit_code) == 0) problems << "unexpected status " << r.exit_code << "; ";
                if (!flasher::FailedWithOneLine(r, r.exit_code, "dravel: "))
                    problems << "not one line on standard error; ";
            }
            EXPECT_EQ("", problems.str()) << op.name << ": " << point.Setting() << "\n"
                                          << ::testing::PrintToString(r);
        }
    }
    ReportPoints("flasher", total);
}

// ---------------------------------------------------------------------------
// A power cut at every NVRAM write of every flasher run of a whole upgrade
// (the machine above), and of a restore: the flasher's process ends inside
// the write (MIVO_SIM_POWER_CUT) with a torn part of it written, and the
// utility is killed with it. The write of the bootstrap area (with the
// directory), the one the NVRAM's validity hangs on, is torn after every
// word count from none to all of it; each write of the image area before it
// with none, one and 512 of its words (a sample: those writes are up to 1024
// words long, and the image area is outside the bootstrap area's checks).
// Each cut must leave every adapter's NVRAM unchanged, or the backup that the
// history names first for it holding its NVRAM from before the run, byte for
// byte; -c still runs; telvar-nvram history names the run as interrupted,
// with the flasher run that had started. Then the administrator's way back:
// -p, answering yes to the first backup it offers each adapter (the history's
// backup from before the cut run, also for an NVRAM the cut left damaged),
// brings every adapter back as it was, and the upgrade run again ends as
// the clean run did. A cut restore, simply run again, brings every adapter's
// backup back.

constexpr char kHistoryFile[] = "/var/opt/telvar/nicfwupg.history";

// The words of a write of the image area left by a cut: none, one, and 512
// (all of a shorter write).
constexpr unsigned kSampledTornWords[] = {0, 1, 512};

// The words a cut leaves of write `write` of the `count` writes of flasher
// run `run`: the bootstrap area's write, the last, after every number of its
// words (`bootstrap_words`, by run); any other the sample.
std::vector<unsigned> TornWords(unsigned run, unsigned write, unsigned count,
                                const std::map<unsigned, unsigned>& bootstrap_words) {
    const auto whole = bootstrap_words.find(run);
    if (write != count || whole == bootstrap_words.end())
        return {std::begin(kSampledTornWords), std::end(kSampledTornWords)};
    std::vector<unsigned> torn;
    for (unsigned w = 0; w <= whole->second; ++w) torn.push_back(w);
    return torn;
}

class PowerCutSweep : public UtilityFaultSweep {
protected:
    void SetUp() override {
        UtilityFaultSweep::SetUp();
        if (IsSkipped()) return;
        // The flasher: each run counted and its words recorded. The run
        // whose number has a cut file gets the power cut; when it dies of
        // it (SIGKILL, 137 from the shell), the utility that started it is
        // killed too. The other runs count their library calls, and, while
        // a snapshot file is there, keep the machine's adapters as they were
        // before they ran.
        const std::string harness = Root() + "/harness";
        unlink(HostPath("/usr/sbin/dravel").c_str());
        WriteFile("/usr/sbin/dravel",
                  "#!/bin/sh\n"
                  "n=$(( $(cat " + harness + "/flasher-count 2>/dev/null || echo 0) + 1 ))\n"
                  "echo $n > " + harness + "/flasher-count\n"
                  "{ for word in \"$@\"; do printf '[%s]' \"$word\"; done; printf '\\n'; } >> " + harness +
                      "/flasher-runs\n"
                      "if [ -f " + harness + "/cut-$n ]; then\n"
                      "  MIVO_SIM_POWER_CUT=$(cat " + harness + "/cut-$n) " + e2e::BinDir() + "/dravel \"$@\"\n"
                      "  status=$?\n"
                      "  [ $status -eq 137 ] && kill -KILL $PPID\n"
                      "  exit $status\n"
                      "fi\n"
                      "if [ -f " + harness + "/snapshot ]; then\n"
                      "  mkdir -p " + harness + "/snap-$n && cp -r " + SimDir() + "/. " + harness + "/snap-$n/\n"
                      "fi\n"
                      "MIVO_SIM_STATS=" + harness + "/stats-$n exec " + e2e::BinDir() + "/dravel \"$@\"\n",
                  0755);
    }

    // The harness's files of the flasher runs, the history and the log gone.
    void ForgetRuns() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(Root() + "/harness", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("flasher-", 0) == 0 || name.rfind("stats-", 0) == 0 || name.rfind("cut-", 0) == 0)
                std::filesystem::remove(entry.path(), ignored);
        }
        std::filesystem::remove(HostPath(kHistoryFile), ignored);
        std::filesystem::remove(HostPath(upgrade::kLogFile), ignored);
    }

    // MivoWriteFirmware calls of each flasher run of the last run (1-based).
    std::map<unsigned, unsigned> WritesPerFlasherRun() const {
        std::map<unsigned, unsigned> writes;
        for (size_t n = 1; n <= RecordedRuns().size(); ++n) {
            for (const FaultPoint& p :
                 PointsFromStatistics(e2e::ReadHostFile(Root() + "/harness/stats-" + std::to_string(n)))) {
                if (p.function == "MivoWriteFirmware") writes[static_cast<unsigned>(n)] = p.nth;
            }
        }
        return writes;
    }

    // The words of the bootstrap area's write of each flasher run of a
    // clean run made with snapshots: from the first to the last word of the
    // area that the run changed on its adapter (absent: it changed none).
    std::map<unsigned, unsigned> BootstrapWriteWords(size_t runs, const std::vector<AdapterState>& final) const {
        std::map<unsigned, unsigned> words;
        for (unsigned n = 1; n <= runs; ++n) {
            for (size_t i = 0; i < adapters_.size(); ++i) {
                const std::string name = "/" + adapters_[i].name + "/" + fixture::NVRAM_FILE;
                const Bytes before = fixture::ReadBinaryFile(Root() + "/harness/snap-" + std::to_string(n) + name);
                const Bytes after = n < runs ? fixture::ReadBinaryFile(Root() + "/harness/snap-" +
                                                                       std::to_string(n + 1) + name)
                                             : final[i].nvram;
                unsigned first = BOOTSTRAP_WORDS, last = 0;
                for (unsigned w = 0; w < BOOTSTRAP_WORDS && 4 * w + 4 <= std::min(before.size(), after.size()); ++w) {
                    if (!std::equal(before.begin() + 4 * w, before.begin() + 4 * w + 4, after.begin() + 4 * w))
                        first = std::min(first, w), last = w;
                }
                if (first < BOOTSTRAP_WORDS) words[n] = last - first + 1;
            }
        }
        return words;
    }

    void SetCut(unsigned flasher_run, unsigned write, unsigned torn) {
        e2e::WriteHostFile(Root() + "/harness/cut-" + std::to_string(flasher_run),
                           std::to_string(write) + ":" + std::to_string(torn));
    }

    // The backup that the history's last run names first for `mac`.
    std::string FirstBackup(const std::string& mac) const {
        static const std::regex kRun(R"re("run":"([^"]+)")re");
        static const std::regex kStart(R"re("event":"flash_start","mode":"upgrade","mac":"([0-9A-F]{12})",.*"backup":"([^"]*)")re");
        std::istringstream lines(e2e::ReadHostFile(HostPath(kHistoryFile)));
        std::vector<std::string> history;
        for (std::string line; std::getline(lines, line);) history.push_back(line);
        std::smatch last;
        if (history.empty() || !std::regex_search(history.back(), last, kRun)) return "";
        for (const std::string& line : history) {
            std::smatch run, start;
            if (std::regex_search(line, run, kRun) && run[1] == last[1] && std::regex_search(line, start, kStart) &&
                start[1] == mac)
                return start[2];
        }
        return "";
    }

    // What every cut of an upgrade must leave, and the way back from it: the
    // checks above, "" when all hold. The cut flasher run `cut` named MAC
    // `cut_mac`. `upgraded`: what the clean run left. A cut whose NVRAM
    // does not validate (the report says so) is counted in *damaged.
    std::string CheckCut(const RunResult& r, unsigned cut, const std::string& cut_mac,
                         const std::vector<AdapterState>& before, const std::vector<AdapterState>& upgraded,
                         size_t* damaged) {
        std::ostringstream problems;
        if (r.exit_code != 128 + SIGKILL) problems << "the utility was not cut (exit " << r.exit_code << "); ";
        if (RecordedRuns().size() != cut) problems << RecordedRuns().size() << " flasher runs, not " << cut << "; ";
        // The report reads the NVRAM as the cut left it.
        const RunResult report = Run({"-c"});
        if (!RanCleanly(report) || report.exit_code != 0) problems << "-c: " << report.exit_code << "; ";
        if (report.out.find("checksum!") != std::string::npos) ++*damaged;
        const std::vector<AdapterState> now = States();
        std::string answers;
        for (size_t i = 0; i < adapters_.size(); ++i) {
            const SimAdapter& a = adapters_[i];
            const std::string backup = FirstBackup(a.mac);
            // -p offers every adapter with a backup; its first is the history's.
            if (!backup.empty()) answers += "y\n";
            if (now[i].nvram == before[i].nvram) continue;
            if (backup.empty() || !e2e::HostExists(HostPath(backup)) ||
                fixture::ReadBinaryFile(HostPath(backup)) != before[i].nvram)
                problems << a.name << " changed and no backup the history names holds it as it was; ";
        }
        const RunResult history = RunProgram(e2e::BinDir() + "/telvar-nvram", {"history"});
        if (history.out.find(" interrupted: the flasher run for ") == std::string::npos ||
            history.out.find(" on MAC " + cut_mac + " ") == std::string::npos)
            problems << "the history does not name the interrupted run: " << history.out << "; ";

        // The way back: -p, yes to each adapter's first offer, then the upgrade again.
        const std::string way_back = "To finish it, run telvarnicfwupg -p";
        const RunResult restore = RunWithInput({"-p"}, answers);
        if (!RanCleanly(restore) || restore.exit_code != 0)
            problems << "-p ended with " << restore.exit_code << ": " << restore.out << "; ";
        if (restore.out.find(way_back) == std::string::npos) problems << "-p does not show the way back; ";
        for (size_t i = 0; i < adapters_.size(); ++i) {
            if (Nvram(adapters_[i]) != before[i].nvram) problems << "-p did not bring " << adapters_[i].name << " back; ";
        }
        const RunResult again = Run({"-y"});
        if (again.exit_code != 0) problems << "the upgrade again ended with " << again.exit_code << "; ";
        if (States() != upgraded) problems << "the upgrade again did not end as the clean run; ";
        return problems.str();
    }

    // -p's answers: for each adapter in the library's order, no to its
    // backups in listing order until its pre-run backup, then yes.
    std::string RestoreAnswers(const std::map<std::string, std::string>& pre_run) const {
        std::set<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(HostPath(upgrade::kBackupDir), ignored))
            names.insert(entry.path().filename().string());
        std::string answers;
        for (const SimAdapter& a : adapters_) {
            for (const std::string& name : names) {
                if (name.rfind(a.mac + ".", 0) != 0) continue;
                const bool chosen = upgrade::kBackupDir + name == pre_run.at(a.mac);
                answers += chosen ? "y\n" : "n\n";
                if (chosen) break;
            }
        }
        return answers;
    }
};

TEST_F(PowerCutSweep, EveryNvramWriteOfAWholeUpgradeAndOfARestore) {
    // The clean upgrade: its flasher runs, their writes and the machine
    // before each of them.
    ResetMachine();
    ForgetRuns();
    const std::vector<AdapterState> before = States();
    e2e::WriteHostFile(Root() + "/harness/snapshot", "");
    const RunResult clean = Run({"-y"});
    std::filesystem::remove(Root() + "/harness/snapshot");
    ASSERT_EQ(0, clean.exit_code) << ::testing::PrintToString(clean);
    const std::vector<FlasherRun> runs = RecordedRuns();
    ASSERT_EQ(7u, runs.size());
    const std::map<unsigned, unsigned> writes = WritesPerFlasherRun();
    std::map<std::string, std::string> pre_run;
    for (const SimAdapter& a : adapters_) pre_run[a.mac] = FirstBackup(a.mac);
    const std::vector<AdapterState> upgraded = States();
    const std::map<unsigned, unsigned> bootstrap_words = BootstrapWriteWords(runs.size(), upgraded);
    ASSERT_FALSE(bootstrap_words.empty());
    const std::map<std::string, fixture::Bytes> backups = [&] {
        std::map<std::string, fixture::Bytes> files;
        for (const auto& [mac, path] : pre_run) files[path] = fixture::ReadBinaryFile(HostPath(path));
        return files;
    }();
    const std::string answers = RestoreAnswers(pre_run);

    size_t upgrade_cuts = 0, damaged = 0;
    for (const auto& [run, count] : writes) {
        // The MAC text of the cut run: the word before "upgrade", or after "-nseg".
        const FlasherRun& words = runs[run - 1];
        const std::string mac = words[0] == "-nseg" ? words[1] : words[0];
        for (unsigned write = 1; write <= count; ++write) {
            for (unsigned words_written : TornWords(run, write, count, bootstrap_words)) {
                ResetMachine();
                ForgetRuns();
                SetCut(run, write, words_written);
                const RunResult r = Run({"-y"});
                const std::string problems = CheckCut(r, run, mac, before, upgraded, &damaged);
                EXPECT_EQ("", problems) << "flasher run " << run << " write " << write << ":" << words_written
                                        << "\n" << ::testing::PrintToString(r);
                upgrade_cuts++;
            }
        }
    }
    EXPECT_GT(upgrade_cuts, 0u);
    // The sweep reaches the cuts that leave a bootstrap area that does not validate.
    EXPECT_GT(damaged, 0u);

    // The restore of the pre-run backups, from the upgraded machine.
    auto upgraded_machine = [&] {
        for (size_t i = 0; i < adapters_.size(); ++i)
            e2e::WriteHostFile(SimDir() + "/" + adapters_[i].name + "/" + fixture::NVRAM_FILE,
                               std::string(upgraded[i].nvram.begin(), upgraded[i].nvram.end()));
        ForgetRuns();
    };
    upgraded_machine();
    e2e::WriteHostFile(Root() + "/harness/snapshot", "");
    const RunResult restored = RunWithInput({"-p"}, answers);
    std::filesystem::remove(Root() + "/harness/snapshot");
    ASSERT_EQ(0, restored.exit_code) << ::testing::PrintToString(restored);
    for (size_t i = 0; i < adapters_.size(); ++i) ASSERT_EQ(Nvram(adapters_[i]), before[i].nvram);
    const std::vector<FlasherRun> restore_runs = RecordedRuns();
    ASSERT_EQ(2u, restore_runs.size());
    const std::map<unsigned, unsigned> restore_writes = WritesPerFlasherRun();
    const std::map<unsigned, unsigned> restore_bootstrap_words = BootstrapWriteWords(restore_runs.size(), States());

    size_t restore_cuts = 0;
    for (const auto& [run, count] : restore_writes) {
        for (unsigned write = 1; write <= count; ++write) {
            for (unsigned words_written : TornWords(run, write, count, restore_bootstrap_words)) {
                upgraded_machine();
                SetCut(run, write, words_written);
                const RunResult r = RunWithInput({"-p"}, answers);
                std::string problems;
                if (r.exit_code != 128 + SIGKILL) problems += "the restore was not cut; ";
                const RunResult report = Run({"-c"});
                if (!RanCleanly(report) || report.exit_code != 0) problems += "-c failed; ";
                // Simply run again: every adapter gets its backup back.
                std::filesystem::remove(Root() + "/harness/cut-" + std::to_string(run));
                const RunResult again = RunWithInput({"-p"}, answers);
                if (again.exit_code != 0) problems += "the second restore ended with " + std::to_string(again.exit_code);
                for (size_t i = 0; i < adapters_.size(); ++i) {
                    if (Nvram(adapters_[i]) != before[i].nvram) problems += adapters_[i].name + " not restored; ";
                }
                for (const auto& [path, bytes] : backups) {
                    if (fixture::ReadBinaryFile(HostPath(path)) != bytes) problems += path + " changed; ";
                }
                EXPECT_EQ("", problems) << "restore flasher run " << run << " write " << write << ":"
                                        << words_written << "\n" << ::testing::PrintToString(r) << again.out;
                restore_cuts++;
            }
        }
    }
    EXPECT_GT(restore_cuts, 0u);
    ::testing::Test::RecordProperty("power_cut_points", static_cast<int>(upgrade_cuts + restore_cuts));
    std::printf("power cut: %zu cut points of a whole upgrade (%zu left a bootstrap area that does not validate) "
                "and %zu of a restore, each with the utility and the flasher killed at one NVRAM write\n",
                upgrade_cuts, damaged, restore_cuts);
    std::fflush(stdout);
}

}  // namespace
}  // namespace telvar::test::faults
