// The simulated management library's entry points: the API of
// mivo/mivo.h over a machine described by files (loaded by machine.h,
// read and written through machine_storage.h), plus the statistics, the test
// controls of sim_control.h and the UMP programming calls of ump_firmware.h.
// Every entry point takes one lock, so calls from several threads are
// serialised.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <time.h>

#include <fcntl.h>
#include <unistd.h>

#include "mivo/mivo_key.h"
#include "run/descriptor.h"
#include "sim/conf_file.h"
#include "sim/exported_api.h"
#include "sim/machine.h"
#include "sim/machine_storage.h"
#include "sim/sim_errors.h"
#include "images/nvram_layout.h"

namespace mivosim {
namespace {

// Handles are offset from the index so that a caller that confuses the two
// is caught rather than lucky.
constexpr uint32_t kFirstHandle = 0x1000;

// NIC memory: a 64 KiB register window, of which only the flash
// configuration register holds anything.
constexpr uint32_t kNicMemWindow = 0x10000;
constexpr uint32_t kFlashConfigRegister = 0x7014;

constexpr const char* kStatsVariable = "MIVO_SIM_STATS";

struct Adapter {
    AdapterConf conf;
    bool diag = false;
};

struct State {
    std::mutex mutex;
    bool initialised = false;
    LibraryConf library;
    std::vector<Adapter> adapters;
    std::array<uint32_t, FN_COUNT> calls{};
    std::array<uint64_t, FN_COUNT> words{};
    // Per adapter directory and function; kept across re-initialisation so
    // that fail.<Function>@<N> counts the calls of the whole process.
    std::map<std::string, std::array<uint32_t, FN_COUNT>> adapter_calls;
    // MIVO_SIM_FAIL, taken from the environment when the library is loaded;
    // counted by `calls`, the process-wide numbers the statistics show.
    ProcessFailures process_failures;
    std::string process_failures_problem;
    // MIVO_SIM_POWER_CUT, taken from the environment with MIVO_SIM_FAIL.
    PowerCut power_cut;
    std::string power_cut_problem;
};

// Never destroyed: the statistics are written by an exit handler, which must
// not find the state already torn down by static destructors.
State& state() {
    static State* instance = new State();
    return *instance;
}

void ForgetMachine(State& s) {
    s.initialised = false;
    s.library = LibraryConf();
    s.adapters.clear();
}

// Counts the call; the code MIVO_SIM_FAIL injects into it, or 0.
uint32_t CountCall(State& s, Function f) {
    uint32_t number = ++s.calls[f];
    if (s.process_failures.empty()) return 0;
    auto injected = s.process_failures.find({f, number});
    return injected == s.process_failures.end() ? 0 : injected->second;
}

// Counts the call and returns the status it gets before any work: injected
// through the environment, not initialised, or a library-wide injected failure.
uint32_t EnterLibraryCall(State& s, Function f) {
    if (uint32_t injected = CountCall(s, f)) return injected;
    if (!s.initialised) return MIVO_SIM_ERR_NOT_INITIALISED;
    return s.library.fail[f];
}

// The same for a call on one adapter: also resolves the handle and applies
// the adapter's injected failures, the numbered one first.
uint32_t EnterAdapterCall(State& s, Function f, uint32_t handle, Adapter*& adapter) {
    uint32_t injected = CountCall(s, f);
    if (!s.initialised) return injected != 0 ? injected : MIVO_SIM_ERR_NOT_INITIALISED;
    if (handle < kFirstHandle || handle - kFirstHandle >= s.adapters.size()) {
        return injected != 0 ? injected : MIVO_SIM_ERR_BAD_HANDLE;
    }
    adapter = &s.adapters[handle - kFirstHandle];
    // The adapter's own count goes on whatever the environment injects.
    uint32_t number = ++s.adapter_calls[adapter->conf.dir_name][f];
    if (injected != 0) return injected;
    auto nth = adapter->conf.fail_nth.find({f, number});
    if (nth != adapter->conf.fail_nth.end()) return nth->second;
    return adapter->conf.fail[f];
}

// EnterAdapterCall for the UMP calls, which like the NVRAM calls need the
// adapter in diagnostic mode.
uint32_t EnterUmpCall(State& s, Function f, uint32_t handle, Adapter*& adapter) {
    uint32_t status = EnterAdapterCall(s, f, handle, adapter);
    if (status == 0 && !adapter->diag) status = MIVO_SIM_ERR_NOT_IN_DIAG;
    return status;
}

// Checks shared by the NVRAM and NIC-memory calls.
uint32_t CheckAccess(const Adapter& adapter, const void* buffer, const char* key) {
    if (!adapter.diag) return MIVO_SIM_ERR_NOT_IN_DIAG;
    if (key == nullptr || strcmp(key, MIVO_ACCESS_KEY) != 0) return MIVO_SIM_ERR_BAD_KEY;
    if (buffer == nullptr) return MIVO_SIM_ERR_BAD_ARGUMENT;
    return 0;
}

// Waits the configured pause before an NVRAM write, all of it even when a
// signal interrupts the wait.
void DelayWrite(uint32_t delay_us) {
    if (delay_us == 0) return;
    timespec left{static_cast<time_t>(delay_us / 1000000),
                  static_cast<long>(delay_us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Copies a text into a record field; the loader has already refused texts
// that do not fit, the bound here only keeps the copy inside the field.
template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    memcpy(field, text.data(), std::min(N, text.size()));
}

void WriteStatistics() {
    const char* path = getenv(kStatsVariable);
    if (path == nullptr || *path == '\0') return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string text;
    for (unsigned f = 0; f < FN_COUNT; ++f) {
        if (s.calls[f] == 0) continue;
        char line[128];
        snprintf(line, sizeof line, "%s calls=%" PRIu32 " words=%" PRIu64 "\n",
                 kFunctionNames[f], s.calls[f], s.words[f]);
        text += line;
    }
    if (text.empty()) return;
    // One append of the whole block, so that processes sharing the file do
    // not interleave their lines.
    FileDescriptor fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ssize_t written = fd.Get() >= 0 ? write(fd.Get(), text.data(), text.size()) : -1;
    if (written != static_cast<ssize_t>(text.size())) {
        Complain("%s: cannot append the call statistics: %s", path, strerror(errno));
    }
}

// An exit handler rather than a static destructor, so that it runs on
// exit() as well as on return from main, and while the state still exists.
__attribute__((constructor)) void RegisterStatistics() {
    atexit(WriteStatistics);
}

// When the library is loaded, before the program can start another: the
// setting stays with this process.
__attribute__((constructor)) void TakeEnvironmentFailures() {
    State& s = state();
    TakeProcessFailures(s.process_failures, s.process_failures_problem);
    TakePowerCut(s.power_cut, s.power_cut_problem);
}

}  // namespace
}  // namespace mivosim

using namespace mivosim;

uint32_t MivoGetVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An injected failure leaves the version unwritten.
    if (uint32_t injected = CountCall(s, FN_GET_VERSION)) return injected;
    if (major == nullptr || minor == nullptr || build == nullptr) {
        return MIVO_SIM_ERR_BAD_ARGUMENT;
    }
    // Called before initialisation, so it reads library.conf itself. A
    // malformed file reports version 0.0.0, which no caller accepts.
    LibraryConf conf;
    bool loaded = LoadLibraryConf(MachineDir(), conf);
    *major = loaded ? conf.major : 0;
    *minor = loaded ? conf.minor : 0;
    *build = loaded ? conf.build : 0;
    return loaded ? 0 : MIVO_SIM_ERR_CONFIG;
}

uint32_t MivoInitializeEx(void* reserved) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (uint32_t injected = CountCall(s, FN_INITIALIZE)) return injected;
    if (reserved != nullptr) return MIVO_SIM_ERR_BAD_ARGUMENT;
    // A repeated call loads the machine afresh and leaves diagnostic modes.
    ForgetMachine(s);
    for (const std::string* problem : {&s.process_failures_problem, &s.power_cut_problem}) {
        if (!problem->empty()) {
            Complain("%s", problem->c_str());
            return MIVO_SIM_ERR_CONFIG;
        }
    }
    std::string dir = MachineDir();
    LibraryConf library;
    if (!LoadLibraryConf(dir, library)) return MIVO_SIM_ERR_CONFIG;
    if (library.fail[FN_INITIALIZE] != 0) return library.fail[FN_INITIALIZE];
    std::vector<AdapterConf> confs;
    if (!LoadAdapters(dir, confs)) return MIVO_SIM_ERR_CONFIG;
    if (!LoadWriteDelay(library.write_delay_us)) return MIVO_SIM_ERR_CONFIG;
    s.library = library;
    for (AdapterConf& conf : confs) s.adapters.push_back(Adapter{std::move(conf), false});
    s.initialised = true;
    return 0;
}

uint32_t MivoUninitialize(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t status = EnterLibraryCall(s, FN_UNINITIALIZE);
    if (status != 0) return status;
    ForgetMachine(s);
    return 0;
}

uint32_t MivoGetNumPhyNicEx(uint32_t* count) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t status = EnterLibraryCall(s, FN_GET_NUM_PHY_NIC);
    if (status != 0) return status;
    if (count == nullptr) return MIVO_SIM_ERR_BAD_ARGUMENT;
    *count = static_cast<uint32_t>(s.adapters.size());
    return 0;
}

uint32_t MivoGetAllPhyNicHandles(uint32_t* handles, uint32_t count) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t status = EnterLibraryCall(s, FN_GET_ALL_HANDLES);
    if (status != 0) return status;
    // A larger array is fine (its tail is left alone); a smaller one, or
    // none when there is something to put in it, is refused.
    if (count < s.adapters.size() || (handles == nullptr && !s.adapters.empty())) {
        return MIVO_SIM_ERR_BAD_ARGUMENT;
    }
    for (size_t i = 0; i < s.adapters.size(); ++i) {
        handles[i] = kFirstHandle + static_cast<uint32_t>(i);
    }
    return 0;
}

uint32_t MivoGetPhyNic(uint32_t handle, MIVO_PHY_NIC* nic) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Adapter* adapter = nullptr;
    uint32_t status = EnterAdapterCall(s, FN_GET_PHY_NIC, handle, adapter);
    if (status != 0) return status;
    if (nic == nullptr) return MIVO_SIM_ERR_BAD_ARGUMENT;
    if (nic->version != MIVO_RECORD_VERSION) return MIVO_SIM_ERR_BAD_VERSION;
    const AdapterConf& conf = adapter->conf;
    MIVO_PHY_NIC record{};
    record.version = MIVO_RECORD_VERSION;
    record.status = conf.status;
    record.nic_type = conf.nic_type;
    record.handle = handle;
    CopyText(record.if_name, conf.if_name);
    CopyText(record.description, conf.description);
    record.driver_loaded = conf.driver_loaded;
    CopyText(record.mac_alt, conf.mac_alt);
    CopyText(record.mac, conf.mac);
    record.vendor_id = conf.vendor_id;
    record.device_id = conf.device_id;
    record.subsys_vendor_id = conf.subsys_vendor_id;
    record.subsys_device_id = conf.subsys_device_id;
    record.chip_rev = conf.chip_rev;
    record.asic_rev = conf.asic_rev;
    *nic = record;
    return 0;
}

uint32_t MivoGetZOLTNicInfoEx(uint32_t handle, MIVO_NIC_INFO* info) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Adapter* adapter = nullptr;
    uint32_t status = EnterAdapterCall(s, FN_GET_NIC_INFO, handle, adapter);
    if (status != 0) return status;
    if (info == nullptr) return MIVO_SIM_ERR_BAD_ARGUMENT;
    if (info->version != MIVO_RECORD_VERSION) return MIVO_SIM_ERR_BAD_VERSION;
    MIVO_NIC_INFO record{};
    record.version = MIVO_RECORD_VERSION;
    record.feature_bits = adapter->conf.feature_bits;
    *info = record;
    return 0;
}

uint32_t MivoInitDiag(uint32_t handle) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Adapter* adapter = nullptr;
    uint32_t status = EnterAdapterCall(s, FN_INIT_DIAG, handle, adapter);
    if (status != 0) return status;
    adapter->diag = true;
    return 0;
}

uint32_t MivoUnInitDiag(uint32_t handle) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Adapter* adapter = nullptr;
    uint32_t status = EnterAdapterCall(s, FN_UNINIT_DIAG, handle, adapter);
    if (status != 0) return status;
    if (!adapter->diag) return MIVO_SIM_ERR_NOT_IN_DIAG;
    adapter->diag = false;
    return 0;
}

uint32_t MivoReadFirmware(uint32_t handle, uint32_t offset, void* buffer, uint32_t words,
                          const char* key) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Adapter* adapter = nullptr;
    uint32_t status = EnterAdapterCall(s, FN_READ_FIRMWARE, handle, adapter);
    if (status == 0) status = CheckAccess(*adapter, buffer, key);
    if (status == 0) {
        status = ReadNvramFile(adapter->conf, offset, static_cast<uint8_t*>(buffer), words);
    }
    if (status != 0) return status;
    s.words[FN_READ_FIRMWARE] += words;
    return 0;
}

uint32_t MivoWriteFirmware(uint32_t handle, uint32_t offset, const void* buffer, uint32_t words,
                           const char* key) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Adapter* adapter = nullptr;
    uint32_t status = EnterAdapterCall(s, FN_WRITE_FIRMWARE, handle, adapter);
    if (status == 0) status = CheckAccess(*adapter, buffer, key);
    // A jumper-protected part takes the write without complaint and keeps
    // its content; the call is checked as any other and counts its words,
    // because the caller saw them accepted.
    if (status == 0) DelayWrite(s.library.write_delay_us);
    if (status == 0 && s.calls[FN_WRITE_FIRMWARE] == s.power_cut.write) {
        // The power goes: the first words reach the part (a torn write), and
        // nothing after them happens, not even the statistics.
        const uint32_t torn = std::min(words, s.power_cut.words);
        if (torn > 0) WriteNvramFile(adapter->conf, offset, static_cast<const uint8_t*>(buffer), torn);
        raise(SIGKILL);
    }
    if (status == 0) {
        status = WriteNvramFile(adapter->conf, offset, static_cast<const uint8_t*>(buffer), words);
    }
    if (status != 0) return status;
    s.words[FN_WRITE_FIRMWARE] += words;
    return 0;
}

uint32_t MivoReadNicMem(uint32_t handle, uint32_t space, uint32_t offset, uint32_t* value,
                        const char* key) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Adapter* adapter = nullptr;
    uint32_t status = EnterAdapterCall(s, FN_READ_NIC_MEM, handle, adapter);
    if (status == 0) status = CheckAccess(*adapter, value, key);
    if (status != 0) return status;
    if (space != 0) return MIVO_SIM_ERR_BAD_ARGUMENT;
    if (offset % 4 != 0 || offset > kNicMemWindow - 4) return MIVO_SIM_ERR_BAD_RANGE;
    *value = offset == kFlashConfigRegister ? adapter->conf.flash_cfg : 0;
    return 0;
}

uint32_t MivoGetASFTable(uint32_t handle, MIVO_ASF_TABLE* table) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Adapter* adapter = nullptr;
    uint32_t status = EnterAdapterCall(s, FN_GET_ASF_TABLE, handle, adapter);
    if (status != 0) return status;
    if (table == nullptr) return MIVO_SIM_ERR_BAD_ARGUMENT;
    if (table->version != MIVO_ASF_RECORD_VERSION) return MIVO_SIM_ERR_BAD_VERSION;
    // The firmware last programmed speaks for itself; asf_version only
    // stands for what the adapter came with.
    std::string ump;
    uint64_t length = 0;
    status = ReadUmpFile(adapter->conf, FILE_VERSION_TEXT_START + sizeof table->firmware_ver_desc, ump,
                         length);
    if (status == MIVO_SIM_ERR_NO_UMP) {
        if (!adapter->conf.has_asf) return MIVO_SIM_ERR_NO_ASF;
    } else if (status != 0) {
        return status;
    }
    MIVO_ASF_TABLE record{};
    record.version = MIVO_ASF_RECORD_VERSION;
    if (status == 0) {
        // The version text a UMP file carries from its fixed offset, up to
        // its end, a zero byte or the field's 16 bytes.
        std::string text = ump.size() > FILE_VERSION_TEXT_START
                               ? ump.substr(FILE_VERSION_TEXT_START)
                               : std::string();
        CopyText(record.firmware_ver_desc, text.substr(0, text.find('\0')));
    } else {
        // Up to 16 bytes; a 16-character version fills the field without a zero.
        CopyText(record.firmware_ver_desc, adapter->conf.asf_version);
    }
    *table = record;
    return 0;
}

uint32_t MivoSimWriteUmpFirmware(uint32_t handle, const void* data, uint32_t bytes) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Adapter* adapter = nullptr;
    uint32_t status = EnterUmpCall(s, FN_WRITE_UMP, handle, adapter);
    if (status != 0) return status;
    if (data == nullptr || bytes == 0) return MIVO_SIM_ERR_BAD_ARGUMENT;
    if (bytes > MIVO_SIM_UMP_MAX_BYTES) return MIVO_SIM_ERR_BAD_RANGE;
    // A jumper-protected part takes the firmware and keeps its own.
    if (adapter->conf.write_protect != 0) return 0;
    return ReplaceUmpFile(adapter->conf, static_cast<const uint8_t*>(data), bytes);
}

uint32_t MivoSimReadUmpFirmware(uint32_t handle, void* buffer, uint32_t capacity, uint32_t* bytes) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Adapter* adapter = nullptr;
    uint32_t status = EnterUmpCall(s, FN_READ_UMP, handle, adapter);
    if (status != 0) return status;
    if (bytes == nullptr || (buffer == nullptr && capacity != 0)) return MIVO_SIM_ERR_BAD_ARGUMENT;
    std::string data;
    uint64_t length = 0;
    status = ReadUmpFile(adapter->conf, size_t{capacity} + 1, data, length);
    if (status != 0) return status;
    // A file grown past the limit by hand is reported at the limit's edge.
    *bytes = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
    if (length > capacity) return MIVO_SIM_ERR_BAD_RANGE;
    if (!data.empty()) memcpy(buffer, data.data(), data.size());
    return 0;
}

void MivoSimResetProcessState(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ForgetMachine(s);
    s.calls.fill(0);
    s.words.fill(0);
    s.adapter_calls.clear();
    TakeProcessFailures(s.process_failures, s.process_failures_problem);
    TakePowerCut(s.power_cut, s.power_cut_problem);
}

uint32_t MivoSimCallCount(const char* function) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Function f = FindFunction(function != nullptr ? function : "");
    return f == FN_COUNT ? 0 : s.calls[f];
}

uint64_t MivoSimWordCount(const char* function) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Function f = FindFunction(function != nullptr ? function : "");
    return f == FN_COUNT ? 0 : s.words[f];
}
