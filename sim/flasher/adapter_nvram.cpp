#include "sim/flasher/adapter_nvram.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "adapters/discovery.h"
#include "adapters/library_session.h"
#include "adapters/nvram_info.h"
#include "console/progress.h"
#include "images/nvram_layout.h"
#include "images/nvram_source.h"
#include "images/read_back.h"
#include "nvramlib/directory.h"
#include "run/state.h"

int OpenDravelAdapter(const std::string& mac, bool by_alt) {
    if (!StartManagementLibrary()) return DravelFail(DRAVEL_NO_LIBRARY, "the management library did not start");
    uint32_t status = 0;
    switch (OpenAdapterByMac(mac, by_alt, "\n", &status)) {
        case AdapterOpening::Open:
            return DRAVEL_OK;
        case AdapterOpening::NoAdapter:
            return DravelFail(DRAVEL_NO_ADAPTER, "no adapter with %sMAC %s", by_alt ? "second " : "", mac.c_str());
        case AdapterOpening::Shared:
            // Whichever were taken, the other could be the one meant.
            return DravelFail(DRAVEL_SHARED_MAC, "more than one adapter answers to MAC %s: %s; nothing was written",
                              mac.c_str(), AdaptersText(AdaptersAnsweringTo(mac)).c_str());
        case AdapterOpening::NoDiagnosticMode:
            break;
    }
    return DravelFail(DRAVEL_READ_FAILED, "adapter %s did not enter diagnostic mode (status %lu)", mac.c_str(),
                      static_cast<unsigned long>(status));
}

void CloseDravelAdapter() {
    // The process ends next: a failure to leave is only traced.
    if (g_currentAdapter < g_adapterCount) LeaveDiagnosticMode();
    StopManagementLibrary();
}

int LearnNvramSize(bool damaged_ok, uint32_t* size) {
    switch (LearnAdapterNvramSize(damaged_ok, size)) {
        case NvramSizeFinding::Valid:
        case NvramSizeFinding::PartReported:
            return DRAVEL_OK;
        case NvramSizeFinding::NotValid:
            break;
        case NvramSizeFinding::Unknown:
            return DravelFail(DRAVEL_READ_FAILED, "the adapter's NVRAM size cannot be determined");
    }
    return DravelFail(DRAVEL_READ_FAILED, "the adapter's NVRAM cannot be read or its bootstrap area is not valid");
}

int LearnPartGeometry(NvramGeometry* geometry) {
    if (!GetNvramGeometry(geometry))
        return DravelFail(DRAVEL_READ_FAILED, "the adapter's NVRAM type cannot be determined");
    return DRAVEL_OK;
}

int LearnRestoreSize(const NvramGeometry& geometry, uint32_t image_size, uint32_t* size) {
    if (geometry.rule == NvramSizeRule::Fixed) {
        *size = geometry.fixed_size & ~3u;
    } else {
        // The part's own content says its size, and that content is about to
        // be replaced: the library is asked instead. It reads a flash part up
        // to its last word and no further; an EEPROM repeats itself over the
        // address space, so only its reaching as far as the image is asked,
        // and the image's own probe (the read-back check) must find its size.
        uint8_t word[4];
        if (image_size < BOOTSTRAP_SIZE || image_size % 4 != 0)
            return DravelFail(DRAVEL_BAD_IMAGE, "the image holds %lu bytes, not a whole NVRAM",
                              static_cast<unsigned long>(image_size));
        if (ReadNvram(image_size - 4, word, 1) != 0)
            return DravelFail(DRAVEL_READ_FAILED,
                              "the adapter's NVRAM cannot be read at offset 0x%lX: it is smaller than the "
                              "image's %lu bytes, or unreadable",
                              static_cast<unsigned long>(image_size - 4), static_cast<unsigned long>(image_size));
        bool larger = false;
        if (geometry.rule == NvramSizeRule::StatedInNvram) {
            larger = ReadNvram(image_size, word, 1) == 0;
        } else {
            // An EEPROM of the image's size reads at the image's size what it
            // reads at its start, or nothing; a larger one reads its own
            // content there, which a smaller image would leave in place.
            Bytes start(BOOTSTRAP_SIZE), beyond(BOOTSTRAP_SIZE);
            if (ReadNvram(image_size, beyond.data(), BOOTSTRAP_SIZE / 4) == 0)
                larger = ReadNvram(0, start.data(), BOOTSTRAP_SIZE / 4) != 0 || start != beyond;
        }
        if (larger)
            return DravelFail(DRAVEL_BAD_IMAGE, "the image holds %lu bytes, not the size of the adapter's NVRAM",
                              static_cast<unsigned long>(image_size));
        *size = image_size;
    }
    if (*size < BOOTSTRAP_SIZE) return DravelFail(DRAVEL_READ_FAILED, "the adapter's NVRAM size cannot be determined");
    return DRAVEL_OK;
}

int CheckTargetReadsBack(const Bytes& target, const NvramGeometry& geometry, const NvramIdentity* keep,
                         const std::string& after) {
    ReadBackVerdict verdict;
    if (CheckNvramReadsBack(target.data(), static_cast<uint32_t>(target.size()), geometry, keep, &verdict))
        return DRAVEL_OK;
    return DravelFail(DRAVEL_WOULD_NOT_READ_BACK, "refused: the NVRAM would not read back: %s%s",
                      verdict.problems.front().c_str(), after.c_str());
}

int ReadWholeNvram(uint32_t size, Bytes* nvram) {
    uint32_t offset = 0;
    const uint32_t status = NvramSourceReadWhole(AdapterNvram(), size, nvram, &offset);
    if (status != 0) {
        return DravelFail(DRAVEL_READ_FAILED, "reading the NVRAM at offset 0x%X failed (status %lu)", offset,
                          static_cast<unsigned long>(status));
    }
    return DRAVEL_OK;
}

int WriteChangedWords(const Bytes& original, const Bytes& current, const Bytes& target,
                      const std::string& after_failure, WriteCounts* counts) {
    const std::vector<WordRun> runs = CollectChangedRuns(current, target);
    std::optional<ProgressPhase> progress;
    progress.emplace("writing the NVRAM", RunWords(runs));
    for (const WordRun& run : runs) {
        uint32_t status = WriteNvram(run.offset, &target[run.offset], run.words);
        if (status != 0) {
            progress.reset();
            // Put back what was written, and what was moved to make room,
            // so that a write that fails once does not leave the adapter
            // half programmed; the line says what could not be put back.
            uint32_t first = 0;
            bool changed = false;
            const uint64_t differing = PutNvramBack(original, &first, &changed);
            return DravelFail(DRAVEL_WRITE_FAILED, "writing %lu bytes of NVRAM at offset 0x%X failed (status %lu)%s%s",
                              static_cast<unsigned long>(run.words) * 4, run.offset,
                              static_cast<unsigned long>(status), PutBackText(differing, first).c_str(),
                              after_failure.c_str());
        }
        counts->words_written += run.words;
        counts->runs++;
        progress->Advance(run.words);
    }

    progress.emplace("verifying the NVRAM", RunWords(runs));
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
        progress->Advance(run.words);
    }
    return DRAVEL_OK;
}
