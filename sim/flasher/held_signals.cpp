#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sim/flasher/dravel.h"

namespace {

constexpr int HELD_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t HeldSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : HELD_SIGNALS) sigaddset(&set, signal_number);
    return set;
}

}  // namespace

void HoldSignals() {
    const sigset_t set = HeldSet();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

int HeldSignalPending() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) return 0;
    for (int signal_number : HELD_SIGNALS) {
        if (sigismember(&pending, signal_number)) return signal_number;
    }
    return 0;
}

void ReleaseHeldSignals(const char* what) {
    const int signal_number = HeldSignalPending();
    if (signal_number == 0) return;
    DravelFail(DRAVEL_INTERRUPTED, "stopped by signal %d (%s) %s", signal_number, strsignal(signal_number),
               what);
    // The signal's own action ends the process, so that the caller sees how
    // it ended; one that the caller left ignored still ends the run.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    const sigset_t set = HeldSet();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::exit(DRAVEL_INTERRUPTED);
}
