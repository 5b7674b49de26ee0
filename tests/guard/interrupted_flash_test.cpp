// An interrupted boot code flash recovered: the stand-in flasher dies by
// SIGKILL part-way through its writes, or one of its writes fails (the
// first, one in the middle, the last). The adapter may be left half written
// — the image area partly new, the bootstrap area (written last) still the
// old one — and a restore run finds the backup taken before the writes and
// brings the NVRAM back byte for byte; the report shows the old versions.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::guard {

using namespace e2e;
using namespace upgrade;

namespace {

enum class Interruption { Kill, FailFirst, FailMiddle, FailLast };

struct InterruptCase {
    const char* name;
    Interruption how;
};

const InterruptCase kInterruptCases[] = {
    {"FlasherKilledMidWrite", Interruption::Kill},
    {"FirstWriteFails", Interruption::FailFirst},
    {"MiddleWriteFails", Interruption::FailMiddle},
    {"LastWriteFails", Interruption::FailLast},
};

// Statuses as the utility's error line shows them (hexadecimal).
constexpr char kKilledStatus[] = "89";      // 128 + SIGKILL
constexpr char kWriteFailedStatus[] = "a";  // the flasher's "a write failed part-way"

class InterruptedFlash : public UpgradeSandbox, public ::testing::WithParamInterface<InterruptCase> {
protected:
    void SetUp() override {
        UpgradeSandbox::SetUp();
        if (access((BinDir() + "/dravel").c_str(), X_OK) != 0) GTEST_SKIP() << "the stand-in flasher is not built";
        SetTimeoutSeconds(90);
        adapter_ = MakeAdapter(Kind::Ump);
        AddAdapter(adapter_);
        // A boot code of 32 KiB, so that the flasher writes it in several runs.
        fixture::NvramSpec spec = adapter_.spec;
        spec.bc_minor = 20;
        spec.boot.length = 32 * 1024;
        fixture::Bytes body(spec.boot.length);
        for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 13 + 5);
        spec.boot.body = body;
        const fixture::Bytes image = fixture::BuildNvram(spec);
        WriteFile(std::string(kBootCodeDir) + "new.bin", std::string(image.begin(), image.end()));
    }

    // The flasher's MivoWriteFirmware calls in a whole, undisturbed upgrade;
    // the machine is put back as it was afterwards.
    unsigned CountFlasherWrites() {
        const std::string stats = EnableLibraryStats();
        const RunResult run = Run({"-y"});
        EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(run);
        unsigned writes = 0;
        std::istringstream lines(ReadHostFile(stats));
        for (std::string line; std::getline(lines, line);) {
            unsigned calls = 0;
            if (std::sscanf(line.c_str(), "MivoWriteFirmware calls=%u", &calls) == 1) writes += calls;
        }
        std::filesystem::remove(stats);
        std::filesystem::remove(HostPath(kLogFile));
        for (const auto& entry : std::filesystem::directory_iterator(HostPath(kBackupDir)))
            std::filesystem::remove(entry.path());
        AddAdapter(adapter_);
        return writes;
    }

    // /usr/sbin/dravel runs the real flasher and kills it with SIGKILL as
    // soon as its first write shows in the NVRAM, as a power loss would stop
    // it: no signal handler, no cleanup.
    void UseKillingFlasher() {
        const std::string nvram = SimDir() + "/" + adapter_.name + "/" + fixture::NVRAM_FILE;
        std::string script;
        script += "#!/bin/sh\n";
        script += "nvram='" + nvram + "'\n";
        script += "before=$(cksum < \"$nvram\")\n";
        script += "'" + BinDir() + "/dravel' \"$@\" &\n";
        script += "pid=$!\n";
        script += "i=0\n";
        script += "while [ $i -lt 3000 ]; do\n";
        script += "    if [ \"$(cksum < \"$nvram\")\" != \"$before\" ]; then kill -KILL $pid; break; fi\n";
        script += "    sleep 0.01; i=$((i+1))\n";
        script += "done\n";
        script += "wait $pid\n";
        script += "status=$?\n";
        script += "echo $status > '" + Root() + "/harness/flasher-status'\n";
        script += "exit $status\n";
        const std::string path = HostPath("/usr/sbin/dravel");
        std::filesystem::remove(path);
        WriteHostFile(path, script, 0755);
    }

    SimAdapter adapter_;
};

TEST_P(InterruptedFlash, TheBackupTakenBeforeTheWritesBringsTheAdapterBack) {
    const InterruptCase& c = GetParam();
    const RunResult report_before = Run({"-c"});
    ASSERT_EQ(report_before.exit_code, 0) << ::testing::PrintToString(report_before);
    const fixture::Bytes before = Nvram(adapter_);

    if (c.how == Interruption::Kill) {
        UseKillingFlasher();
        // Each write waits, so the kill lands between two of them.
        SetEnv("MIVO_SIM_WRITE_DELAY_US", "200000");
    } else {
        const unsigned writes = CountFlasherWrites();
        ASSERT_GE(writes, 3u) << "too few writes to tell first, middle and last apart";
        const unsigned n = c.how == Interruption::FailFirst ? 1 : c.how == Interruption::FailLast ? writes : writes / 2 + 1;
        fixture::Conf faulty = adapter_.conf;
        fixture::ConfSet(faulty, "fail.MivoWriteFirmware@" + std::to_string(n), "5");
        fixture::WriteSimAdapter(SimDir(), adapter_.name, faulty, before);
    }

    const RunResult upgrade = Run({"-y"});
    EXPECT_EQ(upgrade.exit_code, 3) << ::testing::PrintToString(upgrade);
    const std::string status = c.how == Interruption::Kill ? kKilledStatus : kWriteFailedStatus;
    EXPECT_NE(ReadFile(kLogFile).find(FailedUpgradeLog(adapter_, status)), std::string::npos) << ReadFile(kLogFile);
    EXPECT_NE(upgrade.out.find(FailedUpgradeConsole(adapter_)), std::string::npos) << upgrade.out;
    if (c.how == Interruption::Kill) {
        EXPECT_EQ(ReadHostFile(Root() + "/harness/flasher-status"), "137\n");
    }

    const fixture::Bytes damaged = Nvram(adapter_);
    // The bootstrap area is written last: still the old one in every case.
    ASSERT_EQ(damaged.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, damaged.begin()));
    // A killed flasher leaves its writes half done; one whose write fails may
    // put back what it wrote. Either way the restore below must work.
    if (c.how == Interruption::Kill) {
        EXPECT_NE(damaged, before) << "the kill came before any write";
    } else if (c.how == Interruption::FailFirst) {
        EXPECT_EQ(damaged, before) << "nothing was written";
    }

    // The fault is gone (a transient one, or the power is back); restore.
    fixture::WriteSimAdapter(SimDir(), adapter_.name, adapter_.conf, damaged);
    SetEnv("MIVO_SIM_WRITE_DELAY_US", "0");
    std::filesystem::remove(HostPath("/usr/sbin/dravel"));
    ASSERT_EQ(symlink((BinDir() + "/dravel").c_str(), HostPath("/usr/sbin/dravel").c_str()), 0);
    const std::string backup = std::string(kBackupDir) + adapter_.mac + ".bc3.18.p12.4.7.bin";
    std::vector<std::string> saved;
    for (const auto& entry : std::filesystem::directory_iterator(HostPath(kBackupDir)))
        saved.push_back(entry.path().filename().string());
    EXPECT_EQ(saved, std::vector<std::string>{adapter_.mac + ".bc3.18.p12.4.7.bin"});
    EXPECT_EQ(fixture::ReadBinaryFile(HostPath(backup)), before);

    const RunResult restore = RunWithInput({"-p"}, "y\n");
    EXPECT_EQ(restore.exit_code, 0) << ::testing::PrintToString(restore);
    EXPECT_NE(restore.out.find(kNoticeRestore), std::string::npos) << restore.out;
    EXPECT_EQ(Nvram(adapter_), before) << "not restored byte for byte";
    const RunResult report_after = Run({"-c"});
    EXPECT_EQ(report_after.exit_code, 0);
    EXPECT_EQ(report_after.out, report_before.out);
}

INSTANTIATE_TEST_SUITE_P(Guard, InterruptedFlash, ::testing::ValuesIn(kInterruptCases),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace telvar::test::guard
