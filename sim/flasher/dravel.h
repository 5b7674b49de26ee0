// dravel: the stand-in for the adapter maker's flasher, /usr/sbin/dravel.
// It programs one adapter's NVRAM (or UMP firmware) through the management
// library, in the command lines the utility's flasher stages build:
//
//   dravel MAC upgrade [-F] -bc IMAGE BACKUP    whole NVRAM image (boot code)
//   dravel MAC upgrade [-F] -mba IMAGE BACKUP   option-ROM image (PXE, iSCSI, CLP)
//   dravel MAC upgrade [-F] -ump IMAGE BACKUP   UMP firmware file
//   dravel -nseg [-debug] MAC seprg -a IMAGE    management firmware file
//   dravel MAC restorenvram [-anyid] IMAGE      saved whole NVRAM image
//
// Upgrades save the whole NVRAM to BACKUP first; nothing is programmed when
// that fails. Only the 32-bit words that differ are written (the image area
// first, the bootstrap area last), then read back. SIGINT, SIGTERM, SIGHUP
// and SIGQUIT are held for the whole run and take effect at its end, so a
// write is never cut short by them. Exit status 0 on success; every failure
// is one line on standard error and one of the codes below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Exit statuses.
constexpr int DRAVEL_OK = 0;
constexpr int DRAVEL_USAGE = 2;            // wrong command line
constexpr int DRAVEL_NO_LIBRARY = 3;       // the management library did not start
constexpr int DRAVEL_NO_ADAPTER = 4;       // no adapter has the MAC
constexpr int DRAVEL_BAD_IMAGE = 5;        // unreadable image, or not the kind asked for
constexpr int DRAVEL_TOO_LARGE = 6;        // the image does not fit
constexpr int DRAVEL_DOWNGRADE = 7;        // older than installed, without -F
constexpr int DRAVEL_BACKUP_FAILED = 8;    // nothing was programmed
constexpr int DRAVEL_READ_FAILED = 9;      // NVRAM unreadable or invalid
constexpr int DRAVEL_WRITE_FAILED = 10;    // a write failed part-way
constexpr int DRAVEL_VERIFY_FAILED = 11;   // the read-back differs (write-protected part)
constexpr int DRAVEL_INTERRUPTED = 12;     // a held signal arrived; see ReleaseHeldSignals
constexpr int DRAVEL_WOULD_NOT_READ_BACK = 13;  // refused: the NVRAM left would not read back
constexpr int DRAVEL_OTHER_ADAPTER = 14;   // restorenvram: the image records another adapter's identity
constexpr int DRAVEL_SHARED_MAC = 15;      // more than one adapter answers to the MAC

enum class DravelOperation { BootCode, OptionRom, Ump, Management, Restore };

struct DravelRequest {
    DravelOperation operation = DravelOperation::BootCode;
    bool force = false;  // -F
    bool any_identity = false;  // restorenvram -anyid: the image may record another identity
    bool debug = false;  // -debug (seprg)
    std::string mac;     // as given; matched without regard to case
    std::string image;
    std::string backup;  // upgrades only
};

// The whole program: parses the command line and carries the request out.
int DravelMain(int argc, char** argv);

// Fills `request` from the arguments; false (the problem and the usage
// printed on one line) when they are none of the five command lines.
bool ParseDravelCommandLine(int argc, char** argv, DravelRequest* request);

// Prints "dravel: " and the message as one line on standard error and
// returns `status`.
int DravelFail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Signals held while the program runs (held_signals.cpp).
void HoldSignals();
// The held signal that has arrived, or 0.
int HeldSignalPending();
// Lets a signal that arrived while held take effect: the process ends by it
// (or, when it is ignored, exits with DRAVEL_INTERRUPTED) after `what`
// is reported. Returns only when no signal is pending.
void ReleaseHeldSignals(const char* what);

// Writes `nvram` to `path` through a temporary file in the same directory,
// flushed to disk and renamed into place, mode 0600. Returns 0 or the
// DravelFail status; the temporary file does not stay behind.
int SaveNvramBackup(const std::string& path, const Bytes& nvram);
