/*
 * Resolves the management library's functions at run time and defines C functions of the same
 * names that forward each call through the resolved addresses. LoadManagementLibrary fills
 * g_functions in the order of the Function enum, which FUNCTION_NAMES must follow entry for entry,
 * and sets g_loaded only after every name has resolved. Each forwarder tests g_loaded before
 * calling, so a call before a successful load, or after a load that stopped at a missing name,
 * returns NOT_LOADED rather than calling through a null address. Hidden visibility keeps the
 * forwarders out of the program's exported symbols.
 */
#include "adapters/library_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstddef>

#include "mivo/mivo.h"

namespace {

// Passed to dlopen without a slash, so the loader's usual search applies first; RunPathLibrary
// appends it to the program's lib directory for a second try.
constexpr char LIBRARY_NAME[] = "libmivo_x64.so.6";
// What a forwarder returns should the core call it before the library was
// loaded (no command does): a library error like any other.
constexpr uint32_t NOT_LOADED = 0xFFFFFFFDu;

// The library's functions, in the order of mivo/mivo.h.
enum Function : size_t {
    GET_VERSION,
    INITIALIZE_EX,
    UNINITIALIZE,
    GET_NUM_PHY_NIC_EX,
    GET_ALL_PHY_NIC_HANDLES,
    GET_PHY_NIC,
    GET_ZOLT_NIC_INFO_EX,
    INIT_DIAG,
    UN_INIT_DIAG,
    READ_FIRMWARE,
    WRITE_FIRMWARE,
    READ_NIC_MEM,
    GET_ASF_TABLE,
    // FUNCTION_COUNT sizes both g_functions and FUNCTION_NAMES, so a function added here needs its
    // name at the same position in FUNCTION_NAMES, or dlsym looks up the wrong symbol for it.
    FUNCTION_COUNT
};
// Indexed by Function; each string is the exported symbol that dlsym looks up.
constexpr const char* FUNCTION_NAMES[FUNCTION_COUNT] = {
    "MivoGetVersion",
    "MivoInitializeEx",
    "MivoUninitialize",
    "MivoGetNumPhyNicEx",
    "MivoGetAllPhyNicHandles",
    "MivoGetPhyNic",
    "MivoGetZOLTNicInfoEx",
    "MivoInitDiag",
    "MivoUnInitDiag",
    "MivoReadFirmware",
    "MivoWriteFirmware",
    "MivoReadNicMem",
    "MivoGetASFTable",
};

// Resolved addresses, null until LoadManagementLibrary reaches them, and read only through Loaded.
void* g_functions[FUNCTION_COUNT] = {};
// Tested by every forwarder and by the early return of LoadManagementLibrary.
bool g_loaded = false;

// Casts a stored address back to the function type F; each forwarder passes decltype of itself, so
// the signature called is the one declared in the library header.
template <class F>
F* Loaded(Function function) {
    return reinterpret_cast<F*>(g_functions[function]);
}

}  // namespace

namespace {

// The program's own run path, $ORIGIN/../lib, as a file name. The loader
// searches it for dlopen only when the call comes from the program itself,
// which a wrapper around dlopen (a sanitizer's) hides. Empty for a
// set-user-ID start, for which the loader ignores $ORIGIN too.
std::string RunPathLibrary() {
    // AT_SECURE is nonzero when the process runs with changed privileges, and then no path derived
    // from the executable's location is tried.
    if (getauxval(AT_SECURE) != 0) return std::string();
    char program[PATH_MAX];
    // readlink does not terminate the text, so the returned length bounds the copy below; one byte
    // of the buffer is left spare.
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) return std::string();
    std::string directory(program, static_cast<size_t>(length));
    // Keeps the directory with its trailing slash: a program at /a/bin/tool gives /a/bin/, and the
    // result is /a/bin/../lib/ followed by the library name.
    directory.erase(directory.rfind('/') + 1);
    return directory + "../lib/" + LIBRARY_NAME;
}

}  // namespace

bool LoadManagementLibrary(std::string* why) {
    // After a successful load a second call returns at once, so each command may call it.
    if (g_loaded) return true;
    // Kept for the life of the process: the core calls it until exit.
    void* library = dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // The first failure's message is kept; the fallback below either succeeds or leaves that
        // message in place.
        const char* error = dlerror();
        *why = error != nullptr ? error : LIBRARY_NAME;
        const std::string beside = RunPathLibrary();
        // The file is checked first, so a missing copy beside the program adds no second dlopen
        // error.
        if (!beside.empty() && access(beside.c_str(), F_OK) == 0)
            library = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return false;
    }
    // Stops at the first missing symbol and names it in why; g_loaded stays false, so the
    // forwarders keep refusing every call.
    for (size_t i = 0; i < FUNCTION_COUNT; i++) {
        g_functions[i] = dlsym(library, FUNCTION_NAMES[i]);
        if (g_functions[i] == nullptr) {
            *why = std::string(LIBRARY_NAME) + " lacks " + FUNCTION_NAMES[i];
            return false;
        }
    }
    g_loaded = true;
    return true;
}

// The forwarders, which the core's calls reach in this program.
extern "C" {

__attribute__((visibility("hidden"))) uint32_t MivoGetVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    // Every forwarder below refuses the same way and otherwise calls through its own index with
    // unchanged arguments and result.
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoGetVersion)>(GET_VERSION)(major, minor, build);
}
__attribute__((visibility("hidden"))) uint32_t MivoInitializeEx(void* reserved) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoInitializeEx)>(INITIALIZE_EX)(reserved);
}
__attribute__((visibility("hidden"))) uint32_t MivoUninitialize(void) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoUninitialize)>(UNINITIALIZE)();
}
__attribute__((visibility("hidden"))) uint32_t MivoGetNumPhyNicEx(uint32_t* count) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoGetNumPhyNicEx)>(GET_NUM_PHY_NIC_EX)(count);
}
__attribute__((visibility("hidden"))) uint32_t MivoGetAllPhyNicHandles(uint32_t* handles, uint32_t count) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoGetAllPhyNicHandles)>(GET_ALL_PHY_NIC_HANDLES)(handles, count);
}
__attribute__((visibility("hidden"))) uint32_t MivoGetPhyNic(uint32_t handle, MIVO_PHY_NIC* nic) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoGetPhyNic)>(GET_PHY_NIC)(handle, nic);
}
__attribute__((visibility("hidden"))) uint32_t MivoGetZOLTNicInfoEx(uint32_t handle, MIVO_NIC_INFO* info) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoGetZOLTNicInfoEx)>(GET_ZOLT_NIC_INFO_EX)(handle, info);
}
__attribute__((visibility("hidden"))) uint32_t MivoInitDiag(uint32_t handle) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoInitDiag)>(INIT_DIAG)(handle);
}
__attribute__((visibility("hidden"))) uint32_t MivoUnInitDiag(uint32_t handle) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoUnInitDiag)>(UN_INIT_DIAG)(handle);
}
__attribute__((visibility("hidden"))) uint32_t MivoReadFirmware(uint32_t handle, uint32_t offset, void* buffer,
                                                                uint32_t words, const char* key) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoReadFirmware)>(READ_FIRMWARE)(handle, offset, buffer, words, key);
}
__attribute__((visibility("hidden"))) uint32_t MivoWriteFirmware(uint32_t handle, uint32_t offset,
                                                                 const void* buffer, uint32_t words,
                                                                 const char* key) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoWriteFirmware)>(WRITE_FIRMWARE)(handle, offset, buffer, words, key);
}
__attribute__((visibility("hidden"))) uint32_t MivoReadNicMem(uint32_t handle, uint32_t space, uint32_t offset,
                                                              uint32_t* value, const char* key) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoReadNicMem)>(READ_NIC_MEM)(handle, space, offset, value, key);
}
__attribute__((visibility("hidden"))) uint32_t MivoGetASFTable(uint32_t handle, MIVO_ASF_TABLE* table) {
    if (!g_loaded) return NOT_LOADED;
    return Loaded<decltype(MivoGetASFTable)>(GET_ASF_TABLE)(handle, table);
}

}  // extern "C"
