// The selection pass through the real binary in the sandbox: questions asked,
// answers taken, and what the recording flasher is then asked to program.

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"
#include "tests/upgrade/upgrade_machine.h"
#include "sim/tool/sim_machine.h"

namespace telvar::test::upgrade {

using namespace e2e;

namespace {

using fixture::ConfSet;
using fixture::RomEntry;
using fixture::RomKind;

// The first thing written to both the console and the log in every run.
const std::string kBanner = "Telvar Gigabit Server Adapter Firmware Upgrade Utility\n";
// Printed last when the user answers q, and by the end-of-input path.
const std::string kCancelled = "\nFirmware upgrade cancelled by User \n";
// The directories under which the binary looks for each component's images; tests write files here
// through WriteFile.
const std::string kBootCodeDir = "/opt/telvar/nic_fw/bootcode/";
const std::string kPxeDir = "/opt/telvar/nic_fw/pxe/";
const std::string kIpmiDir = "/opt/telvar/nic_fw/ipmi/";
const std::string kUmpDir = "/opt/telvar/nic_fw/ump/";
const std::string kClpDir = "/opt/telvar/nic_fw/clp/";
// Restore mode (-p) looks for saved images here.
const std::string kBackupDir = "/var/opt/telvar/nicfw_backup/";
// The log mirrors the console but also records each reply typed after a question.
const std::string kLog = "/var/opt/telvar/nicfwupg.log";
// The MAC that Make() builds with its default last byte, written as twelve upper-case hex digits.
const std::string kMac = "001B2C3D4E01";
const std::string kFound = "\nFound Test Adapter MAC: " + kMac + " \n";
// The key that index (.info) lines must start with for this adapter; IndexKeysInLowerCaseMatch
// shows the match ignores case.
const std::string kKey = "1E7A-16A0-1E7A-0001";

// Turns fixture bytes into a string for WriteFile and for comparing against output.
std::string Text(const fixture::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every question asked, up to its "y/n/q (d):". A question starts a line or
// follows the previous one directly (a reply read from a pipe is not echoed).
std::vector<std::string> Questions(const std::string& out) {
    std::vector<std::string> questions;
    const std::string marker = "y/n/q (";
    size_t previous_end = 0;
    // Searching again from at + 1 keeps the same marker from being found twice.
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
        const size_t line = out.rfind('\n', at);
        const size_t start = std::max(line == std::string::npos ? 0 : line + 1, previous_end);
        // The three extra characters are the default letter, ")" and ":".
        previous_end = at + marker.size() + 3;
        questions.push_back(out.substr(start, previous_end - start));
    }
    return questions;
}

// Each test builds an adapter and the image files on offer, runs the real binary with the given
// flags and standard input, then checks the console, the log and what the recording flasher was
// asked to run.
class Selection : public E2eSandbox {
protected:
    struct Adapter {
        fixture::NvramSpec spec;
        fixture::Conf conf;
    };

    void SetUp() override {
        E2eSandbox::SetUp();
        // Flasher runs are recorded instead of programmed, so tests inspect them through
        // FlasherRuns().
        UseRecordingFlasher(0);
    }

    // Boot code 3.0 and PXE 1.0.0 installed.
    static Adapter Make(uint8_t mac_last = 0x01) {
        // mac_last lets a test build a second adapter that differs only in its MAC.
        Adapter a;
        a.spec.mac = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, mac_last};
        a.spec.bc_major = 3;
        a.spec.bc_minor = 0;
        a.spec.entries = {RomEntry(RomKind::Pxe, {1, 0, 0})};
        a.conf = fixture::IdentityConf(a.spec);
        // This description is what the "Found Test Adapter MAC:" line in kFound shows.
        ConfSet(a.conf, "description", "Test Adapter");
        for (const fixture::ConfEntry& e : fixture::FlashConf(3, 3, fixture::FlashKind::Unbuffered))
            ConfSet(a.conf, e.key, e.value);
        return a;
    }
    // Also IPMI 6.5 and UMP 1.4 installed, on a UMP-capable chip.
    static Adapter MakeUmpCapable() {
        Adapter a = Make();
        // The management entry "ASFIPMI 6.05" appears in questions as IPMI 6.5.
        a.spec.entries.push_back(fixture::ManagementEntry("ASFIPMI 6.05"));
        a.spec.boot.physical_offset = true;
        for (const fixture::ConfEntry& e : fixture::FlashConf(5, 5, fixture::FlashKind::Buffered))
            ConfSet(a.conf, e.key, e.value);
        ConfSet(a.conf, "asf_version", "1.4 UMP");
        return a;
    }
    void Add(const Adapter& a, const std::string& name = "eth0") {
        // Writes the adapter's configuration and built NVRAM under the given interface name in the
        // simulated sandbox.
        fixture::WriteSimAdapter(SimDir(), name, a.conf, fixture::BuildNvram(a.spec));
    }
    // A whole NVRAM image of `a` with boot code 3.`bc_minor` and no images.
    static std::string WholeImage(const Adapter& a, uint8_t bc_minor) {
        // Copies the spec, drops every ROM entry and fixes the size at 64 KiB, so the file reads
        // as a whole image of this adapter with only the boot code changed.
        fixture::NvramSpec spec = a.spec;
        spec.bc_minor = bc_minor;
        spec.entries.clear();
        spec.size = 64 * 1024;
        return Text(fixture::BuildNvram(spec));
    }
    // A backup of the adapter's whole NVRAM, of its size: the restore offers no other.
    static std::string SavedNvram(const Adapter& a, uint8_t bc_minor) {
        // Unlike WholeImage, this keeps the adapter's own NVRAM size.
        fixture::NvramSpec spec = a.spec;
        spec.bc_minor = bc_minor;
        spec.entries.clear();
        return Text(fixture::BuildNvram(spec));
    }
    // Only the build number varies: Pxe(1) is PXE 1.0.1.
    static std::string Pxe(uint8_t build) { return Text(fixture::PxeFile({1, 0, build})); }
    // PXE 1.0.1 as pxe.bin, listed for the adapter in pxe.info.
    void OfferPxe() {
        WriteFile(kPxeDir + "pxe.bin", Pxe(1));
        WriteFile(kPxeDir + "pxe.info", kKey + " pxe.bin\n");
    }

    // Each flasher run without its last word (the backup name, whose form
    // belongs to the flasher stages), words joined by blanks.
    std::vector<std::string> Runs() const {
        std::vector<std::string> runs;
        // words is taken by copy because pop_back changes it. Only upgrade runs of more than four
        // words lose their last word, so {MAC, "upgrade", "-bc", path, backup} becomes "MAC
        // upgrade -bc path".
        for (std::vector<std::string> words : FlasherRuns()) {
            if (words.size() > 4 && words[1] == "upgrade") words.pop_back();
            std::string joined;
            // A blank goes only between words, never in front of the first.
            for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
            runs.push_back(joined);
        }
        return runs;
    }
    // True if any line of the sandbox command log contains the word as a substring.
    bool CommandLogMentions(const std::string& word) const {
        for (const std::string& line : CommandLog())
            if (line.find(word) != std::string::npos) return true;
        return false;
    }
};

// One reply to the boot code question. after_question is compared only when nothing is flashed,
// and logged_reply is what the log must show right after the question.
struct AnswerCase {
    const char* name;
    std::string input;
    bool flashed;
    std::string after_question;  // console after the question when nothing is flashed
    std::string logged_reply;
};

// The default is y. Answers y, yes, YES and empty flash; n declines with exit code 2. Of 100 y's
// only the first 79 are read, and they are not taken as yes. q and end of input cancel.
TEST_F(Selection, InteractiveAnswersToANewerBootCode) {
    const Adapter a = Make();
    Add(a);
    WriteFile(kBootCodeDir + "bc.bin", WholeImage(a, 1));
    const std::string question = "Update Boot Code 3.0 to 3.1 -  y/n/q (y):";
    const AnswerCase cases[] = {
        {"y", "y\n", true, "", "y\n"},
        {"yes", "yes\n", true, "", "yes\n"},
        {"YES", "YES\n", true, "", "YES\n"},
        {"empty takes the default", "\n", true, "", "\n"},
        {"n", "n\n", false, "", "n\n"},
        {"100 characters: the first 79 say no", std::string(100, 'y') + "\n", false, "", std::string(79, 'y')},
        {"q", "q\n", false, kCancelled, "q\n"},
        {"end of input", "", false, "Unknown input problem!\nQuit...\n" + kCancelled, ""},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh log so that its prefix check sees only its own run.
        RemoveTree(HostPath(kLog));
        // Recorded runs pile up across cases in one test, so the count is taken first and compared
        // against.
        const size_t runs_before = FlasherRuns().size();
        const RunResult r = RunWithInput({}, c.input);
        const std::string prefix = kBanner + kFound + question;
        // ASSERT ends the test if the banner and question are missing, since nothing after that
        // would mean anything.
        ASSERT_EQ(r.out.substr(0, prefix.size()), prefix) << ::testing::PrintToString(r);
        const std::vector<std::string> runs = Runs();
        if (c.flashed) {
            EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
            ASSERT_EQ(runs.size(), runs_before + 1);
            EXPECT_EQ(runs.back(), kMac + " upgrade -bc " + kBootCodeDir + "bc.bin");
        } else {
            EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(r);
            EXPECT_EQ(runs.size(), runs_before);
            EXPECT_EQ(r.out, prefix + c.after_question);
        }
        // Only the prefix plus the reply is compared; for the 100-character answer the log holds
        // just the 79 characters that were read.
        EXPECT_EQ(ReadFile(kLog).substr(0, prefix.size() + c.logged_reply.size()), prefix + c.logged_reply);
    }
}

// One mode: command-line flags, standard input, the questions expected on the console and in the
// log, the flasher runs expected, and whether the console stays empty.
struct ModeCase {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> questions;
    std::vector<std::string> runs;
    bool console_quiet;
};

// Installed boot code 3.0 and PXE 1.0.0; offered the same boot code and PXE 1.0.1.
TEST_F(Selection, ModesDecideWhatIsAskedAndTaken) {
    const Adapter a = Make();
    Add(a);
    WriteFile(kBootCodeDir + "same.bin", WholeImage(a, 0));
    OfferPxe();
    const std::string bc_question = "Update Boot Code 3.0 to 3.0 -  y/n/q (n):";
    const std::string pxe_question = "Update PXE 1.0.0 to 1.0.1 -  y/n/q (y):";
    const std::string bc_run = kMac + " upgrade -F -bc " + kBootCodeDir + "same.bin";
    // Offering the same boot code forces every later run of the process.
    const std::string pxe_run = kMac + " upgrade -F -mba " + kPxeDir + "pxe.bin";
    const ModeCase cases[] = {
        {{"-s"}, "", {}, {pxe_run}, true},
        {{"-s", "-F"}, "", {}, {bc_run, pxe_run}, true},
        {{"-y"}, "", {}, {pxe_run}, false},
        {{"-F"}, "\n\n", {bc_question, pxe_question}, {pxe_run}, false},
        {{"-F"}, "y\nn\n", {bc_question, pxe_question}, {bc_run}, false},
        {{}, "yes\nyes\n", {bc_question, pxe_question}, {bc_run, pxe_run}, false},
    };
    for (const ModeCase& c : cases) {
        // The trace names interactive cases by their input and the others by their first flag,
        // adding " -F" when a second flag is present.
        SCOPED_TRACE(c.args.empty() ? "interactive " + c.input : c.args[0] + (c.args.size() > 1 ? " -F" : ""));
        RemoveTree(HostPath(kLog));
        const size_t runs_before = Runs().size();
        const RunResult r = RunWithInput(c.args, c.input);
        EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
        EXPECT_EQ(Questions(r.out), c.questions);
        std::vector<std::string> runs = Runs();
        // Drops the runs recorded by earlier cases, leaving only this case's.
        runs.erase(runs.begin(), runs.begin() + static_cast<long>(runs_before));
        EXPECT_EQ(runs, c.runs);
        const std::string log = ReadFile(kLog);
        // Under -s the console gets nothing at all, though the log below still records the
        // warning.
        if (c.console_quiet) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(r.out.find(kFound), std::string::npos);
        }
        // The warning about the same boot code is shown and logged in every mode.
        EXPECT_NE(log.find(kFound + "*** WARNING *** - Installed Boot Code is the same version as selected Boot "
                                    "Code.\n"),
                  std::string::npos);
        // The log records the same questions as the console in every mode.
        EXPECT_EQ(Questions(log), c.questions);
    }
}

// questions is how many of the five questions are asked before the run is cancelled.
struct QuitCase {
    const char* component;
    std::string input;
    size_t questions;
};

// Boot code, PXE, IPMI, UMP and CLP are all offered. A q at any one ends with exit code 2 and the
// cancel message, and nothing is flashed or run.
TEST_F(Selection, QuitAtAnyComponentCancelsBeforeProgramming) {
    const Adapter a = MakeUmpCapable();
    Add(a);
    WriteFile(kBootCodeDir + "bc.bin", WholeImage(a, 1));
    OfferPxe();
    WriteFile(kIpmiDir + "ipmi.bin", Text(fixture::ManagementFile("ASFIPMI 6.06")));
    WriteFile(kIpmiDir + "ipmi.info", kKey + " ipmi.bin\n");
    WriteFile(kUmpDir + "ump.bin", Text(fixture::UmpFile("1.5 UMP")));
    WriteFile(kUmpDir + "ump.info", kKey + " ump.bin\n");
    WriteFile(kClpDir + "clp.bin", Text(fixture::RomImage(RomKind::Clp, {2, 0, 0})));
    WriteFile(kClpDir + "clp.info", kKey + " clp.bin 2.0.0\n");
    // The CLP question replaces the installed PXE, so it reads "PXE 1.0.0 to CLP 2.0.0".
    const std::vector<std::string> all = {
        "Update Boot Code 3.0 to 3.1 -  y/n/q (y):", "Update PXE 1.0.0 to 1.0.1 -  y/n/q (y):",
        "Update IPMI 6.5 to 6.6 -  y/n/q (y):",      "Update UMP 1.4 to 1.5 -  y/n/q (y):",
        "Update PXE 1.0.0 to CLP 2.0.0 -  y/n/q (y):"};
    const QuitCase cases[] = {
        // A quit at the boot code stops the adapter at once; a later quit
        // still lets the adapter's remaining questions be asked.
        {"boot code", "q\ny\ny\ny\ny\n", 1},
        {"PXE", "y\nq\ny\ny\ny\n", 5},
        {"IPMI", "y\ny\nq\ny\ny\n", 5},
        {"UMP", "y\ny\ny\nq\ny\n", 5},
        {"CLP", "y\ny\ny\ny\nq\n", 5},
    };
    for (const QuitCase& c : cases) {
        SCOPED_TRACE(c.component);
        const RunResult r = RunWithInput({}, c.input);
        EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(r);
        EXPECT_EQ(Questions(r.out), std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(c.questions)));
        ASSERT_GE(r.out.size(), kCancelled.size());
        EXPECT_EQ(r.out.substr(r.out.size() - kCancelled.size()), kCancelled);
        // Runs are recorded across calls, so an empty record here also shows that no earlier quit
        // case flashed anything.
        EXPECT_TRUE(FlasherRuns().empty());
        EXPECT_TRUE(CommandLog().empty());
    }
    // Accepting everything programs all five, in order.
    const RunResult r = RunWithInput({}, "y\ny\ny\ny\ny\n");
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    const std::vector<std::string> runs = Runs();
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0], kMac + " upgrade -F -bc " + kBootCodeDir + "bc.bin");
    EXPECT_EQ(runs[1], kMac + " upgrade -F -mba " + kPxeDir + "pxe.bin");
    // The IPMI run is checked only for holding the image path, leaving its other words unpinned.
    EXPECT_NE(std::find(FlasherRuns()[2].begin(), FlasherRuns()[2].end(), kIpmiDir + "ipmi.bin"),
              FlasherRuns()[2].end());
    EXPECT_EQ(runs[3], kMac + " upgrade -ump " + kUmpDir + "ump.bin");
    EXPECT_EQ(runs[4], kMac + " upgrade -F -mba " + kClpDir + "clp.bin");
}

// The flasher compares a PXE image with the one the boot code image leaves:
// an image newer than the installed PXE but older than that is asked about
// as not newer, saying why, and taken only forced.
TEST_F(Selection, APxeOlderThanTheBootCodeImageBringsIsNotNewer) {
    const Adapter a = Make();
    Add(a);
    fixture::NvramSpec spec = a.spec;
    spec.bc_minor = 1;
    spec.entries = {RomEntry(RomKind::Pxe, {1, 0, 5})};
    spec.size = 64 * 1024;
    WriteFile(kBootCodeDir + "bc.bin", Text(fixture::BuildNvram(spec)));
    OfferPxe();
    const RunResult r = RunWithInput({}, "y\ny\n");
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    // The +10 is the length of "y/n/q (n):", so the compared text ends with the PXE question.
    EXPECT_EQ(r.out.substr(0, r.out.find("y/n/q (n):") + 10),
              kBanner + kFound + "Update Boot Code 3.0 to 3.1 -  y/n/q (y):" +
                  "The selected Boot Code image brings PXE 1.0.5.\n"
                  "*** WARNING *** - Installed PXE is more recent than selected PXE.\n"
                  "Update PXE 1.0.0 to 1.0.1 -  y/n/q (n):");
    EXPECT_EQ(Runs(), (std::vector<std::string>{kMac + " upgrade -F -bc " + kBootCodeDir + "bc.bin",
                                                 kMac + " upgrade -F -mba " + kPxeDir + "pxe.bin"}));
}

// a.bin (3.1) and b.bin (3.2) are asked about one after the other. The other adapter's image and
// the PXE-only file are never asked about.
TEST_F(Selection, TwoBootCodeFilesDeclinedInTurn) {
    const Adapter a = Make();
    Add(a);
    WriteFile(kBootCodeDir + "a.bin", WholeImage(a, 1));
    WriteFile(kBootCodeDir + "b.bin", WholeImage(a, 2));
    // Another adapter's image is never offered, nor a file that is no whole
    // image, though the declined a.bin before it left its identity behind.
    Adapter other = Make(0x02);
    // A different subsystem device ID as well as a different MAC marks this as another adapter's
    // image.
    other.spec.subsys_device_id = 0x0002;
    WriteFile(kBootCodeDir + "c-other.bin", WholeImage(other, 9));
    WriteFile(kBootCodeDir + "a2-pxe.bin", Pxe(9));

    // Declining both flashes nothing and ends with exit code 2.
    RunResult r = RunWithInput({}, "n\nn\n");
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(r);
    EXPECT_EQ(r.out, kBanner + kFound + "Update Boot Code 3.0 to 3.1 -  y/n/q (y):" +
                         "Update Boot Code 3.0 to 3.2 -  y/n/q (y):");
    EXPECT_TRUE(FlasherRuns().empty());

    // Declining a.bin but accepting b.bin flashes only b.bin, without -F.
    r = RunWithInput({}, "n\ny\n");
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    EXPECT_EQ(Runs(), std::vector<std::string>{kMac + " upgrade -bc " + kBootCodeDir + "b.bin"});
    // The listing went through a pipe: nothing was written to /tmp.
    EXPECT_FALSE(Exists("/tmp/nicfw"));
}

// -p with nothing saved prints one notice, logs the same text, exits with 2, and runs nothing.
TEST_F(Selection, RestoreFromAnEmptyBackupDirectoryEndsTheRun) {
    Add(Make());
    const RunResult r = RunWithInput({"-p"}, "y\n");
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(r);
    const std::string expected = kBanner + "\nNo images have been saved for firmware restore \n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(ReadFile(kLog), expected);
    EXPECT_TRUE(FlasherRuns().empty());
    EXPECT_TRUE(CommandLog().empty());
}

// The other adapter's backup is named to come first, yet only this adapter's own backup is asked
// about and handed to the flasher.
TEST_F(Selection, RestoreOffersOnlyTheAdaptersOwnBackups) {
    const Adapter a = Make();
    Add(a);
    Adapter other_mac = Make(0x07);
    WriteFile(kBackupDir + "0-other-mac.bin", SavedNvram(other_mac, 1));
    WriteFile(kBackupDir + "1-mine.bin", SavedNvram(a, 1));
    const RunResult r = RunWithInput({"-p"}, "y\n");
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    // The backup holds no PXE agent: a restore that removes the installed
    // one is never what an empty reply chooses, however new its boot code.
    EXPECT_EQ(Questions(r.out), std::vector<std::string>{"Restore Boot Code 3.0 to 3.1 -  y/n/q (n):"});
    EXPECT_NE(r.out.find("*** WARNING *** - The restore removes PXE 1.0.0, which the backup does not hold.\n"),
              std::string::npos)
        << r.out;
    ASSERT_EQ(FlasherRuns().size(), 1u);
    // The flasher gets the chosen backup's path as its last word.
    EXPECT_EQ(FlasherRuns()[0].back(), kBackupDir + "1-mine.bin");
}

TEST_F(Selection, IndexKeysInLowerCaseMatch) {
    Add(Make());
    std::string lower = kKey;
    // Casting to unsigned char keeps tolower defined for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    WriteFile(kPxeDir + "pxe.bin", Pxe(1));
    WriteFile(kPxeDir + "pxe.info", lower + " pxe.bin\n");
    const RunResult r = RunWithInput({}, "y\n");
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    EXPECT_EQ(Runs(), std::vector<std::string>{kMac + " upgrade -mba " + kPxeDir + "pxe.bin"});
}

// Names full of shell syntax reach the flasher unchanged as single words. No "evil" module name
// shows up in the command log, as would happen if a shell had expanded ${IFS}, $( ) or backticks.
TEST_F(Selection, FileNamesAreDataNeverCommands) {
    const Adapter a = Make();
    Add(a);
    const std::string bc_name = "bc$(modprobe${IFS}evil1)`modprobe${IFS}evil2`;modprobe${IFS}evil3;'\"&|<x>#.bin";
    const std::string pxe_name = "p;modprobe${IFS}evil4;$(modprobe${IFS}evil5).bin";
    WriteFile(kBootCodeDir + bc_name, WholeImage(a, 1));
    WriteFile(kPxeDir + pxe_name, Pxe(1));
    WriteFile(kPxeDir + "pxe.info", kKey + " " + pxe_name + "\n");
    // -y takes every default without reading a reply, so standard input is empty.
    const RunResult r = RunWithInput({"-y"}, "");
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    EXPECT_EQ(Runs(), (std::vector<std::string>{kMac + " upgrade -bc " + kBootCodeDir + bc_name,
                                                 kMac + " upgrade -mba " + kPxeDir + pxe_name}));
    EXPECT_FALSE(CommandLogMentions("evil")) << ::testing::PrintToString(CommandLog());
}

// The listing is split at blanks, so "new image.bin" is tried as "new" and "image.bin". Both reads
// fail, no boot code is found, and the run ends with exit code 2.
TEST_F(Selection, ANameWithBlanksIsTriedInPieces) {
    const Adapter a = Make();
    Add(a);
    WriteFile(kBootCodeDir + "new image.bin", WholeImage(a, 1));
    const RunResult r = RunWithInput({}, "y\n");
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(r);
    EXPECT_EQ(r.out, kBanner + kFound + "Failed to read file (" + kBootCodeDir + "new) into memory!\n" +
                         "Failed to read file (" + kBootCodeDir + "image.bin) into memory!\n" +
                         "*** WARNING *** - Boot Code file not found\n");
    EXPECT_TRUE(FlasherRuns().empty());
}

// A missing boot code directory is reported, and ls complains on standard error, but the PXE
// question still follows. A missing backup directory in restore mode ends the run with exit code
// 2.
TEST_F(Selection, AFailedListingIsReportedAndTheRunGoesOn) {
    Add(Make());
    RemoveTree(HostPath(kBootCodeDir));
    OfferPxe();
    const RunResult r = RunWithInput({}, "y\n");
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    const std::string expected = kBanner + kFound + "ERROR - unable to access " + kBootCodeDir + " \n" +
                                 "Update PXE 1.0.0 to 1.0.1 -  y/n/q (y):";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    EXPECT_NE(r.err, "");  // ls says why
    EXPECT_EQ(Runs(), std::vector<std::string>{kMac + " upgrade -mba " + kPxeDir + "pxe.bin"});

    // Restore mode: the backup directory cannot be listed.
    RemoveTree(HostPath(kBackupDir));
    const RunResult p = RunWithInput({"-p"}, "y\n");
    EXPECT_EQ(p.exit_code, 2) << ::testing::PrintToString(p);
    EXPECT_EQ(p.out, kBanner + "ERROR - unable to access " + kBackupDir + " \n");
}

// Only the well-formed entry naming pxe.bin leads to a question. The junk, the oversized line, the
// paths that leave the directory or are absolute, the unreadable file and the 5000-character name
// are all passed over.
TEST_F(Selection, HostileIndexEntriesAreSkipped) {
    Add(Make());
    // Images outside the PXE directory that an entry tries to reach.
    WriteFile(kBootCodeDir + "outside.bin", Pxe(7));
    WriteFile(kPxeDir + "absolute.bin", Pxe(8));
    WriteFile(kPxeDir + "pxe.bin", Pxe(1));
    std::string index;
    index += std::string("\x01\x02\xff\x00\x7f", 5) + " junk\n";  // two tokens of binary junk
    index += std::string(300000, 'X') + "\n";                      // a 20-character key and a huge name
    index += kKey + " ../bootcode/outside.bin\n";
    // Even an absolute path that points inside the PXE directory is skipped, and its name never
    // appears in the output.
    index += kKey + " /opt/telvar/nic_fw/pxe/absolute.bin\n";
    index += kKey + " sub/../../bootcode/outside.bin\n";
    index += kKey + " missing.bin\n";  // cannot be read: skipped
    index += kKey + " " + std::string(5000, 'n') + "\n";
    index += kKey + " pxe.bin\n";
    WriteFile(kPxeDir + "pxe.info", index);
    const RunResult r = RunWithInput({}, "y\n");
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    EXPECT_EQ(Questions(r.out), std::vector<std::string>{"Update PXE 1.0.0 to 1.0.1 -  y/n/q (y):"});
    EXPECT_NE(r.out.find("Failed to read file (" + kPxeDir + "missing.bin) into memory!\n"), std::string::npos);
    EXPECT_EQ(r.out.find("outside"), std::string::npos);
    EXPECT_EQ(r.out.find("absolute"), std::string::npos);
    EXPECT_EQ(Runs(), std::vector<std::string>{kMac + " upgrade -mba " + kPxeDir + "pxe.bin"});
}

// In the IPMI index the unreadable first entry is skipped and ipmi.bin is taken. The UMP index
// lists only the unreadable file, so no UMP question appears, and the boot code and IPMI choices
// are still flashed.
TEST_F(Selection, AnUnreadableIndexedFileKeepsEarlierSelections) {
    const Adapter a = MakeUmpCapable();
    Add(a);
    WriteFile(kBootCodeDir + "bc.bin", WholeImage(a, 1));
    WriteFile(kIpmiDir + "ipmi.info", kKey + " gone.bin\n" + kKey + " ipmi.bin\n");
    WriteFile(kIpmiDir + "ipmi.bin", Text(fixture::ManagementFile("ASFIPMI 6.06")));
    WriteFile(kUmpDir + "ump.info", kKey + " gone.bin\n");
    const RunResult r = RunWithInput({}, "y\ny\n");
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    EXPECT_EQ(Questions(r.out), (std::vector<std::string>{"Update Boot Code 3.0 to 3.1 -  y/n/q (y):",
                                                           "Update IPMI 6.5 to 6.6 -  y/n/q (y):"}));
    const auto runs = FlasherRuns();
    ASSERT_EQ(runs.size(), 2u);
    // The fourth word of the boot code run is the image path.
    EXPECT_EQ(runs[0][3], kBootCodeDir + "bc.bin");
    EXPECT_NE(std::find(runs[1].begin(), runs[1].end(), kIpmiDir + "ipmi.bin"), runs[1].end());
}

TEST_F(Selection, ClpVersionsNotOfTheFormMajorMinorBuildAreSkipped) {
    Add(Make());
    std::string index;
    for (const char* entry : {"a.bin 2.5", "b.bin 2", "c.bin x.1.2", "d.bin 2.99999999999.1",
                              "e.bin 1.2.3.4.5.6.7.8.9.10.11.12.13.14", "f.bin 2.1234567890123456.1",
                              "g.bin 10.2.3.7", "h.bin v2.05.10"})
        index += kKey + " " + entry + "\n";
    WriteFile(kClpDir + "clp.info", index);
    // Each file is a CLP image of the version its line would give.
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "f.bin"})
        WriteFile(kClpDir + name, Text(fixture::RomImage(RomKind::Clp, {2, 5, 0})));
    WriteFile(kClpDir + "g.bin", Text(fixture::RomImage(RomKind::Clp, {10, 2, 3})));
    WriteFile(kClpDir + "h.bin", Text(fixture::RomImage(RomKind::Clp, {2, 5, 10})));
    const RunResult r = RunWithInput({}, "n\ny\n");
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r);
    // A major version of several digits is read whole; further fields are ignored.
    EXPECT_EQ(Questions(r.out), (std::vector<std::string>{"Update PXE 1.0.0 to CLP 10.2.3 -  y/n/q (y):",
                                                           "Update PXE 1.0.0 to CLP 2.5.10 -  y/n/q (y):"}));
    EXPECT_EQ(Runs(), std::vector<std::string>{kMac + " upgrade -F -mba " + kClpDir + "h.bin"});
}

TEST_F(Selection, JumperWarningReachesTheConsoleOnly) {
    Adapter a = Make();
    a.spec.vendor_id = 0x1A2B;
    a.spec.device_id = 0x1660;
    a.spec.subsys_vendor_id = 0x1A2B;
    a.spec.subsys_device_id = 0x7051;
    // The identity entries are written again with the changed IDs, over those Make() set.
    for (const fixture::ConfEntry& e : fixture::IdentityConf(a.spec)) ConfSet(a.conf, e.key, e.value);
    Add(a);
    const std::string warning =
        "*** WARNING *** This adapter is equipped with a write protect jumper (J1).\n"
        "Insure the jumper has been moved to the write enable position.\n";

    // Upgrade: warned after the listing, even with no file for the adapter.
    RunResult r = RunWithInput({}, "");
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(r);
    EXPECT_EQ(r.out, kBanner + kFound + warning + "*** WARNING *** - Boot Code file not found\n");
    // The log gets the same lines minus the jumper warning.
    EXPECT_EQ(ReadFile(kLog), kBanner + kFound + "*** WARNING *** - Boot Code file not found\n");

    // Restore: warned only with the adapter's first matching backup.
    RemoveTree(HostPath(kLog));
    WriteFile(kBackupDir + "a.bin", SavedNvram(a, 1));
    // This file is not a saved NVRAM image, so it is never offered for restore.
    WriteFile(kBackupDir + "a2-pxe.bin", Pxe(9));
    WriteFile(kBackupDir + "b.bin", SavedNvram(a, 2));
    // Both backups are dated, and each is announced by its BackupLine and the removal warning
    // before its question.
    for (const char* name : {"a.bin", "b.bin"}) upgrade::DateBackup(HostPath(kBackupDir + name));
    const std::string removes = "*** WARNING *** - The restore removes PXE 1.0.0, which the backup does not hold.\n";
    const std::string first = upgrade::BackupLine(kBackupDir + "a.bin") + removes;
    const std::string second = upgrade::BackupLine(kBackupDir + "b.bin") + removes;
    r = RunWithInput({"-p"}, "n\nn\n");
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(r);
    EXPECT_EQ(r.out, kBanner + kFound + warning + first + "Restore Boot Code 3.0 to 3.1 -  y/n/q (n):" + second +
                         "Restore Boot Code 3.0 to 3.2 -  y/n/q (n):");
    // The log holds the reply "n\n" after each restore question and no jumper warning.
    EXPECT_EQ(ReadFile(kLog), kBanner + kFound + first + "Restore Boot Code 3.0 to 3.1 -  y/n/q (n):n\n" + second +
                                  "Restore Boot Code 3.0 to 3.2 -  y/n/q (n):n\n");
}

}  // namespace
}  // namespace telvar::test::upgrade
