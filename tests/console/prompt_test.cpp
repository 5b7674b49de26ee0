// The yes/no/quit prompt: replies, defaults, modes without questions, and
// what reaches the console and the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/prompt.h"
#include "run/state.h"
#include "tests/support/in_process.h"
#include "tests/support/input_and_log.h"

namespace telvar::test::console {
namespace {

// Run flags are global, so resetting them before and after each test keeps flags set by one test
// from reaching the next.
class PromptTest : public ::testing::Test {
protected:
    void SetUp() override { support::ResetRunState(); }
    void TearDown() override { support::ResetRunState(); }
};

// empty_answer is passed as the fourth argument; the table shows a bare line end answering
// PROMPT_YES with 0 and PROMPT_NO with 1.
struct ReplyCase {
    std::string input;
    int empty_answer;
    std::vector<int> answers;  // one per question asked in turn
};

TEST_F(PromptTest, RepliesGiveYesNoOrQuit) {
    // With 79 'a's before "y\n", the first read takes exactly the 'a's (PROMPT_NO), and the second
    // reads "y\n" (PROMPT_YES). Likewise 100 'y's give 79, then 21 plus the line end, both
    // PROMPT_NO, then "q" quits.
    const std::string piece(79, 'a');
    const ReplyCase cases[] = {
        {"y\n", 1, {PROMPT_YES}},
        {"yes\n", 1, {PROMPT_YES}},
        {"Y\n", 1, {PROMPT_YES}},
        {"Yes\n", 1, {PROMPT_YES}},
        {"YES\n", 1, {PROMPT_YES}},
        {"q\n", 1, {PROMPT_QUIT}},
        {"Q\n", 1, {PROMPT_QUIT}},
        {"quit\n", 1, {PROMPT_QUIT}},
        {"Quit\n", 1, {PROMPT_QUIT}},
        {"QUIT\n", 1, {PROMPT_QUIT}},
        {"n\n", 0, {PROMPT_NO}},
        {"no\n", 0, {PROMPT_NO}},
        {"yEs\n", 0, {PROMPT_NO}},
        {"y \n", 0, {PROMPT_NO}},
        {"qUIT\n", 0, {PROMPT_NO}},
        {"y\r\n", 0, {PROMPT_NO}},
        {std::string("y\0\n", 3), 0, {PROMPT_NO}},
        // A bare line end, and a lone character at the very end of the input.
        {"\n", 0, {PROMPT_YES}},
        {"\n", 1, {PROMPT_NO}},
        {"y", 1, {PROMPT_NO}},
        // End of input: every question answers quit.
        {"", 0, {PROMPT_QUIT, PROMPT_QUIT}},
        {"y\n", 1, {PROMPT_YES, PROMPT_QUIT}},
        // A long reply is read 79 characters at a time.
        {piece + "y\n", 0, {PROMPT_NO, PROMPT_YES}},
        {std::string(100, 'y') + "\nq\n", 0, {PROMPT_NO, PROMPT_NO, PROMPT_QUIT}},
    };
    for (const ReplyCase& c : cases) {
        // Standard input is replaced per case, so leftover input from one case never reaches the
        // next.
        support::SetStandardInput(c.input);
        std::vector<int> answers;
        support::CaptureOutput([&] {
            for (size_t i = 0; i < c.answers.size(); i++)
                answers.push_back(PromptYesNoQuit("Q", 1, 0, c.empty_answer, "d"));
        });
        EXPECT_EQ(answers, c.answers) << "input [" << c.input << "]";
    }
}

// The console gets no reply text because the reply comes from the input, while the log gets each
// prompt followed by the reply read; "maybe" answers PROMPT_NO, and the third question meets end
// of input and quits.
TEST_F(PromptTest, ShowsTheLineAndLogsTheReply) {
    support::UseTemporaryLog();
    support::SetStandardInput("yes\nmaybe\n");
    const std::string out = support::CaptureOutput([] {
        EXPECT_EQ(PromptYesNoQuit("Update Boot Code 3.9 to 3.10 - ", 0, 0, 0, "y"), PROMPT_YES);
        EXPECT_EQ(PromptYesNoQuit("Second -", 1, 0, 1, "n"), PROMPT_NO);
        EXPECT_EQ(PromptYesNoQuit("Third -", 1, 0, 1, "n"), PROMPT_QUIT);
    });
    // Each prompt line is the question, then " y/n/q (", the last argument and "):", so a question
    // ending in a space leaves two spaces before y/n/q.
    const std::string lines =
        "Update Boot Code 3.9 to 3.10 -  y/n/q (y):Second - y/n/q (n):Third - y/n/q (n):"
        "Unknown input problem!\nQuit...\n";
    EXPECT_EQ(out, lines);
    EXPECT_EQ(support::TemporaryLogContent(),
              "Update Boot Code 3.9 to 3.10 -  y/n/q (y):yes\nSecond - y/n/q (n):maybe\nThird - y/n/q (n):"
              "Unknown input problem!\nQuit...\n");
}

TEST_F(PromptTest, LongPromptLineIsPrintedWhole) {
    const std::string question(200, 'x');
    support::SetStandardInput("y\n");
    const std::string out =
        support::CaptureOutput([&] { EXPECT_EQ(PromptYesNoQuit(question.c_str(), 1, 0, 1, "n"), PROMPT_YES); });
    EXPECT_EQ(out, question + " y/n/q (n):");
}

struct ModeCase {
    // The table shows RUN_FORCE switching the answer only together with RUN_SILENT; with
    // RUN_ASSUME_DEFAULTS alone it does not.
    RunFlags flags;
    int expected;  // with silent answer 1 and forced answer 0
};

TEST_F(PromptTest, SilentAndAssumeDefaultsAnswerWithoutAsking) {
    const ModeCase cases[] = {
        {RUN_SILENT, 1},
        {RUN_SILENT | RUN_FORCE, 0},
        {RUN_ASSUME_DEFAULTS, 1},
        {RUN_ASSUME_DEFAULTS | RUN_FORCE, 1},
        {RUN_SILENT | RUN_ASSUME_DEFAULTS | RUN_FORCE, 0},
    };
    for (const ModeCase& c : cases) {
        // Flags are OR-ed in below, so without this reset each case would inherit the flags of the
        // ones before it.
        support::ResetRunState();
        // A fresh log per case lets the check below expect an empty log.
        support::UseTemporaryLog();
        g_runFlags |= c.flags;
        support::SetStandardInput("q\n");
        const std::string out = support::CaptureOutput([&] { EXPECT_EQ(PromptYesNoQuit("Q", 1, 0, 2, "n"), c.expected); });
        EXPECT_EQ(out, "") << c.flags;
        EXPECT_EQ(support::TemporaryLogContent(), "") << c.flags;
        // Nothing was read: the reply is still there for an asked question.
        g_runFlags &= ~(RUN_SILENT | RUN_ASSUME_DEFAULTS);
        support::CaptureOutput([&] { EXPECT_EQ(PromptYesNoQuit("Q", 1, 0, 2, "n"), PROMPT_QUIT); });
    }
}

}  // namespace

}  // namespace telvar::test::console
