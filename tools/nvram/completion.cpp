// The bash completion of telvar-nvram, written from its command table: the
// commands, the options each synopsis shows, and per operand name what to
// offer (files, directories, the MACs `telvar-nvram report` lists, or
// nothing for a number). A command or option added to the table appears in
// the completion at the next build.
#include <algorithm>
#include <set>
#include <sstream>

#include "tools/nvram/tool.h"

namespace {

// Splits on any run of whitespace, so empty or blank text gives no words.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    // A space goes only between words, so the result has no leading or trailing space and is empty
    // for no words.
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// An operand name without the brackets of one that may be left out.
std::string Bare(const std::string& operand) {
    // Only a word longer than two characters loses its brackets, so "[FILE]" becomes FILE while
    // "[]" stays as it is.
    if (operand.size() > 2 && operand.front() == '[' && operand.back() == ']')
        return operand.substr(1, operand.size() - 2);
    return operand;
}

// What bash offers for an operand or option argument of this name.
std::string OfferFor(const std::string& name) {
    // These function names must match the shell functions the script defines at its start; any
    // other name, such as a number's, gets no offer.
    if (name == "FILE") return "_telvar_nvram_files";
    if (name == "DIR") return "_telvar_nvram_directories";
    if (name == "MAC") return "_telvar_nvram_macs";
    return "";  // numbers: nothing to offer
}

// The case label of a command: "MAC name" for commands on an adapter.
std::string Label(const ToolCommandRow& row) {
    // "MAC " matches the command the script builds from the second plain word, as in "MAC flash",
    // so labels and that case agree.
    return std::string(row.on_adapter ? "MAC " : "") + row.name;
}

}  // namespace

std::vector<ToolSynopsisOption> ToolSynopsisOptions(const ToolCommandRow& row) {
    std::vector<ToolSynopsisOption> options;
    const std::vector<std::string> words = Words(row.synopsis);
    for (size_t i = 0; i < words.size(); i++) {
        const std::string& word = words[i];
        // rfind from position 0 only tests whether the word starts with "[--"; any other word is
        // passed over.
        if (word.rfind("[--", 0) != 0) continue;
        if (word.back() == ']') {
            // A word closed in itself is a flag with no argument: "[--json]" gives --json and an
            // empty argument.
            options.push_back({word.substr(1, word.size() - 2), ""});
        } else if (i + 1 < words.size() && words[i + 1].back() == ']') {
            // An option split over two words takes the next word as its argument: "[--output
            // FILE]" gives --output with FILE, and the skipped word is not read again as an
            // option. An open "[--x" whose next word lacks "]" is dropped.
            options.push_back({word.substr(1), words[i + 1].substr(0, words[i + 1].size() - 1)});
            i++;
        }
    }
    return options;
}

std::string ToolCompletionScript() {
    std::vector<std::string> commands, adapter_commands, all_options;
    std::set<std::string> argument_options;
    std::string option_cases, argument_cases, operand_cases;
    for (const ToolCommandRow& row : TOOL_COMMANDS) {
        (row.on_adapter ? adapter_commands : commands).push_back(row.name);
        std::vector<std::string> options;
        for (const ToolSynopsisOption& option : ToolSynopsisOptions(row)) {
            options.push_back(option.word);
            // A linear search keeps the first order in which options appear across the table and
            // drops repeats.
            if (std::find(all_options.begin(), all_options.end(), option.word) == all_options.end())
                all_options.push_back(option.word);
            // insert() reports success only the first time, so each option gets one argument case,
            // with the argument name of the first row that shows it. With no offer the case runs
            // ":" and returns, offering nothing after an option that takes a number.
            if (!option.argument.empty() && argument_options.insert(option.word).second) {
                const std::string offer = OfferFor(option.argument);
                argument_cases += "        " + option.word + ") " + (offer.empty() ? ":" : offer) + "; return ;;\n";
            }
        }
        option_cases += "        '" + Label(row) + "') options='" + Joined(options) + "' ;;\n";
        const std::vector<std::string> operands = Words(row.operands);
        for (size_t i = 0; i < operands.size(); i++) {
            // The operand index counts from 0 after the command words. The script compares it with
            // the plain words minus first: "MAC flash" has two plain words and first=2, so its
            // first operand is index 0.
            const std::string offer = OfferFor(Bare(operands[i]));
            if (!offer.empty()) operand_cases += "    '" + Label(row) + " " + std::to_string(i) + "') " + offer + " ;;\n";
        }
    }
    std::string option_words;
    // The set is sorted, so the bash pattern lists these options in sorted order, joined with "|".
    for (const std::string& option : argument_options) option_words += (option_words.empty() ? "" : "|") + option;

    std::string script;
    script +=
        "# bash completion for telvar-nvram                     -*- shell-script -*-\n"
        "# Written at build time from telvar-nvram's command table: edit the\n"
        "# table (tools/nvram/command_line.cpp), not this file.\n"
        "\n"
        "_telvar_nvram_files() { compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); }\n"
        "_telvar_nvram_directories() { compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\")); }\n"
        "# The MACs of the adapters `telvar-nvram report` lists, asked of the\n"
        "# program being completed; nothing when it finds none.\n"
        "_telvar_nvram_macs()\n"
        "{\n"
        "    local macs\n"
        "    macs=$(\"${COMP_WORDS[0]}\" report --json 2>/dev/null |\n"
        "        grep -o '\"mac\": *\"[0-9A-Fa-f]*\"' | grep -o '[0-9A-Fa-f]\\{12\\}')\n"
        "    COMPREPLY+=($(compgen -W \"$macs\" -- \"$cur\"))\n"
        "}\n"
        "\n"
        "_telvar_nvram()\n"
        "{\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    local commands='" + Joined(commands) + "'\n"
        "    local adapter_commands='" + Joined(adapter_commands) + "'\n"
        "    COMPREPLY=()\n"
        "    # The words before the cursor that are neither options nor their arguments.\n"
        "    local -a plain=()\n"
        "    local i\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        case ${COMP_WORDS[i]} in\n";
    // With no option taking an argument, the pattern would be empty, and bash rejects a case item
    // with no pattern. ((i++)) steps over an option's argument so it is not counted as a plain
    // word.
    if (!option_words.empty()) script += "        " + option_words + ") ((i++)) ;;\n";
    script +=
        "        -*) ;;\n"
        "        *) plain+=(\"${COMP_WORDS[i]}\") ;;\n"
        "        esac\n"
        "    done\n"
        "    if ((COMP_CWORD > 1)); then\n"
        "        case $prev in\n" +
        argument_cases +
        "        esac\n"
        "    fi\n"
        "    # The command: a word of its own, or MAC and a command on that adapter.\n"
        "    local command= first=1\n"
        "    if ((${#plain[@]} > 0)); then\n"
        "        if [[ \" $commands \" == *\" ${plain[0]} \"* ]]; then\n"
        "            command=${plain[0]}\n"
        "        elif ((${#plain[@]} > 1)); then\n"
        "            command=\"MAC ${plain[1]}\"\n"
        "            first=2\n"
        "        fi\n"
        "    fi\n"
        "    if [[ $cur == -* ]]; then\n"
        "        local options='" + Joined(all_options) + "'\n"
        "        case $command in\n"
        "        '') options+=' --version' ;;\n" +
        option_cases +
        "        *) options= ;;\n"
        "        esac\n"
        "        COMPREPLY=($(compgen -W \"$options -h --help\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    if ((${#plain[@]} == 0)); then\n"
        "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
        "        _telvar_nvram_macs\n"
        "        return\n"
        "    fi\n"
        "    if [[ -z $command ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$adapter_commands\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    case \"$command $((${#plain[@]} - first))\" in\n" +
        operand_cases +
        "    esac\n"
        "}\n"
        "complete -F _telvar_nvram telvar-nvram\n";
    // The script is assembled fully before it is returned, so the caller writes it out in one
    // piece.
    return script;
}
