// The project's release, which --version of telvar-nvram, dravel and
// mivo-sim prints and the Debian packages carry (cmake/packaging.cmake reads
// it from this line).
#pragma once

constexpr char TELVAR_VERSION[] = "1.0.0";
