/*
 * Gives the fuzz targets their shared setup: a private scratch directory made on first use, file
 * rewrites that abort on any failure, a silenced standard output, a run-state reset, and simulated
 * machine directories built from the adapter presets. ScratchDir is the root the other helpers
 * build on, so MakePresetMachines places every machine directory under it. StartMachine resets the
 * run state before it starts the library, so each input meets a freshly initialised library and
 * adapter list.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "adapters/discovery.h"
#include "adapters/library_session.h"
#include "run/state.h"
#include "tests/support/in_process.h"

namespace telvar::test::fuzz {

namespace {

// Allocated once and never freed, so the reference ScratchDir returns stays valid through the exit
// handler.
std::string* g_scratch = nullptr;

void RemoveScratch() {
    if (g_scratch == nullptr) return;
    // The error_code overload keeps a failed removal at exit from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(*g_scratch, ignored);
}

}  // namespace

const std::string& ScratchDir() {
    if (g_scratch == nullptr) {
        std::error_code error;
        const char* chosen = getenv("TELVAR_FUZZ_SCRATCH");
        // A set, non-empty TELVAR_FUZZ_SCRATCH wins; an empty value counts as unset, then /dev/shm
        // is used if it is a directory, else the system temporary directory.
        std::string base = chosen != nullptr && *chosen != '\0'               ? std::string(chosen)
                           : std::filesystem::is_directory("/dev/shm", error) ? std::string("/dev/shm")
                                                                              : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/telvar-fuzz-XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX inside pattern's own buffer, so pattern then holds
        // the created directory's name.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        g_scratch = new std::string(pattern);
        // Registered only once, and only after the directory exists.
        std::atexit(RemoveScratch);
    }
    return *g_scratch;
}

void WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    size_t done = 0;
    // A short write resumes at the first unwritten byte; a return of zero aborts too, so the loop
    // cannot spin. A size of 0 leaves an empty file, because of O_TRUNC.
    while (done < size) {
        ssize_t written = write(fd, data + done, size - done);
        if (written <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += static_cast<size_t>(written);
    }
    close(fd);
}

void SilenceStdout() {
    // TELVAR_FUZZ_STDOUT=1 keeps it, to see what an input makes a target print.
    const char* keep = getenv("TELVAR_FUZZ_STDOUT");
    if (keep != nullptr && std::strcmp(keep, "1") == 0) return;
    // Flushed first, so output already buffered reaches the old stdout and not /dev/null.
    std::fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // After dup2, descriptor 1 holds /dev/null open by itself, so the extra descriptor can be
    // closed.
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) std::abort();
    close(null);
}

void ResetRunState(uint32_t flags) {
    support::ResetRunState();
    // Set after the reset, which zeroes the run state and would otherwise clear it.
    g_runFlags = flags;
}

fixture::NvramSpec SeedSpec() {
    fixture::NvramSpec spec;
    // Only the size is changed; every other field keeps NvramSpec's defaults.
    spec.size = 4096;
    return spec;
}

fixture::Conf PresetConf(const AdapterPreset& preset, bool writable) {
    fixture::Conf conf = fixture::IdentityConf(SeedSpec());
    // The chip and flash entries are applied on top of the identity settings.
    for (const fixture::ConfEntry& entry : fixture::FlashConf(preset.chip_family, preset.asic_family, preset.flash))
        fixture::ConfSet(conf, entry.key, entry.value);
    // An empty ump_version leaves asf_version unset.
    if (*preset.ump_version) fixture::ConfSet(conf, "asf_version", preset.ump_version);
    // A non-writable adapter gets write_protect 1.
    fixture::ConfSet(conf, "write_protect", writable ? "0" : "1");
    return conf;
}

PresetMachines MakePresetMachines(const std::string& name, bool writable, const fixture::Bytes& nvram) {
    PresetMachines machines;
    for (size_t i = 0; i < ADAPTER_PRESET_COUNT; i++) {
        // The directory is <name>-<preset name>, so targets that pass different names never share
        // a machine.
        machines.dirs[i] = ScratchDir() + "/" + name + "-" + ADAPTER_PRESETS[i].name;
        std::filesystem::create_directories(machines.dirs[i]);
        fixture::WriteSimAdapter(machines.dirs[i], "eth0", PresetConf(ADAPTER_PRESETS[i], writable), nvram);
        // The path that the targets overwrite for each input.
        machines.nvram_paths[i] = machines.dirs[i] + "/eth0/" + fixture::NVRAM_FILE;
    }
    return machines;
}

bool StartMachine(const std::string& dir, uint32_t flags) {
    setenv("MIVO_SIM_DIR", dir.c_str(), 1);
    ResetRunState(flags);
    // If the library fails to start, adapters are never enumerated.
    if (!StartManagementLibrary()) return false;
    EnumerateAdapters();
    return g_adapterCount > 0;
}

}  // namespace telvar::test::fuzz
