// Would this whole NVRAM read back? The one judgement every path that
// changes an NVRAM makes on the content it is about to leave (the flasher,
// telvar-nvram program and set-config), and that telvar-nvram inspect makes
// on a file: the content is read as the installed-firmware scan reads an
// adapter (bootstrap validation, size detection, boot code region, directory
// walk and image parsers) over the bytes in memory, every read failing where
// the library would fail it on the part: off a word boundary or past the end.
//
//   NvramGeometry part;            // from GetNvramGeometry (adapters/nvram_info.h)
//   ReadBackVerdict verdict;
//   CheckNvramReadsBack(target.data(), size, part, &identity, &verdict);
//   if (!verdict.ReadsBack()) refuse(verdict.problems.front());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "images/bootstrap.h"
#include "images/nvram_source.h"

// How a part tells its size.
enum class NvramSizeRule {
    Fixed,          // flash whose size the configuration register gives
    StatedInNvram,  // flash of families 4 and 5 whose size is bytes 242..243
    EepromProbe,    // EEPROM: the first probe offset that shows the magic again
};

// What the device says of its NVRAM, independent of the content.
struct NvramGeometry {
    NvramSizeRule rule = NvramSizeRule::Fixed;
    uint32_t fixed_size = 0;      // Fixed: the size in bytes
    bool page_addressed = false;  // the boot code offset is a 264-byte page address
};

// The size the part will report for the NVRAM `source` holds, found as the
// adapter's geometry routines find it. A memory source stands for the whole
// part: an EEPROM repeats its content over the address space, so a probe at
// or past the end of a memory source reads the word at the probe offset
// modulo the size. Returns 0 with *size set, or the failed read's status
// (a device read failure has been traced and "Failed to read NVRAM!"
// printed, as the geometry routines always did). *size is 0 for a stated
// size of 0.
uint32_t NvramSizeOf(const NvramSource& source, const NvramGeometry& geometry, uint32_t* size);

// The identity an operation must keep; null members are not compared.
struct NvramIdentity {
    bool keep_mac = false;
    bool keep_pci = false;
    BootstrapInfo info;  // MAC and PCI identity to keep (ParseBootstrapArea of the current content)
};

struct ReadBackVerdict {
    // Why the content would not read back; empty when it would. One line
    // each, without a line end, naming the field and offset at fault.
    std::vector<std::string> problems;
    bool ReadsBack() const { return problems.empty(); }
};

// Judges `size` bytes of `data`, the whole NVRAM content of a part described
// by `geometry`, whose size is `size`. With `keep`, the MAC address and PCI
// identity it names must be unchanged. Fills `verdict`; returns
// verdict->ReadsBack(). Reads nothing outside `data` and prints nothing.
bool CheckNvramReadsBack(const uint8_t* data, uint32_t size, const NvramGeometry& geometry,
                         const NvramIdentity* keep, ReadBackVerdict* verdict);

// The geometry assumed for a file that names no part (telvar-nvram inspect):
// the size is the file's own. An EEPROM image is judged by the probe, and a
// stated size in bytes 242..243 that is not 0 must be the file's size.
bool CheckFileReadsBack(const uint8_t* data, uint32_t size, ReadBackVerdict* verdict);

// Would a restore write this whole NVRAM (a backup) onto a part of
// `geometry` whose size is `part_size`? The flasher's checks of the image it
// puts back: a size of the part's (when `part_size` is not 0; otherwise the
// content's own size rule, as CheckNvramReadsBack applies it), then the
// read-back check with the part's geometry, without an identity to keep.
bool CheckBackupWritable(const uint8_t* data, uint32_t size, const NvramGeometry& geometry, uint32_t part_size,
                         ReadBackVerdict* verdict);
