// The simulated library's configuration files. Byte 0 of an input chooses
// library.conf or an adapter.conf; the rest is the file. The file is read
// with the conf reader and its numbers parsed, then a report run starts the
// library on the machine it describes.
#include <string>
#include <vector>

#include "upgrade/drivers.h"
#include "run/state.h"
#include "sim/conf_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
std::string g_machine;
std::string g_adapterConf;  // the sound adapter.conf
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvar::test::fuzz::SilenceStdout();
    unsetenv("MIVO_SIM_STATS");
    unsetenv("MIVO_SIM_WRITE_DELAY_US");
    g_machine = telvar::test::fuzz::ScratchDir() + "/conf";
    fixture::WriteSimAdapter(g_machine, "eth0", telvar::test::fuzz::PresetConf(telvar::test::fuzz::ADAPTER_PRESETS[2], false),
                             fixture::BuildNvram(telvar::test::fuzz::SeedSpec()));
    const fixture::Bytes conf = fixture::ReadBinaryFile(g_machine + "/eth0/adapter.conf");
    g_adapterConf.assign(conf.begin(), conf.end());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return -1;
    const bool library = (data[0] & 1) != 0;
    const std::string path = g_machine + (library ? "/library.conf" : "/eth0/adapter.conf");
    // The other file back to a sound state: the adapter's as written, the
    // library's empty (every setting at its default).
    const std::string other = g_machine + (library ? "/eth0/adapter.conf" : "/library.conf");
    const std::string sound = library ? g_adapterConf : std::string();
    telvar::test::fuzz::WriteWhole(other, reinterpret_cast<const uint8_t*>(sound.data()), sound.size());
    telvar::test::fuzz::WriteWhole(path, data + 1, size - 1);

    std::vector<mivosim::ConfEntry> entries;
    if (mivosim::ReadConfFile(path, entries) == mivosim::ConfRead::Ok) {
        for (const mivosim::ConfEntry& entry : entries) {
            uint32_t value = 0;
            mivosim::ParseU32(entry.value, value);
        }
    }
    setenv("MIVO_SIM_DIR", g_machine.c_str(), 1);
    telvar::test::fuzz::ResetRunState(RUN_REPORT);
    ShowInstalledFirmware();
    return 0;
}
