// The recording flasher of the end-to-end harness: what the upgrade tests
// read back must be exactly the words the flasher was started with.

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace telvar::test::e2e {
namespace {

using Words = std::vector<std::string>;

class RecordingFlasher : public E2eSandbox {
protected:
    // The flasher exists only inside the sandbox; a shell there starts it.
    RunResult RunFlasher(const Words& words) {
        Words args = {"-c", "exec /usr/sbin/dravel \"$@\"", "sh"};
        args.insert(args.end(), words.begin(), words.end());
        return RunProgram("/bin/sh", args);
    }
};

TEST_F(RecordingFlasher, KeepsEveryWordWhole) {
    UseRecordingFlasher(0);
    const Words awkward = {"a b", "", "x]y", "back\\slash", "two\nlines", "$(touch /tmp/p)", "'q\""};
    EXPECT_EQ(RunFlasher(awkward).exit_code, 0);
    EXPECT_EQ(RunFlasher({"plain"}).exit_code, 0);
    EXPECT_EQ(RunFlasher(Words{}).exit_code, 0);
    EXPECT_EQ(FlasherRuns(), (std::vector<Words>{awkward, {"plain"}, {}}));
    EXPECT_FALSE(Exists("/tmp/p"));
    const std::string log = ReadHostFile(Root() + "/harness/flasher.log");
    EXPECT_NE(log.find("[a b] [] [x\\]y] [back\\\\slash] [two\\nlines]"), std::string::npos) << log;
}

TEST_F(RecordingFlasher, ExitsAsChosenPerWord) {
    UseRecordingFlasher(3);
    SetFlasherOutcome("020000000002", 0);
    SetFlasherOutcome("-ump", kFlasherSignalBase + 9);
    struct Case {
        Words words;
        int exit_code;
    };
    const Case cases[] = {
        {{"020000000001", "upgrade", "-bc"}, 3},
        {{"020000000002", "upgrade", "-bc"}, 0},
        {{"020000000001", "upgrade", "-ump"}, 128 + 9},
        // The first matching setting wins.
        {{"020000000002", "upgrade", "-ump"}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RunFlasher(c.words).exit_code, c.exit_code) << c.words[0];
    EXPECT_EQ(FlasherRuns().size(), std::size(cases));
}

TEST_F(RecordingFlasher, ReplacesTheLinkWithoutWritingThroughIt) {
    // A link like the one to the build's flasher must survive untouched.
    const std::string target = Root() + "/harness/real-flasher";
    WriteHostFile(target, "#!/bin/sh\nexit 0\n", 0755);
    const std::string link = Root() + "/usr/sbin/dravel";
    unlink(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    UseRecordingFlasher(0);
    EXPECT_EQ(ReadHostFile(target), "#!/bin/sh\nexit 0\n");
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace telvar::test::e2e
