// The simulated machine on disk: the library settings (library.conf) and one
// directory per adapter (adapter.conf, nvram.bin, ump.bin once programmed).
// Internal to the library.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mivosim {

// The library's functions in the order of mivo/mivo.h, then the UMP
// programming calls of ump_firmware.h; statistics are written in this order.
enum Function : unsigned {
    FN_GET_VERSION,
    FN_INITIALIZE,
    FN_UNINITIALIZE,
    FN_GET_NUM_PHY_NIC,
    FN_GET_ALL_HANDLES,
    FN_GET_PHY_NIC,
    FN_GET_NIC_INFO,
    FN_INIT_DIAG,
    FN_UNINIT_DIAG,
    FN_READ_FIRMWARE,
    FN_WRITE_FIRMWARE,
    FN_READ_NIC_MEM,
    FN_GET_ASF_TABLE,
    FN_WRITE_UMP,
    FN_READ_UMP,
    FN_COUNT
};

extern const char* const kFunctionNames[FN_COUNT];

// The function of that name, or FN_COUNT.
Function FindFunction(const std::string& name);

// A code per function; 0 means no injected failure.
using FailCodes = std::array<uint32_t, FN_COUNT>;

struct LibraryConf {
    uint32_t major = 3;
    uint32_t minor = 0;
    uint32_t build = 2;
    FailCodes fail{};  // only the functions that take no adapter
    uint32_t write_delay_us = 0;  // from MIVO_SIM_WRITE_DELAY_US
};

struct AdapterConf {
    std::string dir_name;  // names the adapter's per-process call counters
    std::string nvram_path;
    std::string ump_path;  // the UMP firmware last programmed, if any
    std::string if_name;
    std::string description;
    std::string mac;  // 12 upper-case hexadecimal digits
    std::string mac_alt;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint32_t subsys_vendor_id = 0;
    uint32_t subsys_device_id = 0;
    uint32_t nic_type = 2;
    uint32_t status = 0;
    uint32_t driver_loaded = 1;
    uint32_t chip_rev = 0;
    uint32_t asic_rev = 0;
    uint32_t feature_bits = 0;
    uint32_t flash_cfg = 0;
    bool has_asf = false;
    std::string asf_version;
    uint32_t write_protect = 0;  // non-zero: writes are accepted and change nothing
    FailCodes fail{};
    std::map<std::pair<Function, uint32_t>, uint32_t> fail_nth;  // (function, call number) -> code
};

// The machine directory: $MIVO_SIM_DIR, or /var/lib/mivo-sim when unset or empty.
std::string MachineDir();

// Each returns false after printing one complaint naming the file (and line).
bool LoadLibraryConf(const std::string& dir, LibraryConf& conf);
// The pause before each NVRAM write, from MIVO_SIM_WRITE_DELAY_US (a number
// of microseconds; unset or empty: none). False after one complaint.
bool LoadWriteDelay(uint32_t& delay_us);
bool LoadAdapters(const std::string& dir, std::vector<AdapterConf>& adapters);

// Failures injected through the environment (MIVO_SIM_FAIL): the N-th call
// of a function in the whole process, whatever the adapter, returns the code.
using ProcessFailures = std::map<std::pair<Function, uint32_t>, uint32_t>;

// Takes MIVO_SIM_FAIL out of the environment, so that programs this process
// starts do not see it, and parses it into `failures`. False, with the
// problem in `problem` (complained about later, by MivoInitializeEx), when
// the text is malformed.
bool TakeProcessFailures(ProcessFailures& failures, std::string& problem);

// A power cut injected through the environment (MIVO_SIM_POWER_CUT): the
// `write`-th MivoWriteFirmware call of the process (0: none) puts its first
// `words` words into the NVRAM and the process ends there, by SIGKILL,
// without returning.
struct PowerCut {
    uint32_t write = 0;
    uint32_t words = 0;
};

// Takes MIVO_SIM_POWER_CUT ("<N>" or "<N>:<W>") out of the environment, as
// TakeProcessFailures does with its variable. False, with the problem in
// `problem`, when the text is malformed.
bool TakePowerCut(PowerCut& cut, std::string& problem);

}  // namespace mivosim
