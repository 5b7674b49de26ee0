// One upgrade, restore or NVRAM-writing run at a time per machine: an
// exclusive flock on LOCK_FILE, held until the process ends. A second run
// does not wait; it is told which process holds the lock.
#pragma once

// Outcomes of TakeRunLock.
constexpr int RUN_LOCK_TAKEN = 0;
constexpr int RUN_LOCK_BUSY = 1;    // another process holds it
constexpr int RUN_LOCK_FAILED = 2;  // the lock file cannot be opened or locked
constexpr int RUN_LOCK_UNSAFE_DIRECTORY = 3;  // its directory is not the effective user's alone

// Takes the lock on `path` without waiting. Its directory is made (mode 0755)
// when missing and must be a real directory, not a link, owned by the
// effective user and writable by nobody else; otherwise the outcome is
// RUN_LOCK_UNSAFE_DIRECTORY. The file is opened without
// following a symbolic link, close-on-exec, created with mode 0600 when
// missing, and must be a regular file owned by the effective user. On
// success the process ID is written into the file and the descriptor stays
// open (and the lock held) until the process ends; taking it again in the
// same process is a no-op. A descriptor named by RUN_LOCK_DESCRIPTOR_VARIABLE
// is adopted when it is open on that very file (same device and inode) and
// its lock is this process's to take (held through it already, or free);
// otherwise it is ignored and the lock is taken as usual. When busy, `*holder` receives the process ID
// written by the holder, or 0 when none could be read. On failure `*error`
// receives the system error number (ELOOP for a symbolic link, EPERM for a
// file that is not regular or belongs to another user).
int TakeRunLock(const char* path, unsigned long* holder, int* error);

// The environment variable through which a process that took the lock for
// this run hands it down: the number of an inherited descriptor of the lock
// file. The fleet's host step takes the lock before it installs the
// firmware repository and holds it until the run's record is written; the
// run it starts adopts that lock instead of being turned away by it.
constexpr char RUN_LOCK_DESCRIPTOR_VARIABLE[] = "TELVAR_RUN_LOCK_FD";

// TakeRunLock on LOCK_FILE for a program called `program`. When the lock
// cannot be taken it writes one line on standard error, beginning with the
// program's name, that names the holding process (or the failure), and
// returns false; the caller then ends without touching anything. The line
// goes to standard error, not through Output: it must reach the operator
// under -s as well, and it belongs to no run's log.
bool AcquireRunLock(const char* program);

// Whether process `pid` holds the lock on `path` now, told without touching
// the lock (a probe that took it, even for a moment, could turn a starting
// run away): from the kernel's table of file locks (/proc/locks), or, where
// that cannot be read, from whether the process exists. A run that adopted
// a handed-down lock is listed there under the process that took it; it
// holds the lock when the file names it, it lives and the file is locked.
// False when `path` does not exist.
bool RunLockHeldBy(const char* path, unsigned long pid);
