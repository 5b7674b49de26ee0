// In-process test support: a simulated machine in a temporary directory, and
// a clean slate of run state and library state for every test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "run/state.h"
#include "sim/tool/sim_machine.h"

namespace telvar::test::support {

// Zeroes the process-wide run state and makes the simulated library forget
// everything, as in a freshly started process.
void ResetRunState();

// Identity and NVRAM of one simulated adapter. The conf starts with the
// identity matching `nvram_spec` and a plain EEPROM adapter.
struct AdapterSetup {
    fixture::NvramSpec nvram_spec;
    fixture::Conf conf;
    // When set, used instead of BuildNvram(nvram_spec).
    fixture::Bytes nvram;
};
AdapterSetup DefaultAdapter();

// A fixture owning a temporary machine directory named by MIVO_SIM_DIR.
class MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void AddAdapter(const std::string& name, const AdapterSetup& setup);
    void SetLibraryConf(const fixture::Conf& conf);

    // Initialises the library and discovers the adapters, as the drivers do.
    void Discover();
    // Discover, then build the inventory.
    void DiscoverAndInventory();
    // Discover and select adapter `index` with its inventory slot ready, to
    // call the NVRAM routines directly.
    void SelectAdapter(uint32_t index);

    std::string machine_dir_;
};

std::string CaptureOutput(const std::function<void()>& action);

}  // namespace telvar::test::support
