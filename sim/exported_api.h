// The library's public interface. The library is built with hidden
// visibility; only these declarations are exported (exports.map agrees).
#pragma once

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(default)
#include "mivo/mivo.h"
#include "sim/sim_control.h"
#include "sim/ump_firmware.h"
#pragma GCC visibility pop
