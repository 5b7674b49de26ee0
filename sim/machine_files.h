// Names of the files that make up a simulated machine, shared by the
// simulated library and the tools that write machines.
#pragma once

namespace mivosim {

constexpr char LIBRARY_CONF_FILE[] = "library.conf";
constexpr char ADAPTER_CONF_FILE[] = "adapter.conf";
constexpr char NVRAM_FILE[] = "nvram.bin";
// The adapter's UMP firmware as last programmed; absent until then.
constexpr char UMP_FIRMWARE_FILE[] = "ump.bin";

}  // namespace mivosim
