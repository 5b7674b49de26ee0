// A simulated adapter that takes writes, selected as the current adapter with
// its bootstrap area read, for driving the NVRAM programming library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/in_process.h"

namespace telvar::test::nvramlib {

using fixture::Bytes;

// An image of `length` bytes whose bytes tell it apart from other images
// and from its own other words: tag, then a counter.
Bytes TaggedImage(uint8_t tag, uint32_t length);

// A directory entry of `type` at `offset` holding TaggedImage(tag, length).
fixture::DirEntrySpec EntryAt(uint32_t type, uint32_t offset, uint32_t length, uint8_t tag);

class NvramLibTest : public support::MachineTest {
protected:
    void SetUp() override;

    // Writes the adapter described by setup_ (writes allowed unless the
    // conf says otherwise), selects it and reads its bootstrap area.
    void Prepare();
    // Sets a key of the adapter's conf.
    void SetConf(const std::string& key, const std::string& value);
    // The adapter's NVRAM as the simulated library holds it now.
    Bytes Nvram() const;
    // What `action` printed on standard output.
    std::string Printed(const std::function<void()>& action) const { return support::CaptureOutput(action); }
    // What `action` traced on standard error, with debug output on.
    std::string Traced(const std::function<void()>& action) const;
    // Number of MivoWriteFirmware calls so far.
    uint32_t Writes() const;

    support::AdapterSetup setup_;
};

// Big-endian word at `offset` of `bytes`.
uint32_t Word(const Bytes& bytes, uint32_t offset);
// The bytes [offset, offset + length) of `bytes`.
Bytes Slice(const Bytes& bytes, uint32_t offset, uint32_t length);

}  // namespace telvar::test::nvramlib
