/*
 * Gives each in-process test a fresh simulated machine in its own temporary directory, exported as
 * MIVO_SIM_DIR. It wipes the process-wide run state and the simulated library's state both before
 * and after the test. Tests add adapters and library settings to the directory, then call a
 * discovery helper, which starts the management library and enumerates the adapters.
 */
#include "tests/support/in_process.h"

#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "adapters/discovery.h"
#include "adapters/library_session.h"
#include "sim/sim_control.h"

namespace telvar::test::support {

void ResetRunState() {
    // The open log is closed before the pointer is dropped, so one test's log file does not
    // outlive it.
    if (g_logFile) std::fclose(g_logFile);
    g_logFile = nullptr;
    g_runFlags = 0;
    g_adapters.clear();
    g_inventory.clear();
    g_candidates.clear();
    g_adapterCount = 0;
    g_currentAdapter = 0;
    MivoSimResetProcessState();
}

AdapterSetup DefaultAdapter() {
    AdapterSetup setup;
    setup.nvram_spec.size = 64 * 1024;
    setup.conf = fixture::IdentityConf(setup.nvram_spec);
    return setup;
}

void MachineTest::SetUp() {
    ResetRunState();
    std::string pattern = (std::filesystem::temp_directory_path() / "telvar-unit-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` names the created directory afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    machine_dir_ = pattern;
    setenv("MIVO_SIM_DIR", machine_dir_.c_str(), 1);
}

void MachineTest::TearDown() {
    ResetRunState();
    std::error_code ignored;
    std::filesystem::remove_all(machine_dir_, ignored);
}

void MachineTest::AddAdapter(const std::string& name, const AdapterSetup& setup) {
    fixture::WriteSimAdapter(machine_dir_, name, setup.conf,
                             setup.nvram.empty() ? fixture::BuildNvram(setup.nvram_spec) : setup.nvram);
}

void MachineTest::SetLibraryConf(const fixture::Conf& conf) { fixture::WriteLibraryConf(machine_dir_, conf); }

void MachineTest::Discover() {
    ASSERT_TRUE(StartManagementLibrary());
    EnumerateAdapters();
}

void MachineTest::DiscoverAndInventory() {
    Discover();
    if (g_adapterCount > 0) BuildInventory();
}

void MachineTest::SelectAdapter(uint32_t index) {
    Discover();
    ASSERT_LT(index, g_adapterCount);
    // One empty inventory slot per discovered adapter lets the NVRAM routines use the slot for
    // `index` without BuildInventory having run.
    g_inventory.assign(g_adapterCount, AdapterInventory{});
    g_currentAdapter = index;
}

std::string CaptureOutput(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    // Flushes stdio's buffer first, so text still buffered by printf-style calls is in the
    // captured output.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace telvar::test::support
