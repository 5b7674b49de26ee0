// What telvar-nvram inspect finds in an image or backup file, between the
// analysis that reads it (inspect_analysis.cpp) and its rendering as text
// or JSON (inspect_rendering.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "images/bootstrap.h"
#include "images/image_directory.h"
#include "images/nvram_layout.h"
#include "images/read_back.h"
#include "nvramlib/image_program.h"

// One installed version, as the report names and writes it.
struct FoundVersion {
    const char* key;    // JSON member name
    const char* label;  // report column
    std::string text;
};

struct SegmentReport {
    SegmentDescriptor descriptor{};
    bool inside_file = true;
};

struct FileReport {
    std::string path;
    uint32_t size = 0;
    const char* kind_key = "unknown";
    const char* kind_name = "unknown";
    std::vector<std::string> problems;  // why the file is not sound

    // Whole NVRAM images.
    bool has_bootstrap = false;
    BootstrapInfo info;
    uint32_t boot_offset = 0;
    uint64_t boot_end = 0;
    BootVersionHeader boot_header;
    bool boot_region_read = false;
    BootCodeRegion boot_region;
    bool typed = false;
    uint32_t config1 = 0, config2 = 0;
    uint16_t nvram_size_kb = 0;
    std::vector<DirImage> entries;
    // Whether the file, flashed whole, would read back as the flasher
    // demands of what it leaves (images/read_back.h).
    bool read_back_judged = false;
    ReadBackVerdict read_back;

    // Option-ROM files.
    bool has_rom = false;
    RomImage rom;

    // Management and UMP files.
    bool has_file_text = false;
    std::string file_text;

    // Segmented image files.
    bool has_segments = false;
    uint32_t seg_major = 0, seg_minor = 0, seg_start = 0;
    SegmentReport segments[SEGMENT_COUNT];

    std::vector<FoundVersion> versions;
};

// Looks at `path` and reads it whole: a regular file within the firmware
// file limit. Otherwise false, with the reason in `why`.
bool ReadInspectedFile(const std::string& path, std::vector<uint8_t>* buffer, uint32_t* size, std::string* why);

// Fills `report` (path and size set) from the file's bytes: its kind, what
// each kind holds, the versions in the report's order, and the problems
// that make it not sound.
void AnalyseImageFile(const uint8_t* data, FileReport* report);

// An option ROM's version, "major.minor.build".
std::string RomVersionText(const RomImage& rom);
