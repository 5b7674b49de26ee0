/*
 * Starts and stops the management library and moves an adapter into and out of its diagnostic
 * mode. StartManagementLibrary has to succeed before the other library calls made here.
 * SetDiagnosticMode keeps each adapter record's diag_open in step with the library, so the enter
 * and leave wrappers may be called repeatedly without a second library call.
 */
#include "adapters/library_session.h"

#include "mivo/mivo.h"
#include "mivo/mivo_key.h"
#include "console/output.h"
#include "run/state.h"

// Compares in order of significance: with the minimum 3.0.2, version 4.0.0 passes on major alone,
// 3.0.1 fails on build, and 2.9.9 fails on major.
bool LibraryVersionSupported(uint32_t major, uint32_t minor, uint32_t build) {
    if (major != MIVO_MIN_MAJOR) return major > MIVO_MIN_MAJOR;
    if (minor != MIVO_MIN_MINOR) return minor > MIVO_MIN_MINOR;
    return build >= MIVO_MIN_BUILD;
}

bool StartManagementLibrary() {
    uint32_t major = 0, minor = 0, build = 0;
    // Its status is not checked; a call that writes nothing leaves 0.0.0, which the check below
    // refuses.
    MivoGetVersion(&major, &minor, &build);
    if (!LibraryVersionSupported(major, minor, build)) {
        Output("Unsupported MIVO version %lu.%lu.%lu.\nExpect MIVO version %lu.%lu.%lu or later.\n",
               static_cast<unsigned long>(major), static_cast<unsigned long>(minor),
               static_cast<unsigned long>(build), static_cast<unsigned long>(MIVO_MIN_MAJOR),
               static_cast<unsigned long>(MIVO_MIN_MINOR), static_cast<unsigned long>(MIVO_MIN_BUILD));
        return false;
    }
    uint32_t status = MivoInitializeEx(nullptr);
    if (status != 0) {
        Trace("MivoInitializeEx() failed %lu\n", static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

void StopManagementLibrary() { MivoUninitialize(); }

namespace {

// Brings the adapter's diagnostic mode to `open` (0 or 1); the library's
// status of a failure goes to *failure when it is given.
bool SetDiagnosticMode(AdapterRecord& adapter, uint32_t open, const char* line_end, uint32_t* failure) {
    // Already in the wanted state: no library call, and success, so entering or leaving twice
    // costs nothing.
    if ((adapter.diag_open != 0) == (open != 0)) return true;
    uint32_t handle = adapter.phy_nic.handle;
    uint32_t status = open ? MivoInitDiag(handle) : MivoUnInitDiag(handle);
    if (status != 0) {
        Trace("%s() failed %lu%s", open ? "MivoInitDiag" : "MivoUnInitDiag", static_cast<unsigned long>(status),
              line_end);
        if (failure != nullptr) *failure = status;
        return false;
    }
    // Recorded only after the library accepted the change, so a failed leave keeps diag_open set
    // and a later leave tries again.
    adapter.diag_open = open;
    return true;
}

}  // namespace

bool EnterDiagnosticMode(AdapterRecord& adapter, const char* line_end, uint32_t* status) {
    return SetDiagnosticMode(adapter, 1, line_end, status);
}

bool LeaveDiagnosticMode(AdapterRecord& adapter, const char* line_end) {
    return SetDiagnosticMode(adapter, 0, line_end, nullptr);
}

bool EnterDiagnosticMode(const char* line_end, uint32_t* status) {
    return EnterDiagnosticMode(CurrentAdapter(), line_end, status);
}

bool LeaveDiagnosticMode(const char* line_end) { return LeaveDiagnosticMode(CurrentAdapter(), line_end); }
