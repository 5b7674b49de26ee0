// The operator's yes/no/quit question.
#pragma once

// Answers of PromptYesNoQuit.
constexpr int PROMPT_YES = 0;
constexpr int PROMPT_NO = 1;
constexpr int PROMPT_QUIT = 2;

// Asks `question` with the default `default_text` in brackets and reads one
// reply line from standard input. Nobody is asked in silent mode, where the
// result is `forced_answer` with -F and `silent_answer` without it, nor in
// assume-defaults mode, where it is `silent_answer`. A bare line end gives
// `empty_answer`; end of input gives quit.
int PromptYesNoQuit(const char* question, int silent_answer, int forced_answer, int empty_answer,
                    const char* default_text);
