/*
 * Implements the end-to-end sandbox: Create makes a fresh root under <build>/e2e-tmp, has
 * tvsandbox --make-tree lay out the tree, and records MIVO_SIM_DIR and the build directory for
 * later runs. Setters such as SetEnv, Keep, CaptureSystemLog and PutOnFullDisk only collect words
 * in env_, keep_ and sandbox_options_, which RunProgram turns into one tvsandbox command line per
 * run. SetOutcome, SetActiveUnits and the recording flasher write into the tree instead, so they
 * need Create to have run first. Sandbox paths become host paths by prefixing root_. E2eSandbox
 * calls Create in SetUp and Finish(HasFailure()) in TearDown, so a failed test leaves its tree
 * behind.
 */
#include "tests/e2e/e2e_harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef TELVAR_E2E_TOOL
#error "TELVAR_E2E_TOOL must name the telvarnicfwupg binary"
#endif
#ifndef TELVAR_E2E_SANDBOX
#error "TELVAR_E2E_SANDBOX must name the tvsandbox binary"
#endif
#ifndef TELVAR_E2E_BIN_DIR
#error "TELVAR_E2E_BIN_DIR must name the build's program directory"
#endif
#ifndef TELVAR_E2E_BUILD_DIR
#error "TELVAR_E2E_BUILD_DIR must name the build tree"
#endif

namespace telvar::test::e2e {

// Each returns a macro that the #error checks above make mandatory at compile time.
std::string ToolPath() { return TELVAR_E2E_TOOL; }
std::string SandboxPath() { return TELVAR_E2E_SANDBOX; }
std::string BinDir() { return TELVAR_E2E_BIN_DIR; }
std::string BuildDir() { return TELVAR_E2E_BUILD_DIR; }

namespace {

// The directories tvsandbox replaces; a sandbox path below one of them lives
// at the same relative place under the root.
const char* const kRedirected[] = {
    "/opt/telvar", "/var/opt/telvar", "/usr/sbin", "/etc/init.d", "/etc/opt/telvar", "/run/telvar", "/run/systemd", "/tmp",
};

// The '/' check keeps a mere prefix from matching: "/tmpx/a" is not below "/tmp", while "/tmp"
// itself and "/tmp/a" are.
bool IsBelowOrAt(const std::string& path, const std::string& dir) {
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
            path[dir.size()] == '/');
}

// Wraps the text in single quotes; an embedded quote closes the quoting, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Creates each prefix in turn. The search starts past index 1 so the leading slash is not a
// separator: for "/a/b" it makes "/a", then the whole path once find returns npos. EEXIST is
// ignored, so existing directories pass.
bool MakeDirs(const std::string& path) {
    for (std::string::size_type pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A path with no slash, or only a leading one such as "/x", gives "/"; "/a/b" gives "/a".
std::string Parent(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Adds owner rwx to every directory, unreadable ones included, keeping its other mode bits, so
// that the second walk can list and delete its entries.
int MakeWritable(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | 0700);
    return 0;
}

// Errors are ignored; returning 0 keeps nftw walking.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// Runs tvsandbox on the host with `args` (its tree-making forms) and waits
// for it. Returns true on exit status 0; otherwise reports a test failure
// with what it wrote on standard error.
bool RunSandboxTool(std::vector<std::string> args) {
    // With the tvsandbox path first, args[1] is the form used (such as "--make-tree"), which the
    // failure message names.
    args.insert(args.begin(), SandboxPath());
    support::Program tool;
    tool.argv = args;
    const RunResult r = support::RunProgramToEnd(tool);
    if (r.exit_code == 0) return true;
    ADD_FAILURE() << args[1] << " failed: " << r.err;
    return false;
}

}  // namespace

bool HostExists(const std::string& path) {
    struct stat st;
    // lstat, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Failures become non-fatal test failures rather than exceptions, and the function returns early
// when the directories cannot be made.
void WriteHostFile(const std::string& path, const std::string& content, unsigned mode) {
    if (!MakeDirs(Parent(path))) {
        ADD_FAILURE() << "cannot make the directories of " << path << ": " << strerror(errno);
        return;
    }
    {
        // The inner block closes the stream before the mode is set.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) ADD_FAILURE() << "cannot write " << path;
    }
    // The mode is set explicitly because a created file gets one shaped by the umask and an
    // existing file keeps its old mode; scripts need 0755 to run.
    if (chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "cannot chmod " << path;
}

void RemoveTree(const std::string& path) {
    // Refuses an empty path and "/", so a sandbox whose root_ was never set cannot walk the whole
    // filesystem.
    if (path.empty() || path == "/") return;
    // Two passes, neither following symbolic links (FTW_PHYS): a pre-order pass first makes
    // directories writable, then a post-order pass (FTW_DEPTH) removes children before their
    // parent.
    nftw(path.c_str(), MakeWritable, 16, FTW_PHYS);
    nftw(path.c_str(), RemoveEntry, 16, FTW_PHYS | FTW_DEPTH);
}

Sandbox::~Sandbox() {
    // finished_ starts true, so a sandbox that was never created removes nothing.
    if (!finished_) Finish(false);
}

bool Sandbox::Create() {
    const std::string base = BuildDir() + "/e2e-tmp";
    if (!MakeDirs(base)) {
        ADD_FAILURE() << "cannot make " << base << ": " << strerror(errno);
        return false;
    }
    // mkdtemp fills in the XXXXXX inside the string's own buffer, which then names the new root.
    std::string pattern = base + "/XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a sandbox root in " << base << ": " << strerror(errno);
        return false;
    }
    root_ = pattern;
    // Arms the cleanup: from here on, a failure below leaves a root that Finish or the destructor
    // removes.
    finished_ = false;
    // tvsandbox lays out the tree and its stand-ins, as for scripts/sandbox-run.
    std::vector<std::string> make_tree = {"--make-tree", root_};
    const std::string flasher = BinDir() + "/dravel";
    // The flasher is handed over only when the build made an executable one; otherwise the tree
    // gets none.
    if (access(flasher.c_str(), X_OK) == 0) {
        make_tree.push_back("--flasher");
        make_tree.push_back(flasher);
    }
    if (!RunSandboxTool(make_tree)) return false;
    env_.push_back("MIVO_SIM_DIR=" + SimDir());
    // The build tree is kept reachable in every run, even when it lies under a replaced directory
    // such as /tmp.
    keep_.push_back(BuildDir());
    return true;
}

void Sandbox::Finish(bool keep) {
    // Finish runs at most once per Create, whether called from TearDown or the destructor.
    if (finished_) return;
    finished_ = true;
    if (keep) {
        std::cerr << "[ e2e ] sandbox kept for inspection: " << root_ << "\n";
        return;
    }
    RemoveTree(root_);
}

void Sandbox::SetOutcome(const std::string& command, const std::string& first_arg,
                         int exit_code) {
    // ("network", "stop", 1) becomes "network.stop=1"; an empty first_arg gives "network=1", the
    // outcome for calls no specific key matches.
    const std::string key = first_arg.empty() ? command : command + "." + first_arg;
    RunSandboxTool({"--outcome", root_, key + "=" + std::to_string(exit_code)});
}

void Sandbox::SetActiveUnits(const std::vector<std::string>& units) {
    // An existing /run/systemd/system makes the machine look systemd-run; the units go to
    // harness/active-units, one per line.
    EXPECT_TRUE(MakeDirs(root_ + "/run/systemd/system"));
    std::string list;
    for (const std::string& unit : units) list += unit + "\n";
    WriteHostFile(HarnessPath("active-units"), list);
}

std::vector<std::string> Sandbox::CommandLog() const {
    std::vector<std::string> lines;
    // A missing command log reads as empty, giving no lines.
    std::istringstream in(ReadHostFile(HarnessPath("commands.log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void Sandbox::UseRecordingFlasher(int exit_code) {
    flasher_default_ = exit_code;
    // Drops earlier per-word outcomes; every setter rewrites the whole script, so it always
    // reflects all settings made so far.
    flasher_outcomes_.clear();
    WriteRecordingFlasher();
}

void Sandbox::SetFlasherOutcome(const std::string& word, int exit_code) {
    flasher_outcomes_.emplace_back(word, exit_code);
    WriteRecordingFlasher();
}

void Sandbox::WriteRecordingFlasher() {
    if (root_.empty()) {
        ADD_FAILURE() << "the recording flasher needs a sandbox root";
        return;
    }
    // /usr/sbin/dravel may be a link to the real flasher of the build tree:
    // remove the link itself so that nothing is written through it.
    const std::string path = root_ + "/usr/sbin/dravel";
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        ADD_FAILURE() << "cannot remove " << path << ": " << strerror(errno);
        return;
    }
    auto action = [](int code) {
        // kFlasherForward is tested first because 2000 is also at least kFlasherSignalBase and
        // would otherwise mean signal 1000. For 1009 the script runs "kill -9 $$", killing its own
        // shell; "exit 99" follows the kill.
        if (code == kFlasherForward) return "exec " + ShellQuote(BinDir() + "/dravel") + " \"$@\"";
        if (code >= kFlasherSignalBase)
            return "kill -" + std::to_string(code - kFlasherSignalBase) + " $$; exit 99";
        return "exit " + std::to_string(code);
    };
    std::string script;
    script += "#!/bin/sh\n";
    script += "# Test stand-in for the flasher: records its argument words, then exits as chosen.\n";
    script += "line=\n";
    script += "for word in \"$@\"; do\n";
    // printf adds a '.' so command substitution cannot strip the word's trailing line ends; sed
    // joins all lines, then escapes backslashes first, so the ones added for ']' and line ends are
    // not doubled: "x]y" becomes "x\]y.".
    script += "    text=$(printf '%s.' \"$word\" | sed -e ':a' -e '$!{N;ba' -e '}' "
              "-e 's/\\\\/\\\\\\\\/g' -e 's/]/\\\\]/g' -e 's/\\n/\\\\n/g')\n";
    // ${text%.} drops the added dot, and ${line:+ } puts a space only between words; an empty word
    // is recorded as "[]".
    script += "    line=\"$line${line:+ }[${text%.}]\"\n";
    script += "done\n";
    script += "printf '%s\\n' \"$line\" >> " + ShellQuote(HarnessPath("flasher.log")) + "\n";
    // The outer loop runs over the arguments in order, so the first argument equal to any setting
    // decides; for one word, the earlier case line wins.
    script += "for word in \"$@\"; do\n";
    script += "    case \"$word\" in\n";
    for (const auto& [word, code] : flasher_outcomes_)
        script += "    " + ShellQuote(word) + ") " + action(code) + " ;;\n";
    script += "    esac\n";
    script += "done\n";
    // Reached only when no argument matched a setting.
    script += action(flasher_default_) + "\n";
    WriteHostFile(path, script, 0755);
}

std::vector<std::vector<std::string>> Sandbox::FlasherRuns() const {
    std::vector<std::vector<std::string>> runs;
    std::istringstream in(ReadHostFile(HarnessPath("flasher.log")));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words;
        std::string word;
        bool inside = false;
        // Characters outside brackets are skipped; inside, a backslash takes the next character
        // literally, except that "\n" becomes a line end, and ']' ends the word. "[x\]y]" yields
        // x]y, and an empty line yields a run with no words.
        for (std::string::size_type i = 0; i < line.size(); i++) {
            const char c = line[i];
            if (!inside) {
                if (c == '[') {
                    inside = true;
                    word.clear();
                }
                continue;
            }
            if (c == '\\' && i + 1 < line.size()) {
                const char next = line[++i];
                word += next == 'n' ? '\n' : next;
            } else if (c == ']') {
                inside = false;
                words.push_back(word);
            } else {
                word += c;
            }
        }
        runs.push_back(words);
    }
    return runs;
}

void Sandbox::SetEnv(const std::string& name, const std::string& value) {
    // Assignments only accumulate: setting a name twice passes both, in order, as --env words.
    env_.push_back(name + "=" + value);
}

std::string Sandbox::EnableLibraryStats() {
    const std::string path = HarnessPath("library-stats");
    SetEnv("MIVO_SIM_STATS", path);
    return path;
}

void Sandbox::Keep(const std::string& host_path) { keep_.push_back(host_path); }

std::string Sandbox::CaptureSystemLog() {
    const std::string file = HarnessPath("syslog");
    // Adds "--syslog FILE" to the options of every later run.
    sandbox_options_.insert(sandbox_options_.end(), {"--syslog", file});
    return file;
}

void Sandbox::PutOnFullDisk(const std::string& sandbox_path) {
    sandbox_options_.insert(sandbox_options_.end(), {"--full", sandbox_path});
}

std::string Sandbox::HostPath(const std::string& sandbox_path) const {
    for (const char* dir : kRedirected) {
        // "/tmp/x" maps to "<root>/tmp/x". A path outside the redirected directories is reported
        // as a failure but still prefixed with root_.
        if (IsBelowOrAt(sandbox_path, dir)) return root_ + sandbox_path;
    }
    ADD_FAILURE() << sandbox_path << " is not redirected into the sandbox";
    return root_ + sandbox_path;
}

bool Sandbox::Exists(const std::string& sandbox_path) const {
    return HostExists(HostPath(sandbox_path));
}

std::string Sandbox::ReadFile(const std::string& sandbox_path) const {
    return ReadHostFile(HostPath(sandbox_path));
}

void Sandbox::WriteFile(const std::string& sandbox_path, const std::string& content,
                        unsigned mode) {
    WriteHostFile(HostPath(sandbox_path), content, mode);
}

RunResult Sandbox::RunTool(const std::vector<std::string>& args) {
    // A null input pointer means the program sees end of file at once.
    return RunProgram(ToolPath(), args, nullptr);
}

RunResult Sandbox::RunToolWithInput(const std::vector<std::string>& args, const std::string& input) {
    return RunProgram(ToolPath(), args, &input);
}

RunResult Sandbox::RunProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::string* input) {
    RunResult result;
    if (root_.empty()) {
        ADD_FAILURE() << "run before the sandbox was created";
        return result;
    }

    // Builds "tvsandbox --root R [--keep P]... [--env N=V]... [options] -- program args...".
    std::vector<std::string> words = {SandboxPath(), "--root", root_};
    for (const std::string& path : keep_) {
        words.push_back("--keep");
        words.push_back(path);
    }
    for (const std::string& assignment : env_) {
        words.push_back("--env");
        words.push_back(assignment);
    }
    words.insert(words.end(), sandbox_options_.begin(), sandbox_options_.end());
    words.push_back("--");
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    support::Program run;
    run.argv = std::move(words);
    run.input = input;
    run.timeout_seconds = timeout_seconds_;
    run.own_process_group = true;  // a time-out ends the sandbox and what runs in it
    // HarnessPath("") ends in '/', which pop_back removes, giving "<root>/harness".
    run.capture_dir = HarnessPath("");
    run.capture_dir.pop_back();
    result = support::RunProgramToEnd(run);

    if (result.timed_out)
        ADD_FAILURE() << program << " did not finish within " << timeout_seconds_
                      << " s and was killed; stderr: " << result.err;
    // Exit code 125 counts as a setup failure only when tvsandbox wrote its own prefix, so a
    // program that itself exits 125 is not flagged.
    if (result.exit_code == 125 && result.err.compare(0, 11, "tvsandbox: ") == 0)
        ADD_FAILURE() << "the sandbox could not be set up: " << result.err;
    // The harness could not start tvsandbox at all; the message gets the tvsandbox path appended.
    if (result.exit_code == support::PROGRAM_NOT_STARTED && result.err.compare(0, 9, "harness: ") == 0)
        ADD_FAILURE() << result.err << SandboxPath();
    return result;
}

// A fatal failure here keeps the test body from running.
void E2eSandbox::SetUp() { ASSERT_TRUE(Create()); }

// HasFailure covers every failure this test has reported so far, so any failure keeps the tree for
// inspection.
void E2eSandbox::TearDown() { Finish(HasFailure()); }

}  // namespace telvar::test::e2e
