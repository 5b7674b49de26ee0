#include "run/run_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "run/descriptor.h"
#include "run/paths.h"

namespace {

// The descriptor that holds the lock; never closed, so the lock lasts as
// long as the process. Close-on-exec keeps it out of the flasher and the
// other programs a run starts.
int g_lockDescriptor = -1;

// The process ID the holder wrote, 0 when the file holds none (yet).
unsigned long ReadHolder(int fd) {
    char text[32];
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    unsigned long pid = 0;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; i++) {
        if (pid > 999999999UL) return 0;  // not a process ID
        pid = pid * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    return pid;
}

void WriteHolder(int fd) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(getpid()));
    // A holder that cannot write its number still holds the lock; the other
    // run is then told only that some process holds it.
    if (ftruncate(fd, 0) != 0) return;
    (void)!pwrite(fd, text, static_cast<size_t>(length), 0);
}

void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char* format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

// The descriptor handed down through RUN_LOCK_DESCRIPTOR_VARIABLE when it is
// open on the same file as `file` and its lock could be taken through it;
// else -1. The variable is removed either way: no program this one starts
// may take it for its own.
int AdoptHandedDownLock(int file) {
    const char* text = std::getenv(RUN_LOCK_DESCRIPTOR_VARIABLE);
    if (text == nullptr) return -1;
    long number = -1;
    if (*text >= '0' && *text <= '9' && std::strlen(text) <= 9) {
        char* end = nullptr;
        number = std::strtol(text, &end, 10);
        if (*end != '\0') number = -1;
    }
    unsetenv(RUN_LOCK_DESCRIPTOR_VARIABLE);
    // Standard input, output and error are never the lock.
    if (number <= STDERR_FILENO) return -1;
    const int handed = static_cast<int>(number);
    struct stat mine, theirs;
    if (fstat(file, &mine) != 0 || fstat(handed, &theirs) != 0 || mine.st_dev != theirs.st_dev ||
        mine.st_ino != theirs.st_ino)
        return -1;
    // Through the open file that holds it, the lock is granted again at
    // once; through any other, only when nobody holds it.
    if (flock(handed, LOCK_EX | LOCK_NB) != 0) return -1;
    const int flags = fcntl(handed, F_GETFD);
    if (flags < 0 || fcntl(handed, F_SETFD, flags | FD_CLOEXEC) != 0) return -1;
    return handed;
}

}  // namespace

int TakeRunLock(const char* path, unsigned long* holder, int* error) {
    *holder = 0;
    *error = 0;
    if (g_lockDescriptor >= 0) return RUN_LOCK_TAKEN;
    const char* slash = std::strrchr(path, '/');
    const std::string directory_path = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    const char* name = slash == nullptr ? path : slash + 1;
    if (mkdir(directory_path.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = errno;
        return RUN_LOCK_FAILED;
    }
    // The file is opened through the checked directory, so that the
    // directory cannot be swapped for another between check and open.
    FileDescriptor directory(open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (directory.Get() < 0 || fstat(directory.Get(), &status) != 0 || status.st_uid != geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = errno;
        return RUN_LOCK_UNSAFE_DIRECTORY;
    }
    // O_NONBLOCK: a named pipe put in the lock file's place must not block
    // the open; it is refused below like any other file that is not regular.
    FileDescriptor file(openat(directory.Get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (file.Get() < 0) {
        *error = errno;
        return RUN_LOCK_FAILED;
    }
    if (fstat(file.Get(), &status) != 0) {
        *error = errno;
        return RUN_LOCK_FAILED;
    }
    // Only root can make the file in its directory; one that is not root's
    // anyway was not made by a run and is not trusted.
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        *error = EPERM;
        return RUN_LOCK_FAILED;
    }
    if ((status.st_mode & 07777) != 0600 && fchmod(file.Get(), 0600) != 0) {
        *error = errno;
        return RUN_LOCK_FAILED;
    }
    const int handed = AdoptHandedDownLock(file.Get());
    if (handed >= 0) {
        WriteHolder(handed);
        g_lockDescriptor = handed;
        return RUN_LOCK_TAKEN;
    }
    if (flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            *error = errno;
            return RUN_LOCK_FAILED;
        }
        // The holder writes its number right after it takes the lock; give
        // it a moment when we came in between.
        for (int attempt = 0; attempt < 20 && (*holder = ReadHolder(file.Get())) == 0; attempt++) {
            const struct timespec pause = {0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        return RUN_LOCK_BUSY;
    }
    WriteHolder(file.Get());
    g_lockDescriptor = file.Release();
    return RUN_LOCK_TAKEN;
}

bool AcquireRunLock(const char* program) {
    unsigned long holder = 0;
    int error = 0;
    switch (TakeRunLock(LOCK_FILE, &holder, &error)) {
    case RUN_LOCK_TAKEN:
        return true;
    case RUN_LOCK_BUSY:
        if (holder != 0)
            Complain("%s: another firmware run is in progress (process %lu holds %s); nothing was done\n",
                     program, holder, LOCK_FILE);
        else
            Complain("%s: another firmware run is in progress (a process holds %s); nothing was done\n",
                     program, LOCK_FILE);
        return false;
    case RUN_LOCK_UNSAFE_DIRECTORY:
        Complain("%s: cannot take the lock %s: %s is not a directory of this user that only it can "
                 "write; nothing was done\n",
                 program, LOCK_FILE, LOCK_DIR);
        return false;
    default:
        Complain("%s: cannot take the lock %s: %s; nothing was done\n", program, LOCK_FILE,
                 error == ELOOP    ? "it is a symbolic link"
                 : error == EPERM ? "it is not a regular file of this user"
                                  : std::strerror(error));
        return false;
    }
}

bool RunLockHeldBy(const char* path, unsigned long pid) {
    struct stat lock;
    if (pid == 0 || stat(path, &lock) != 0) return false;
    const std::unique_ptr<FILE, int (*)(FILE*)> table(std::fopen("/proc/locks", "re"), std::fclose);
    if (!table) return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    // "1: FLOCK  ADVISORY  WRITE 4711 08:01:131090 0 EOF": device numbers in
    // hexadecimal, the inode in decimal.
    char line[256];
    bool held = false, locked = false;
    while (!held && std::fgets(line, sizeof line, table.get()) != nullptr) {
        char kind[16] = {}, access[16] = {};
        unsigned long holder = 0, major_number = 0, minor_number = 0, inode = 0;
        if (std::sscanf(line, "%*[^:]: %15s %*s %15s %lu %lx:%lx:%lu", kind, access, &holder, &major_number,
                        &minor_number, &inode) == 6 &&
            std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
            major_number == major(lock.st_dev) && minor_number == minor(lock.st_dev) && inode == lock.st_ino) {
            locked = true;
            held = holder == pid;
        }
    }
    if (held || !locked) return held;
    // Adopted: the file names the run, and the run is alive.
    const FileDescriptor file(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return file.Get() >= 0 && ReadHolder(file.Get()) == pid && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}
