#include "console/prompt.h"

#include <cstdio>
#include <string>

#include "console/output.h"
#include "run/state.h"

namespace {

// A reply is read in pieces of at most this many characters; the rest of a
// longer line stays in the input for the next question.
constexpr size_t REPLY_PIECE = 79;

// Reads up to REPLY_PIECE characters, stopping after a line feed. Returns
// false at end of input or on a read error with nothing read.
bool ReadReply(std::string& reply) {
    reply.clear();
    while (reply.size() < REPLY_PIECE) {
        const int c = std::getc(stdin);
        if (c == EOF) break;
        reply.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    if (std::ferror(stdin)) return false;
    return !reply.empty();
}

int AnswerOf(const std::string& reply) {
    static const char* const kYes[] = {"y", "yes", "Y", "Yes", "YES"};
    static const char* const kQuit[] = {"q", "Q", "Quit", "QUIT", "quit"};
    for (const char* word : kYes)
        if (reply == word) return PROMPT_YES;
    for (const char* word : kQuit)
        if (reply == word) return PROMPT_QUIT;
    return PROMPT_NO;
}

}  // namespace

int PromptYesNoQuit(const char* question, int silent_answer, int forced_answer, int empty_answer,
                    const char* default_text) {
    if (OptionGiven<RUN_SILENT>()) return OptionGiven<RUN_FORCE>() ? forced_answer : silent_answer;
    if (OptionGiven<RUN_ASSUME_DEFAULTS>()) return silent_answer;

    // Printed whole, however long the question.
    Output("%s y/n/q (%s):", question, default_text);
    // The line has no line end: make it visible before waiting for the reply.
    std::fflush(stdout);

    std::string reply;
    if (!ReadReply(reply)) {
        Output("Unknown input problem!\nQuit...\n");
        return PROMPT_QUIT;
    }
    log_write("%s", reply.c_str());
    if (reply.size() == 1) return empty_answer;
    if (reply.back() == '\n') reply.pop_back();
    return AnswerOf(reply);
}
