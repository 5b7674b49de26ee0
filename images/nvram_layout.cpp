/*
 * Names image types for reports; types from 9 up all get the name "Unknown".
 */
#include "images/nvram_layout.h"

#include <array>

const char* ImageTypeName(uint32_t type) {
    static constexpr std::array<const char*, IMAGE_TYPE_LAST_KNOWN + 1> names = {
        "PXE",    "Advanced Fw Init", "Advanced Fw CPUA", "Advanced Fw CPUB", "Advanced Fw CFG",
        "BOOTP",  "RPL",              "UserBlock",        "TPM",              "Unknown"};
    return type < names.size() ? names[type] : names[IMAGE_TYPE_UNKNOWN];
}
