#include "upgrade/network_restart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "console/format.h"
#include "console/output.h"
#include "run/descriptor.h"
#include "run/paths.h"
#include "run/state.h"
#include "upgrade/flash_stages.h"
#include "upgrade/run_command.h"

namespace {

// Far more than any list of four commands needs; a bigger file is not one
// of ours.
constexpr size_t CONFIG_SIZE_LIMIT = 64 * 1024;

struct SettingRow {
    const char* name;
    std::vector<std::string> NetworkCommands::*command;
    // The setting that must come with it.
    const char* partner;
};

const std::array<SettingRow, 4> SETTINGS = {{
    {"network-stop", &NetworkCommands::network_stop, "network-start"},
    {"driver-unload", &NetworkCommands::driver_unload, "driver-load"},
    {"driver-load", &NetworkCommands::driver_load, "driver-unload"},
    {"network-start", &NetworkCommands::network_start, "network-stop"},
}};

// The services a systemd machine may run its network with, in the order
// they are looked for; each active one is stopped and started.
const std::array<const char*, 3> NETWORK_SERVICES = {"networking.service", "NetworkManager.service",
                                                     "systemd-networkd.service"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const std::string& text) {
    size_t first = 0;
    size_t end = text.size();
    while (first < end && IsBlank(text[first])) first++;
    while (end > first && IsBlank(text[end - 1])) end--;
    return text.substr(first, end - first);
}

std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsBlank(text[i])) i++;
        const size_t start = i;
        while (i < text.size() && !IsBlank(text[i])) i++;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Characters a shell would give a meaning that this file does not: refused,
// so that a command copied from a shell line does not run differently.
bool ShellOnly(char c) { return std::strchr("\"'\\`$;|&<>(){}*?~", c) != nullptr; }

bool Refuse(NetworkConfigError& error, unsigned line, std::string reason) {
    error.line = line;
    error.reason = std::move(reason);
    return false;
}

// Checks one setting's value; the reason for a refusal otherwise.
std::string CheckCommand(const std::string& value, std::vector<std::string>& words) {
    for (char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return Format("control character 0x%02X in the command", static_cast<unsigned>(byte));
        if (ShellOnly(c))
            return Format("'%c' is not understood: the command runs without a shell, its words split at spaces", c);
    }
    words = SplitWords(value);
    if (words.empty()) return "no command given";
    if (words[0][0] != '/') return Format("the program \"%s\" is not named by an absolute path", words[0].c_str());
    return {};
}

const char* RunWord() { return OptionGiven<RUN_RESTORE>() ? "restore" : "upgrade"; }

// The failure line of a step, on the log and then the console, and the mark.
constexpr char STEP_FAILURE[] = "ERROR: Could not %s after %s\n";

void ReportStepFailure(const char* what) {
    MarkRun<RUN_ERRORS>();
    log_write(STEP_FAILURE, what, RunWord());
    ConsoleOnly(STEP_FAILURE, what, RunWord());
}

struct NetworkStep {
    std::vector<std::string> words;
    const char* what;  // in the failure line
};

// The service commands when the administrator named none: the init script
// where there is one, else, where systemd runs, the active services. Both
// empty when no service is found.
void MachineServiceCommands(std::vector<std::string>& stop, std::vector<std::string>& start) {
    struct stat st;
    if (stat(NETWORK_INIT_SCRIPT, &st) == 0) {
        stop = {NETWORK_INIT_SCRIPT, "stop"};
        start = {NETWORK_INIT_SCRIPT, "start"};
        return;
    }
    if (lstat(SYSTEMD_RUNNING_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::vector<std::string> active;
    for (const char* service : NETWORK_SERVICES) {
        if (RunCommand(PlainCommand({"systemctl", "is-active", "--quiet", service})) == 0) active.push_back(service);
    }
    if (active.empty()) return;
    stop = {"systemctl", "stop"};
    start = {"systemctl", "start"};
    stop.insert(stop.end(), active.begin(), active.end());
    start.insert(start.end(), active.begin(), active.end());
}

}  // namespace

bool ParseNetworkConfig(const std::string& text, NetworkCommands& commands, NetworkConfigError& error) {
    NetworkCommands parsed;
    std::array<unsigned, SETTINGS.size()> given_on = {};
    unsigned line_number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        line_number++;
        const size_t end = std::min(text.find('\n', pos), text.size());
        const std::string line = Trimmed(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) return Refuse(error, line_number, "expected NAME = COMMAND");
        const std::string name = Trimmed(line.substr(0, equals));
        size_t row = 0;
        while (row < SETTINGS.size() && name != SETTINGS[row].name) row++;
        if (row == SETTINGS.size()) {
            std::string shown;
            for (char c : name) {
                const unsigned byte = static_cast<unsigned char>(c);
                shown += (byte >= 0x20 && byte < 0x7f) ? std::string(1, c) : Format("\\x%02X", byte);
            }
            return Refuse(error, line_number, Format("unknown setting \"%s\"", shown.c_str()));
        }
        if (given_on[row] != 0)
            return Refuse(error, line_number,
                          Format("%s is set again (first on line %u)", name.c_str(), given_on[row]));
        const std::string reason = CheckCommand(line.substr(equals + 1), parsed.*SETTINGS[row].command);
        if (!reason.empty()) return Refuse(error, line_number, reason);
        given_on[row] = line_number;
    }
    for (size_t row = 0; row < SETTINGS.size(); row++) {
        if (given_on[row] == 0) continue;
        size_t partner = 0;
        while (std::strcmp(SETTINGS[partner].name, SETTINGS[row].partner) != 0) partner++;
        if (given_on[partner] == 0)
            return Refuse(error, given_on[row],
                          Format("%s is set without %s", SETTINGS[row].name, SETTINGS[row].partner));
    }
    commands = parsed;
    return true;
}

bool LoadNetworkCommands(NetworkCommands& commands) {
    commands = {};
    FileDescriptor fd;
    struct stat st;
    int open_error = 0;
    const bool opened = OpenRegularFile(NETWORK_CONFIG_FILE, LastLink::Follow, &fd, &st, &open_error);
    if (!opened && open_error != NOT_REGULAR_FILE) {
        // Missing or unreadable: the defaults.
        Trace("%s: %s\n", NETWORK_CONFIG_FILE, strerror(open_error));
        return true;
    }
    NetworkConfigError error;
    std::string text;
    if (!opened) {
        error.reason = "not a regular file";
    } else if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // It names programs that run as root.
        error.reason = "may be written by a user other than root";
    } else if (static_cast<unsigned long long>(st.st_size) > CONFIG_SIZE_LIMIT) {
        error.reason = Format("larger than %lu bytes", static_cast<unsigned long>(CONFIG_SIZE_LIMIT));
    } else {
        char chunk[4096];
        for (;;) {
            const ssize_t got = read(fd.Get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                Trace("%s: %s\n", NETWORK_CONFIG_FILE, strerror(errno));
                return true;
            }
            if (got == 0) break;
            text.append(chunk, static_cast<size_t>(got));
            if (text.size() > CONFIG_SIZE_LIMIT) break;
        }
        if (text.size() > CONFIG_SIZE_LIMIT)
            error.reason = Format("larger than %lu bytes", static_cast<unsigned long>(CONFIG_SIZE_LIMIT));
        else if (ParseNetworkConfig(text, commands, error))
            return true;
    }
    if (error.line == 0)
        Output("ERROR: %s: %s; nothing was flashed.\n", NETWORK_CONFIG_FILE, error.reason.c_str());
    else
        Output("ERROR: %s line %u: %s; nothing was flashed.\n", NETWORK_CONFIG_FILE, error.line,
               error.reason.c_str());
    commands = {};
    return false;
}

void RestartNetwork(const NetworkCommands& configured) {
    std::vector<std::string> stop = configured.network_stop;
    std::vector<std::string> start = configured.network_start;
    if (stop.empty()) MachineServiceCommands(stop, start);
    std::vector<std::string> unload = configured.driver_unload;
    std::vector<std::string> load = configured.driver_load;
    if (unload.empty()) {
        unload = {"rmmod", "tvgbe"};
        load = {"modprobe", "tvgbe"};
    }
    if (stop.empty())
        Output("No network service found (none of networking, NetworkManager and systemd-networkd is active): "
               "only the tvgbe driver is reloaded.\n");

    // Each step depends on the one before it in this restart only: an error
    // recorded earlier in the run (a failed flash) must not leave the server
    // off the network once the commands themselves succeed.
    const NetworkStep steps[] = {
        {stop, "stop the network"},
        {unload, "rmmod tvgbe"},
        {load, "modprobe tvgbe"},
        {start, "start the network"},
    };
    for (const NetworkStep& step : steps) {
        if (step.words.empty()) continue;
        if (RunCommand(PlainCommand(step.words)) == 0) continue;
        ReportStepFailure(step.what);
        return;
    }
}
