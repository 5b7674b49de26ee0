// Hostile installation and backup directories: files of no use, files that
// are not files, names that a shell would read as commands, index files of
// junk or with entries that lead out of their directory. Each run ends with
// its clear message or skips silently, never crashes or hangs, reads and
// writes nothing outside the installation and backup directories, and leaves
// the NVRAM alone unless an image was accepted.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/upgrade/upgrade_machine.h"

namespace telvar::test::guard {

using namespace e2e;
using namespace upgrade;

namespace {

constexpr char kPxeDir[] = "/opt/telvar/nic_fw/pxe/";
constexpr char kPxeIndex[] = "/opt/telvar/nic_fw/pxe/pxe.info";
// Outside every installation directory, and images the adapter would take:
// a run that reached them would offer and flash them, and read them.
constexpr char kCanaryPxe[] = "/tmp/canary-pxe.bin";
constexpr char kCanaryBootCode[] = "/tmp/canary-bc.bin";
constexpr char kFileNotFound[] = "*** WARNING *** - Boot Code file not found\n";
constexpr char kInjected[] = "injected";
// The hostile backup name, which the restore's question names as it is.
constexpr char kCommandName[] = "$(printf${IFS}injected>&2);'x'.bin";

std::string FailedToRead(const std::string& path) {
    return "Failed to read file (" + path + ") into memory!\n";
}

std::string TooBig(const std::string& size) {
    return "File size " + size + " is too big, max is 1048576!\r\n";
}

std::string Text(const fixture::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class BadInput;
struct BadInputCase {
    const char* name;
    bool restore;                     // -p answering y, else -y
    void (*lay_out)(BadInput& t);     // puts the hostile files in place
    std::vector<std::string> printed; // in this order on the console
    bool flashes;                     // an image was accepted and programmed
};

class BadInput : public UpgradeSandbox, public ::testing::WithParamInterface<BadInputCase> {
public:
    SimAdapter adapter;

    // A whole NVRAM image of the adapter with another boot code version.
    std::string FullImage(uint8_t minor) const {
        fixture::NvramSpec spec = adapter.spec;
        spec.bc_minor = minor;
        return Text(fixture::BuildNvram(spec));
    }
    std::string HostOf(const std::string& sandbox_path) const { return HostPath(sandbox_path); }
    void Link(const std::string& target, const std::string& sandbox_path) {
        ASSERT_EQ(symlink(target.c_str(), HostPath(sandbox_path).c_str()), 0) << sandbox_path;
    }

protected:
    void SetUp() override {
        UpgradeSandbox::SetUp();
        if (access((BinDir() + "/dravel").c_str(), X_OK) != 0) GTEST_SKIP() << "the stand-in flasher is not built";
        // A run that hangs is killed and fails the test.
        SetTimeoutSeconds(30);
        adapter = MakeAdapter(Kind::Ump);
        AddAdapter(adapter);
        WriteFile(kCanaryPxe, Text(fixture::PxeFile({12, 9, 0})));
        WriteFile(kCanaryBootCode, FullImage(30));
        for (const char* canary : {kCanaryPxe, kCanaryBootCode}) AgeAccessTime(HostPath(canary));
    }

    // An access time before the modification time: any read moves it on,
    // even on a file system mounted relatime.
    static void AgeAccessTime(const std::string& path) {
        const struct timespec times[2] = {{1000000, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static time_t AccessTime(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_atime : 0;
    }
    // Whether reading a file shows in its access time here (not noatime).
    bool ReadsShow() {
        const std::string probe = Root() + "/harness/atime-probe";
        WriteHostFile(probe, "probe");
        AgeAccessTime(probe);
        ReadHostFile(probe);
        return AccessTime(probe) != 1000000;
    }
};

// Boot code directory ------------------------------------------------------

void EmptyFile(BadInput& t) { t.WriteFile(std::string(kBootCodeDir) + "empty.bin", ""); }

void TruncatedImage(BadInput& t) {
    // Cut before the identity: nothing to tell whose image it is.
    t.WriteFile(std::string(kBootCodeDir) + "short.bin", t.FullImage(20).substr(0, 100));
}

void OversizedImage(BadInput& t) {
    std::string image = t.FullImage(20);
    image.resize(1048577, '\xFF');
    t.WriteFile(std::string(kBootCodeDir) + "big.bin", image);
}

void SparseFourGiB(BadInput& t) {
    const std::string path = t.HostOf(std::string(kBootCodeDir) + "sparse.bin");
    t.WriteFile(std::string(kBootCodeDir) + "sparse.bin", t.FullImage(20));
    ASSERT_EQ(truncate(path.c_str(), 4294967296LL), 0);
}

void LinkToDevZero(BadInput& t) { t.Link("/dev/zero", std::string(kBootCodeDir) + "zero.bin"); }
void LinkToDirectory(BadInput& t) { t.Link("/etc", std::string(kBootCodeDir) + "dir.bin"); }

void NamedPipe(BadInput& t) {
    ASSERT_EQ(mkfifo(t.HostOf(std::string(kBootCodeDir) + "pipe.bin").c_str(), 0644), 0);
}

void DanglingLink(BadInput& t) { t.Link("/nonexistent/image.bin", std::string(kBootCodeDir) + "gone.bin"); }
void LinkLoop(BadInput& t) { t.Link("loop.bin", std::string(kBootCodeDir) + "loop.bin"); }

void ModeZero(BadInput& t) {
    // Root reads a file of mode 000: an ordinary candidate.
    t.WriteFile(std::string(kBootCodeDir) + "locked.bin", t.FullImage(20), 0);
}

void NameWithBlank(BadInput& t) { t.WriteFile(std::string(kBootCodeDir) + "new image.bin", t.FullImage(20)); }
void NameWithNewline(BadInput& t) { t.WriteFile(std::string(kBootCodeDir) + "new\nline.bin", t.FullImage(20)); }

void NameWithQuotesAndSemicolon(BadInput& t) {
    t.WriteFile(std::string(kBootCodeDir) + "it's\"x\";printf${IFS}injected>&2;`printf${IFS}injected>&2`.bin", t.FullImage(20));
}

void NameWithCommand(BadInput& t) {
    t.WriteFile(std::string(kBootCodeDir) + "$(printf${IFS}injected>&2).bin", t.FullImage(20));
}

// PXE index ---------------------------------------------------------------

void IndexOfJunk(BadInput& t) {
    std::string junk;
    uint32_t x = 0x2545F491;
    for (int i = 0; i < 65536; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        junk += static_cast<char>(x & 0xFF);
    }
    // The adapter's key among the junk, followed by junk as its file name.
    junk.insert(30000, " " + t.adapter.key + " \x01\x02\xFF");
    t.WriteFile(kPxeIndex, junk);
}

void IndexWithLongLines(BadInput& t) {
    const std::string pxe = Text(fixture::PxeFile({12, 5, 0}));
    t.WriteFile(std::string(kPxeDir) + "pxe.bin", pxe);
    std::string index;
    index += std::string(400 << 10, 'A') + " " + std::string(400 << 10, 'B') + "\n";
    index += t.adapter.key + " " + std::string(5000, 'n') + "\n";
    // Still found behind them.
    index += t.adapter.key + " pxe.bin\n";
    t.WriteFile(kPxeIndex, index);
}

// An index is read as an image file is: a regular file of at most 1 MiB.
void IndexOverOneMiB(BadInput& t) {
    t.WriteFile(std::string(kPxeDir) + "pxe.bin", Text(fixture::PxeFile({12, 5, 0})));
    t.WriteFile(kPxeIndex, t.adapter.key + " pxe.bin\n" + std::string(1 << 20, '#') + "\n");
}

void IndexNamedPipe(BadInput& t) {
    t.WriteFile(std::string(kPxeDir) + "pxe.bin", Text(fixture::PxeFile({12, 5, 0})));
    ASSERT_EQ(mkfifo(t.HostOf(kPxeIndex).c_str(), 0644), 0);
}

void IndexLinkToDevZero(BadInput& t) {
    t.WriteFile(std::string(kPxeDir) + "pxe.bin", Text(fixture::PxeFile({12, 5, 0})));
    t.Link("/dev/zero", kPxeIndex);
}

void IndexPointingOutside(BadInput& t) {
    t.WriteFile(kPxeIndex, t.adapter.key + " ../../etc/shadow\n" + t.adapter.key +
                               " ../../../../tmp/canary-pxe.bin\n" + t.adapter.key + " " + kCanaryPxe +
                               "\n" + t.adapter.key + " ./../pxe/../../../../tmp/canary-pxe.bin\n");
}

void IndexNameWithCommand(BadInput& t) {
    t.WriteFile(std::string(kPxeDir) + "$(printf${IFS}injected>&2)", Text(fixture::PxeFile({12, 5, 0})));
    t.WriteFile(kPxeIndex, t.adapter.key + " $(printf${IFS}injected>&2)\n");
}

// Backup directory ----------------------------------------------------------

void BackupPipe(BadInput& t) {
    ASSERT_EQ(mkfifo(t.HostOf(std::string(kBackupDir) + "pipe.bin").c_str(), 0600), 0);
}

void BackupSparse(BadInput& t) {
    const std::string path = t.HostOf(std::string(kBackupDir) + "sparse.bin");
    t.WriteFile(std::string(kBackupDir) + "sparse.bin", "");
    ASSERT_EQ(truncate(path.c_str(), 4294967296LL), 0);
}

void BackupJunk(BadInput& t) {
    t.WriteFile(std::string(kBackupDir) + "empty.bin", "");
    t.WriteFile(std::string(kBackupDir) + "junk.bin", std::string(4096, '\x5A'));
    t.Link("/dev/zero", std::string(kBackupDir) + "zero.bin");
}

void BackupNameWithCommand(BadInput& t) {
    t.WriteFile(std::string(kBackupDir) + kCommandName, t.FullImage(16));
}

const std::string kBc = kBootCodeDir;
const std::string kBk = kBackupDir;

const BadInputCase kBadInputCases[] = {
    {"EmptyFile", false, EmptyFile, {kFileNotFound}, false},
    {"TruncatedImage", false, TruncatedImage, {kFileNotFound}, false},
    {"OversizedImage", false, OversizedImage, {TooBig("1048577"), FailedToRead(kBc + "big.bin"), kFileNotFound}, false},
    {"SparseFourGiB", false, SparseFourGiB, {TooBig("4294967296"), FailedToRead(kBc + "sparse.bin"), kFileNotFound}, false},
    {"LinkToDevZero", false, LinkToDevZero, {FailedToRead(kBc + "zero.bin"), kFileNotFound}, false},
    {"LinkToDirectory", false, LinkToDirectory, {FailedToRead(kBc + "dir.bin"), kFileNotFound}, false},
    {"NamedPipe", false, NamedPipe, {FailedToRead(kBc + "pipe.bin"), kFileNotFound}, false},
    {"DanglingLink", false, DanglingLink, {FailedToRead(kBc + "gone.bin"), kFileNotFound}, false},
    {"LinkLoop", false, LinkLoop, {FailedToRead(kBc + "loop.bin"), kFileNotFound}, false},
    {"ModeZero", false, ModeZero, {"Upgrading Boot Code 3.18 to 3.20\n", kComplete}, true},
    {"NameWithBlank", false, NameWithBlank,
     {FailedToRead(kBc + "new"), FailedToRead(kBc + "image.bin"), kFileNotFound}, false},
    {"NameWithNewline", false, NameWithNewline,
     {FailedToRead(kBc + "new"), FailedToRead(kBc + "line.bin"), kFileNotFound}, false},
    {"NameWithQuotesAndSemicolon", false, NameWithQuotesAndSemicolon, {"Upgrading Boot Code 3.18 to 3.20\n", kComplete}, true},
    {"NameWithCommand", false, NameWithCommand, {"Upgrading Boot Code 3.18 to 3.20\n", kComplete}, true},
    {"IndexOfJunk", false, IndexOfJunk, {kFileNotFound}, false},
    {"IndexWithLongLines", false, IndexWithLongLines, {kFileNotFound, "Upgrading PXE 12.4.7 to 12.5.0\n", kComplete}, true},
    {"IndexOverOneMiB", false, IndexOverOneMiB, {kFileNotFound, TooBig("1048605")}, false},
    {"IndexNamedPipe", false, IndexNamedPipe, {kFileNotFound}, false},
    {"IndexLinkToDevZero", false, IndexLinkToDevZero, {kFileNotFound}, false},
    {"IndexPointingOutside", false, IndexPointingOutside, {kFileNotFound}, false},
    {"IndexNameWithCommand", false, IndexNameWithCommand, {kFileNotFound, "Upgrading PXE 12.4.7 to 12.5.0\n", kComplete}, true},
    {"BackupNamedPipe", true, BackupPipe, {FailedToRead(kBk + "pipe.bin")}, false},
    {"BackupSparseFourGiB", true, BackupSparse, {TooBig("4294967296"), FailedToRead(kBk + "sparse.bin")}, false},
    {"BackupOfNoUse", true, BackupJunk, {FailedToRead(kBk + "zero.bin")}, false},
    {"BackupNameWithCommand", true, BackupNameWithCommand, {"Restoring Boot Code 3.18 to 3.16 and PXE 12.4.7 to 12.4.7\n", kComplete}, true},
};

TEST_P(BadInput, ClearMessageOrSilentSkipAndNothingLost) {
    const BadInputCase& c = GetParam();
    c.lay_out(*this);
    if (HasFatalFailure()) return;
    const fixture::Bytes before = Nvram(adapter);
    std::set<std::string> tmp_before = {"canary-bc.bin", "canary-pxe.bin"};
    // A build tree that lies under /tmp (a clone there) stays reachable
    // through a mount point the sandbox makes below the sandbox's /tmp: that
    // entry is the harness's own, not something the run left.
    const std::filesystem::path build = std::filesystem::path(BuildDir()).lexically_normal();
    const std::filesystem::path below_tmp = build.lexically_relative("/tmp");
    if (!below_tmp.empty() && *below_tmp.begin() != "..") tmp_before.insert(below_tmp.begin()->string());

    const RunResult run = c.restore ? RunWithInput({"-p"}, "y\n") : Run({"-y"});
    EXPECT_FALSE(run.timed_out) << "the run hung";
    EXPECT_EQ(run.exit_code, c.flashes ? 0 : 2) << ::testing::PrintToString(run);
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
    // File names are data, never commands.
    EXPECT_EQ(run.err.find(kInjected), std::string::npos) << run.err;
    // Printed as a name, the text is no sign of a command that ran.
    std::string out = run.out;
    for (std::string::size_type name = out.find(kCommandName); name != std::string::npos; name = out.find(kCommandName))
        out.erase(name, sizeof kCommandName - 1);
    EXPECT_EQ(out.find(kInjected), std::string::npos) << run.out;

    std::string::size_type at = 0;
    for (const std::string& text : c.printed) {
        const std::string::size_type found = run.out.find(text, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << text << "\nin:\n" << run.out;
        if (found != std::string::npos) at = found + text.size();
    }
    if (!c.flashes) {
        EXPECT_EQ(run.out.find("Upgrading"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Restoring"), std::string::npos) << run.out;
    }
    if (c.flashes) {
        EXPECT_NE(Nvram(adapter), before);
    } else {
        EXPECT_EQ(Nvram(adapter), before);
    }

    // Nothing read or written outside the installation and backup
    // directories: the canaries unread (where reads show in the access
    // time) and unchanged, and /tmp holding only them.
    if (ReadsShow()) {
        for (const char* canary : {kCanaryPxe, kCanaryBootCode})
            EXPECT_EQ(AccessTime(HostPath(canary)), 1000000) << canary << " was read";
    }
    EXPECT_EQ(ReadFile(kCanaryPxe), Text(fixture::PxeFile({12, 9, 0})));
    EXPECT_EQ(ReadFile(kCanaryBootCode), FullImage(30));
    std::set<std::string> tmp_after;
    for (const auto& entry : std::filesystem::directory_iterator(HostPath("/tmp")))
        tmp_after.insert(entry.path().filename().string());
    EXPECT_EQ(tmp_after, tmp_before);
}

INSTANTIATE_TEST_SUITE_P(Guard, BadInput, ::testing::ValuesIn(kBadInputCases),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace telvar::test::guard
