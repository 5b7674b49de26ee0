/*
 * Builds the simulated machine from a directory and the environment: library.conf gives the
 * reported version and library-wide injected failures, and each subdirectory is one adapter with
 * its adapter.conf and an NVRAM file. MIVO_SIM_WRITE_DELAY_US, MIVO_SIM_FAIL and
 * MIVO_SIM_POWER_CUT are also parsed here. Each loader resets its output before filling it and
 * returns false at the first bad entry, usually after a Complain naming the file and line.
 * Function names are resolved through kFunctionNames, and both config files and MIVO_SIM_FAIL
 * refuse a name it lacks. TakeProcessFailures and TakePowerCut hand back a problem text instead of
 * complaining, so the caller decides when to report it.
 */
#include "sim/machine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>

#include "sim/conf_file.h"
#include "sim/exported_api.h"
#include "sim/machine_files.h"

namespace mivosim {

// Indexed by Function: FindFunction casts a position in this table back to Function, so the order
// must match the enum's, and the statistics print these names.
const char* const kFunctionNames[FN_COUNT] = {
    "MivoGetVersion",       "MivoInitializeEx", "MivoUninitialize", "MivoGetNumPhyNicEx",
    "MivoGetAllPhyNicHandles", "MivoGetPhyNic",  "MivoGetZOLTNicInfoEx", "MivoInitDiag",
    "MivoUnInitDiag",       "MivoReadFirmware", "MivoWriteFirmware", "MivoReadNicMem",
    "MivoGetASFTable",      "MivoSimWriteUmpFirmware", "MivoSimReadUmpFirmware",
};

// Linear, exact and case-sensitive match against the exported names; FN_COUNT means no such
// function, which every caller checks for.
Function FindFunction(const std::string& name) {
    for (unsigned f = 0; f < FN_COUNT; ++f) {
        if (name == kFunctionNames[f]) return static_cast<Function>(f);
    }
    return FN_COUNT;
}

namespace {

// Used whenever MIVO_SIM_DIR is unset or set to nothing.
constexpr const char* kDefaultMachineDir = "/var/lib/mivo-sim";
constexpr const char* kWriteDelayVariable = "MIVO_SIM_WRITE_DELAY_US";
constexpr const char* kProcessFailVariable = "MIVO_SIM_FAIL";
constexpr const char* kPowerCutVariable = "MIVO_SIM_POWER_CUT";
constexpr const char* kFailPrefix = "fail.";

// Longest texts that fit the record fields with their terminating zero; the
// ASF version text fills its field and needs no terminator.
constexpr size_t kMaxIfName = sizeof(MIVO_PHY_NIC::if_name) - 1;
constexpr size_t kMaxDescription = sizeof(MIVO_PHY_NIC::description) - 1;
constexpr size_t kMaxAsfVersion = sizeof(MIVO_ASF_TABLE::firmware_ver_desc);
constexpr size_t kMacDigits = sizeof(MIVO_PHY_NIC::mac) - 1;

// Relies on the enum order: every function from MivoGetPhyNic to the end of the table takes an
// adapter handle.
bool IsAdapterFunction(Function f) {
    return f >= FN_GET_PHY_NIC && f < FN_COUNT;
}

// MivoGetVersion's status is not looked at and MivoUninitialize's is ignored,
// so only these library-wide calls are worth failing.
bool IsLibraryFailable(Function f) {
    return f == FN_INITIALIZE || f == FN_GET_NUM_PHY_NIC || f == FN_GET_ALL_HANDLES;
}

// One parsed fail.<Function>[@<N>] line.
struct FailSetting {
    Function function;
    uint32_t nth;  // 0: every call
    uint32_t code;
};

// Parses `fail.<Function>[@<N>] = <code>`; in_adapter says which file it is
// in, since each file accepts only its own functions and only adapter.conf
// counts calls.
bool ParseFail(const std::string& path, const ConfEntry& entry, bool in_adapter,
               FailSetting& out) {
    // Callers only pass keys that IsFailKey accepted, so the prefix is there to cut. For
    // "fail.MivoWriteFirmware@3" the name becomes "MivoWriteFirmware" and nth 3.
    std::string name = entry.key.substr(strlen(kFailPrefix));
    out.nth = 0;
    size_t at = name.find('@');
    if (at != std::string::npos) {
        std::string count = name.substr(at + 1);
        name.resize(at);
        if (!in_adapter) {
            Complain("%s:%u: per-call failures (@N) belong in an adapter.conf", path.c_str(),
                     entry.line);
            return false;
        }
        // Zero already means every call, so @0 is refused rather than read as that.
        if (!ParseU32(count, out.nth) || out.nth == 0) {
            Complain("%s:%u: '%s' is not a call number (1, 2, ...)", path.c_str(), entry.line,
                     Printable(count).c_str());
            return false;
        }
    }
    out.function = FindFunction(name);
    if (out.function == FN_COUNT) {
        Complain("%s:%u: unknown function '%s' in '%s'", path.c_str(), entry.line,
                 Printable(name).c_str(), Printable(entry.key).c_str());
        return false;
    }
    if (in_adapter && !IsAdapterFunction(out.function)) {
        Complain("%s:%u: %s does not act on an adapter; fail it in library.conf", path.c_str(),
                 entry.line, name.c_str());
        return false;
    }
    if (!in_adapter && !IsLibraryFailable(out.function)) {
        Complain("%s:%u: %s cannot be failed from library.conf", path.c_str(), entry.line,
                 name.c_str());
        return false;
    }
    // A zero code would be the success status, which would inject nothing.
    if (!ParseU32(entry.value, out.code) || out.code == 0) {
        Complain("%s:%u: '%s' is not a non-zero status code", path.c_str(), entry.line,
                 Printable(entry.value).c_str());
        return false;
    }
    return true;
}

bool IsFailKey(const std::string& key) {
    return key.compare(0, strlen(kFailPrefix), kFailPrefix) == 0;
}

bool ParseVersion(const std::string& text, LibraryConf& conf) {
    uint32_t* parts[] = {&conf.major, &conf.minor, &conf.build};
    size_t start = 0;
    for (size_t i = 0; i < 3; ++i) {
        size_t dot = text.find('.', start);
        bool last = i == 2;
        if (last != (dot == std::string::npos)) return false;
        size_t end = last ? text.size() : dot;
        if (!ParseU32(text.substr(start, end - start), *parts[i])) return false;
        start = end + 1;
    }
    return true;
}

// Exactly kMacDigits hexadecimal digits with no separators, stored upper-case so that every MAC
// the records report has one spelling.
bool ParseMac(const std::string& text, std::string& mac) {
    if (text.size() != kMacDigits) return false;
    mac = text;
    for (char& c : mac) {
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return true;
}

struct NumberKey {
    const char* name;
    uint32_t AdapterConf::*member;
};

// Number keys write straight into AdapterConf through a member pointer; a key given twice keeps
// the value of its last line.
const NumberKey kNumberKeys[] = {
    {"vendor_id", &AdapterConf::vendor_id},
    {"device_id", &AdapterConf::device_id},
    {"subsys_vendor_id", &AdapterConf::subsys_vendor_id},
    {"subsys_device_id", &AdapterConf::subsys_device_id},
    {"nic_type", &AdapterConf::nic_type},
    {"status", &AdapterConf::status},
    {"driver_loaded", &AdapterConf::driver_loaded},
    {"chip_rev", &AdapterConf::chip_rev},
    {"asic_rev", &AdapterConf::asic_rev},
    {"feature_bits", &AdapterConf::feature_bits},
    {"flash_cfg", &AdapterConf::flash_cfg},
    {"write_protect", &AdapterConf::write_protect},
};

struct TextKey {
    const char* name;
    std::string AdapterConf::*member;
    size_t max_length;
};

// Each limit comes from the record field the text is later copied into, so the copy in the library
// never truncates.
const TextKey kTextKeys[] = {
    {"if_name", &AdapterConf::if_name, kMaxIfName},
    {"description", &AdapterConf::description, kMaxDescription},
    {"asf_version", &AdapterConf::asf_version, kMaxAsfVersion},
};

// Applies one line of adapter.conf; false after a complaint.
bool ApplyAdapterEntry(const std::string& path, const ConfEntry& entry, AdapterConf& conf,
                       bool& have_mac_alt) {
    const char* file = path.c_str();
    // Fail keys are tried first, so a key starting with "fail." never reaches the unknown-key
    // complaint.
    if (IsFailKey(entry.key)) {
        FailSetting fail;
        if (!ParseFail(path, entry, true, fail)) return false;
        if (fail.nth == 0) {
            conf.fail[fail.function] = fail.code;
        } else {
            conf.fail_nth[{fail.function, fail.nth}] = fail.code;
        }
        return true;
    }
    for (const NumberKey& key : kNumberKeys) {
        if (entry.key != key.name) continue;
        if (!ParseU32(entry.value, conf.*key.member)) {
            Complain("%s:%u: %s: '%s' is not a 32-bit number", file, entry.line, key.name,
                     Printable(entry.value).c_str());
            return false;
        }
        return true;
    }
    for (const TextKey& key : kTextKeys) {
        if (entry.key != key.name) continue;
        if (entry.value.size() > key.max_length) {
            Complain("%s:%u: %s is longer than %zu characters", file, entry.line, key.name,
                     key.max_length);
            return false;
        }
        conf.*key.member = entry.value;
        // Any asf_version line, even an empty one, marks the adapter as having ASF, which decides
        // between a version and MIVO_SIM_ERR_NO_ASF when no UMP firmware exists.
        if (key.member == &AdapterConf::asf_version) conf.has_asf = true;
        return true;
    }
    if (entry.key == "mac" || entry.key == "mac_alt") {
        bool alt = entry.key == "mac_alt";
        if (!ParseMac(entry.value, alt ? conf.mac_alt : conf.mac)) {
            Complain("%s:%u: %s: '%s' is not 12 hexadecimal digits", file, entry.line,
                     entry.key.c_str(), Printable(entry.value).c_str());
            return false;
        }
        // Recorded separately because mac_alt may come before or after mac; the default copy from
        // mac happens only after all lines are applied.
        if (alt) have_mac_alt = true;
        return true;
    }
    Complain("%s:%u: unknown key '%s'", file, entry.line, Printable(entry.key).c_str());
    return false;
}

bool LoadAdapter(const std::string& dir, const std::string& name, AdapterConf& conf) {
    std::string adapter_dir = dir + "/" + name;
    std::string path = adapter_dir + "/" + ADAPTER_CONF_FILE;
    std::vector<ConfEntry> entries;
    switch (ReadConfFile(path, entries)) {
    case ConfRead::Failed:
        return false;
    case ConfRead::Missing:
        Complain("%s: missing; every adapter needs one with its mac", path.c_str());
        return false;
    case ConfRead::Ok:
        break;
    }

    // The directory name serves as both the adapter's identity for call counting and the default
    // interface name.
    conf = AdapterConf();
    conf.dir_name = name;
    conf.if_name = name;
    bool have_mac_alt = false;
    for (const ConfEntry& entry : entries) {
        if (!ApplyAdapterEntry(path, entry, conf, have_mac_alt)) return false;
    }
    if (conf.mac.empty()) {
        Complain("%s: required key 'mac' is missing", path.c_str());
        return false;
    }
    if (!have_mac_alt) conf.mac_alt = conf.mac;
    // Checked after the entries because the default name comes from the directory, which no key
    // length check saw.
    if (conf.if_name.size() > kMaxIfName) {
        Complain("%s: the directory name is longer than %zu characters; set if_name",
                 path.c_str(), kMaxIfName);
        return false;
    }

    conf.nvram_path = adapter_dir + "/" + NVRAM_FILE;
    conf.ump_path = adapter_dir + "/" + UMP_FIRMWARE_FILE;
    struct stat info;
    // Only the NVRAM file must exist at load; the UMP firmware path is just recorded.
    if (stat(conf.nvram_path.c_str(), &info) != 0) {
        Complain("%s: cannot use: %s", conf.nvram_path.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        Complain("%s: not a regular file", conf.nvram_path.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string MachineDir() {
    const char* dir = getenv("MIVO_SIM_DIR");
    return dir != nullptr && *dir != '\0' ? dir : kDefaultMachineDir;
}

// A missing library.conf is not an error: the defaults stand. Fail lines here carry no @N, so each
// applies to every call.
bool LoadLibraryConf(const std::string& dir, LibraryConf& conf) {
    conf = LibraryConf();
    std::string path = dir + "/" + LIBRARY_CONF_FILE;
    std::vector<ConfEntry> entries;
    switch (ReadConfFile(path, entries)) {
    case ConfRead::Failed:
        return false;
    case ConfRead::Missing:
        return true;
    case ConfRead::Ok:
        break;
    }
    for (const ConfEntry& entry : entries) {
        if (entry.key == "version") {
            if (!ParseVersion(entry.value, conf)) {
                Complain("%s:%u: version: '%s' is not MAJOR.MINOR.BUILD", path.c_str(),
                         entry.line, Printable(entry.value).c_str());
                return false;
            }
        } else if (IsFailKey(entry.key)) {
            FailSetting fail;
            if (!ParseFail(path, entry, false, fail)) return false;
            conf.fail[fail.function] = fail.code;
        } else {
            Complain("%s:%u: unknown key '%s'", path.c_str(), entry.line,
                     Printable(entry.key).c_str());
            return false;
        }
    }
    return true;
}

// Read again at each initialisation and left in the environment, unlike the two variables below.
bool LoadWriteDelay(uint32_t& delay_us) {
    delay_us = 0;
    const char* text = getenv(kWriteDelayVariable);
    if (text == nullptr || *text == '\0') return true;
    if (!ParseU32(text, delay_us)) {
        Complain("%s: '%s' is not a number of microseconds", kWriteDelayVariable,
                 Printable(text).c_str());
        return false;
    }
    return true;
}

// The variable is removed once copied, so a program this process starts does not inherit it. For
// "MivoWriteFirmware@2=5,MivoReadFirmware@1=7" the map gets (write, 2) giving 5 and (read, 1)
// giving 7.
bool TakeProcessFailures(ProcessFailures& failures, std::string& problem) {
    failures.clear();
    problem.clear();
    const char* value = getenv(kProcessFailVariable);
    if (value == nullptr) return true;
    const std::string text = value;
    unsetenv(kProcessFailVariable);
    // Comma-separated settings, each <Function>@<N>=<code>.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        const size_t at = item.find('@');
        // The search for '=' starts at '@', so the '=' found is the one after the call number.
        const size_t equals = item.find('=', at == std::string::npos ? 0 : at);
        Function function = FindFunction(item.substr(0, at));
        uint32_t nth = 0, code = 0;
        // A trailing comma ends the loop without another item, but two commas in a row give an
        // empty item, which is refused here.
        if (at == std::string::npos || equals == std::string::npos || function == FN_COUNT ||
            !ParseU32(item.substr(at + 1, equals - at - 1), nth) || nth == 0 ||
            !ParseU32(item.substr(equals + 1), code) || code == 0) {
            problem = std::string(kProcessFailVariable) + ": '" + Printable(item) +
                      "' is not <Function>@<N>=<non-zero code>";
            return false;
        }
        // A second setting for the same function and call number is refused even when its code is
        // the same.
        if (!failures.emplace(std::make_pair(function, nth), code).second) {
            problem = std::string(kProcessFailVariable) + ": '" + Printable(item) + "' repeats a call";
            return false;
        }
    }
    return true;
}

// Takes "<N>" or "<N>:<words>": "3:16" cuts the power on the third write after 16 words; with "3"
// alone, words keeps PowerCut's default.
bool TakePowerCut(PowerCut& cut, std::string& problem) {
    cut = PowerCut();
    problem.clear();
    const char* value = getenv(kPowerCutVariable);
    if (value == nullptr) return true;
    const std::string text = value;
    unsetenv(kPowerCutVariable);
    const size_t colon = text.find(':');
    // A write number of zero is refused: calls are counted from 1, so it would never match.
    if (!ParseU32(text.substr(0, colon), cut.write) || cut.write == 0 ||
        (colon != std::string::npos && !ParseU32(text.substr(colon + 1), cut.words))) {
        // Reset so that a malformed setting leaves no partial cut behind.
        cut = PowerCut();
        problem = std::string(kPowerCutVariable) + ": '" + Printable(text) + "' is not <N> or <N>:<words>";
        return false;
    }
    return true;
}

bool LoadAdapters(const std::string& dir, std::vector<AdapterConf>& adapters) {
    adapters.clear();
    // The listing is closed by its deleter on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    if (!listing) {
        // A machine that has no directory yet simply has no adapters.
        if (errno == ENOENT) return true;
        Complain("%s: cannot list the machine directory: %s", dir.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing.get())) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat info;
        // stat, not lstat: a symbolic link to an adapter directory is an adapter.
        if (stat((dir + "/" + name).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        names.push_back(name);
    }
    // std::string orders bytes as unsigned, as strcmp does.
    std::sort(names.begin(), names.end());

    // Loaded in place; one bad adapter clears them all, so initialisation never sees a partial
    // machine.
    adapters.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (!LoadAdapter(dir, names[i], adapters[i])) {
            adapters.clear();
            return false;
        }
    }
    return true;
}

}  // namespace mivosim
