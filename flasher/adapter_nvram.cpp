#include "flasher/adapter_nvram.h"

#include <algorithm>
#include <cstring>

#include "adapters/discovery.h"
#include "adapters/library_session.h"
#include "adapters/mivo.h"
#include "adapters/nvram_info.h"
#include "images/nvram_layout.h"
#include "images/nvram_source.h"
#include "nvramlib/directory.h"
#include "run/state.h"

namespace {

// Words moved per library call: the NVRAM is read and written in pieces of
// 4 KiB, as a flash part is programmed page by page.
constexpr uint32_t TRANSFER_WORDS = 1024;

struct WordRun {
    uint32_t offset;  // bytes
    uint32_t words;
};

// Runs of differing words in [begin, end) (bytes, multiples of 4), each at
// most TRANSFER_WORDS long.
void CollectRuns(const Bytes& current, const Bytes& target, uint32_t begin, uint32_t end,
                 std::vector<WordRun>* runs) {
    uint32_t offset = begin;
    while (offset < end) {
        if (std::memcmp(&current[offset], &target[offset], 4) == 0) {
            offset += 4;
            continue;
        }
        WordRun run{offset, 0};
        while (offset < end && run.words < TRANSFER_WORDS &&
               std::memcmp(&current[offset], &target[offset], 4) != 0) {
            run.words++;
            offset += 4;
        }
        runs->push_back(run);
    }
}

// The differing words of [begin, end) as one run, from the first to the last
// of them. The bootstrap area is written this way, in a single call: it holds
// the magic, the directory and both check words, and a write failing between
// two runs of it would leave an NVRAM that nothing accepts as valid any more,
// so that not even the backup could be restored through the utility.
void CollectSpan(const Bytes& current, const Bytes& target, uint32_t begin, uint32_t end,
                 std::vector<WordRun>* runs) {
    uint32_t first = end;
    uint32_t last = begin;
    for (uint32_t offset = begin; offset < end; offset += 4) {
        if (std::memcmp(&current[offset], &target[offset], 4) == 0) continue;
        if (first == end) first = offset;
        last = offset + 4;
    }
    if (first < last) runs->push_back(WordRun{first, (last - first) / 4});
}

static_assert(BOOTSTRAP_SIZE / 4 <= TRANSFER_WORDS, "the bootstrap area fits one transfer");

}  // namespace

int OpenDravelAdapter(const std::string& mac, bool by_alt) {
    if (!StartManagementLibrary()) return DravelFail(DRAVEL_NO_LIBRARY, "the management library did not start");
    EnumerateAdapters();
    g_inventory.assign(g_adapterCount, AdapterInventory{});
    const int index = FindAdapterByMac(mac, by_alt);
    if (index < 0)
        return DravelFail(DRAVEL_NO_ADAPTER, "no adapter with %sMAC %s", by_alt ? "second " : "", mac.c_str());
    g_currentAdapter = static_cast<uint32_t>(index);
    uint32_t status = 0;
    if (!EnterDiagnosticMode("\n", &status)) {
        return DravelFail(DRAVEL_READ_FAILED, "adapter %s did not enter diagnostic mode (status %lu)", mac.c_str(),
                          static_cast<unsigned long>(status));
    }
    return DRAVEL_OK;
}

void CloseDravelAdapter() {
    // The process ends next: a failure to leave is only traced.
    if (g_currentAdapter < g_adapterCount) LeaveDiagnosticMode();
    MivoUninitialize();
}

int LearnNvramSize(bool damaged_ok, uint32_t* size) {
    AdapterRecord& adapter = CurrentAdapter();
    if (GetNVRAMInfo()) {
        *size = adapter.nvram_size;
    } else if (damaged_ok) {
        *size = GetNVRAMSize();
    } else {
        return DravelFail(DRAVEL_READ_FAILED, "the adapter's NVRAM cannot be read or its bootstrap area is not valid");
    }
    // Sizes come from the part; whole words only, and at least the bootstrap area.
    *size &= ~3u;
    if (*size < BOOTSTRAP_SIZE) return DravelFail(DRAVEL_READ_FAILED, "the adapter's NVRAM size cannot be determined");
    return DRAVEL_OK;
}

int ReadWholeNvram(uint32_t size, Bytes* nvram) {
    nvram->assign(size, 0);
    const NvramSource device = AdapterNvram();
    for (uint32_t offset = 0; offset < size; offset += TRANSFER_WORDS * 4) {
        const uint32_t words = std::min(TRANSFER_WORDS, (size - offset) / 4);
        uint32_t status = NvramSourceRead(device, offset, nvram->data() + offset, words);
        if (status != 0) {
            return DravelFail(DRAVEL_READ_FAILED, "reading the NVRAM at offset 0x%X failed (status %lu)", offset,
                              static_cast<unsigned long>(status));
        }
    }
    return DRAVEL_OK;
}

int WriteChangedWords(const Bytes& current, const Bytes& target, const std::string& after_failure,
                      WriteCounts* counts) {
    const uint32_t size = static_cast<uint32_t>(std::min(current.size(), target.size())) & ~3u;
    std::vector<WordRun> runs;
    CollectRuns(current, target, std::min(BOOTSTRAP_SIZE, size), size, &runs);
    CollectSpan(current, target, 0, std::min(BOOTSTRAP_SIZE, size), &runs);

    for (size_t i = 0; i < runs.size(); i++) {
        const WordRun& run = runs[i];
        uint32_t status = WriteNvram(run.offset, &target[run.offset], run.words);
        if (status != 0) {
            // Put back what this write and those before it may have changed,
            // last first, so that a write that fails once does not leave the
            // adapter half programmed.
            bool put_back = true;
            for (size_t j = i + 1; j-- > 0;)
                put_back &= WriteNvram(runs[j].offset, &current[runs[j].offset], runs[j].words) == 0;
            return DravelFail(DRAVEL_WRITE_FAILED, "writing %lu bytes of NVRAM at offset 0x%X failed (status %lu)%s%s",
                              static_cast<unsigned long>(run.words) * 4, run.offset,
                              static_cast<unsigned long>(status),
                              put_back ? "; the NVRAM was put back as it was" : "", after_failure.c_str());
        }
        counts->words_written += run.words;
        counts->runs++;
    }

    Bytes back;
    const NvramSource device = AdapterNvram();
    for (const WordRun& run : runs) {
        back.assign(static_cast<size_t>(run.words) * 4, 0);
        uint32_t status = NvramSourceRead(device, run.offset, back.data(), run.words);
        if (status != 0) {
            return DravelFail(DRAVEL_READ_FAILED, "reading back the NVRAM at offset 0x%X failed (status %lu)%s",
                              run.offset, static_cast<unsigned long>(status), after_failure.c_str());
        }
        if (std::memcmp(back.data(), &target[run.offset], back.size()) != 0) {
            return DravelFail(DRAVEL_VERIFY_FAILED,
                              "the NVRAM at offset 0x%X does not hold what was written (write-protected?)%s",
                              run.offset, after_failure.c_str());
        }
    }
    return DRAVEL_OK;
}
