/*
 * Helpers for the NVRAM library tests. They build byte images that can be told apart, and
 * directory entries placed at fixed offsets. They also provide a fixture that writes one writable
 * simulated adapter, selects it and reads its bootstrap area. The fixture can capture stdout, or
 * stderr with debug tracing on, and count firmware writes, while the free functions read
 * big-endian words and slices out of those images.
 */
#include "tests/nvramlib/nvramlib_test_support.h"

#include "adapters/nvram_info.h"
#include "images/nvram_layout.h"
#include "run/state.h"
#include "sim/sim_control.h"

namespace telvar::test::nvramlib {

Bytes TaggedImage(uint8_t tag, uint32_t length) {
    Bytes image(length);
    // Every fourth byte is the tag and the rest hold the word index. For example, tag 0xA5 and
    // length 8 give A5 00 00 00 A5 01 01 01. The index is cast to uint8_t, so it wraps after 1024
    // bytes.
    for (uint32_t i = 0; i < length; i++) image[i] = static_cast<uint8_t>(i % 4 == 0 ? tag : i / 4);
    return image;
}

fixture::DirEntrySpec EntryAt(uint32_t type, uint32_t offset, uint32_t length, uint8_t tag) {
    fixture::DirEntrySpec entry = fixture::RawEntry(type, TaggedImage(tag, length));
    entry.offset = offset;
    return entry;
}

void NvramLibTest::SetUp() {
    support::MachineTest::SetUp();
    setup_ = support::DefaultAdapter();
    // Stated, not left to the library's default: these adapters take writes.
    SetConf("write_protect", "0");
}

void NvramLibTest::SetConf(const std::string& key, const std::string& value) {
    fixture::ConfSet(setup_.conf, key, value);
}

void NvramLibTest::Prepare() {
    AddAdapter("eth0", setup_);
    SelectAdapter(0);
    // The bootstrap read must return 1 and print nothing.
    std::string printed = support::CaptureOutput([] { ASSERT_EQ(GetNVRAMInfo(), 1); });
    ASSERT_EQ(printed, "");
}

Bytes NvramLibTest::Nvram() const {
    return fixture::ReadBinaryFile(machine_dir_ + "/eth0/" + fixture::NVRAM_FILE);
}

std::string NvramLibTest::Traced(const std::function<void()>& action) const {
    const RunFlags saved = g_runFlags;
    g_runFlags |= RUN_DEBUG;
    testing::internal::CaptureStderr();
    action();
    // The flush comes before the capture is collected, so buffered trace lines land in the
    // returned text.
    std::fflush(stderr);
    // Restoring the saved flags, not just clearing RUN_DEBUG, keeps any debug setting the test had
    // already made.
    g_runFlags = saved;
    return testing::internal::GetCapturedStderr();
}

uint32_t NvramLibTest::Writes() const { return MivoSimCallCount("MivoWriteFirmware"); }

uint32_t Word(const Bytes& bytes, uint32_t offset) { return LoadBE32(bytes.data() + offset); }

Bytes Slice(const Bytes& bytes, uint32_t offset, uint32_t length) {
    // The caller must keep offset + length within bytes.size().
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + length);
}

}  // namespace telvar::test::nvramlib
