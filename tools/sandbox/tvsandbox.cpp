// tvsandbox: run a program with the utility's fixed installation paths
// redirected into a throw-away directory tree.
//
//   tvsandbox --root DIR [--keep PATH]... [--env K=V]... [--syslog FILE]
//             [--full PATH]... -- PROGRAM ARGS...
//
// The program runs in a private mount namespace (plus a user namespace that
// maps the caller to root when the caller is not root). Inside it
//
//   /opt/telvar      is DIR/opt/telvar
//   /var/opt/telvar  is DIR/var/opt/telvar
//   /usr/sbin        is DIR/usr/sbin      (flasher and kernel module stand-ins)
//   /etc/init.d      is DIR/etc/init.d    (network service stand-in)
//   /etc/opt/telvar  is DIR/etc/opt/telvar (the administrator's configuration)
//   /run/systemd     is DIR/run/systemd   (systemd runs where it holds system/)
//   /run/telvar      is DIR/run/telvar    (the run lock: each sandbox has its own)
//   /tmp             is DIR/tmp
//
// and nothing mounted there propagates back to the host. Mount points missing
// on the host are made on a tmpfs laid over their nearest existing parent, whose
// entries are bound back so the parent looks unchanged. Paths given with
// --keep, DIR itself, the program's directory and its parent, and the
// directories named by MIVO_SIM_DIR and MIVO_SIM_STATS stay reachable under
// their own names even when they lie below one of the replaced directories
// (for instance a build tree under /tmp).
//
// --syslog FILE lays a tmpfs over /dev (its entries bound back) and binds a
// Unix datagram socket at /dev/log, the system log's socket; every message
// sent to it while the program runs is appended to FILE (a host path) as one
// line. --full PATH makes PATH (as the program sees it) an empty file on a
// filesystem with no space left: every write to it fails with ENOSPC.
//
// Two more forms lay out a sandbox root, so that the end-to-end harness and
// scripts/sandbox-run build the same tree:
//
//   tvsandbox --make-tree DIR [--flasher PATH]
//   tvsandbox --outcome DIR CMD[.ARG]=CODE
//
// --make-tree makes DIR and below it the replaced directories with the
// installation folders (opt/telvar/nic_fw/{bootcode,pxe,ipmi,ump,clp},
// var/opt/telvar/nicfw_backup, tmp, usr/sbin, etc/init.d, etc/opt/telvar,
// run/telvar, run/systemd: without system/ below it, as on a machine that
// systemd does not run), sim/ for the simulated machine and harness/ for what the
// stand-ins record. It writes the stand-ins /etc/init.d/network,
// /usr/sbin/rmmod, /usr/sbin/modprobe and /usr/sbin/systemctl: each appends
// one line to harness/commands.log, the command as the utility names it
// followed by its arguments ("/etc/init.d/network stop", "rmmod tvgbe"), and
// exits with the code chosen by --outcome, else 0. The systemctl stand-in
// answers "is-active" as systemctl does, from the units listed one a line in
// harness/active-units: 0 when every unit named is listed, else 3 (none is
// active unless listed); on /usr/sbin, it comes before the host's own on the
// sandbox's PATH, which a test must never reach. With --flasher,
// /usr/sbin/dravel becomes a link to PATH. What DIR already holds is kept;
// the stand-ins are written anew.
// --outcome chooses a stand-in's exit code: CMD is network, rmmod, modprobe
// or systemctl, ARG the first argument it must be called with ("stop");
// without ARG the code holds for every call not matched by a more specific
// choice.
//
// The program gets a clean environment: PATH=/usr/sbin:/usr/bin:/sbin:/bin,
// the simulated library's variables, the sanitizers' options and whatever
// --env adds. tvsandbox exits with the program's exit status, or 128 plus the
// number of the signal that ended it. Any failure of the sandbox itself,
// including a program that cannot be started, is reported on standard error
// with the prefix "tvsandbox: " and exit status 125. "tvsandbox --help" (or
// -h) alone prints the usage on standard output and exits with status 0.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "console/format.h"
#include "run/descriptor.h"

namespace {

constexpr int kSetupFailed = 125;

// The directories replaced inside the sandbox, in the order they are mounted.
// /tmp comes last: the sources of the other mounts may lie below it.
const char* const kReplaced[] = {
    "/opt/telvar", "/var/opt/telvar", "/usr/sbin", "/etc/init.d", "/etc/opt/telvar", "/run/telvar",
    "/run/systemd", "/tmp",
};

// Environment variables passed through from the caller when set.
const char* const kPassedThrough[] = {
    "MIVO_SIM_DIR",  "MIVO_SIM_STATS", "ASAN_OPTIONS",        "UBSAN_OPTIONS",
    "LSAN_OPTIONS",  "MSAN_OPTIONS",   "ASAN_SYMBOLIZER_PATH", "LLVM_SYMBOLIZER_PATH",
};

class Dir {
public:
    explicit Dir(DIR* dir) : dir_(dir) {}
    ~Dir() {
        if (dir_ != nullptr) closedir(dir_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void FailErrno(const char* format, ...) __attribute__((format(printf, 1, 2)));

void VReport(const char* format, va_list args, int err) {
    std::string message = "tvsandbox: " + VFormat(format, args);
    if (err != 0) {
        message += ": ";
        message += strerror(err);
    }
    message += "\n";
    (void)!write(STDERR_FILENO, message.data(), message.size());
}

void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VReport(format, args, 0);
    va_end(args);
    _exit(kSetupFailed);
}

void FailErrno(const char* format, ...) {
    const int err = errno;
    va_list args;
    va_start(args, format);
    VReport(format, args, err);
    va_end(args);
    _exit(kSetupFailed);
}

void PrintUsage(FILE* out = stderr) {
    fputs("tvsandbox: usage: tvsandbox --root DIR [--keep PATH]... [--env NAME=VALUE]... [--syslog FILE]\n"
          "                  [--full PATH]... -- PROGRAM [ARGS...]\n"
          "                  tvsandbox --make-tree DIR [--flasher PATH]\n"
          "                  tvsandbox --outcome DIR CMD[.ARG]=CODE\n",
          out);
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string Parent(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// True when `path` lies strictly below `dir`.
bool IsBelow(const std::string& path, const std::string& dir) {
    if (dir == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

std::string RealPath(const std::string& path, const char* what) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) FailErrno("%s %s", what, path.c_str());
    return resolved;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void WriteProcFile(const std::string& path, const std::string& text) {
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.Get() < 0) FailErrno("open %s", path.c_str());
    if (write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        FailErrno("write %s", path.c_str());
}

void BindMount(const std::string& source, const std::string& target, const std::string& shown) {
    // Recursive, so that a bind of a directory with mounts below it is allowed
    // inside a user namespace as well.
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        FailErrno("bind %s onto %s", shown.c_str(), target.c_str());
}

void MakeDirs(const std::string& path) {
    std::string prefix;
    std::string::size_type pos = 0;
    while (pos != std::string::npos) {
        const std::string::size_type next = path.find('/', pos + 1);
        prefix = path.substr(0, next);
        pos = next;
        if (prefix.empty()) continue;
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            FailErrno("mkdir %s", prefix.c_str());
    }
}

// Lays a tmpfs over `dir` and binds every entry of the old directory back, so
// that new entries can be made in it without touching the host.
void OverlayDirectory(const std::string& dir) {
    if (dir == "/") Fail("cannot make mount points below /: the host lacks their parent");

    struct Entry {
        std::string name;
        mode_t mode;
        std::string link;
    };
    std::vector<Entry> entries;
    struct stat dir_stat;
    if (stat(dir.c_str(), &dir_stat) != 0) FailErrno("stat %s", dir.c_str());
    FileDescriptor original(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (original.Get() < 0) FailErrno("open %s", dir.c_str());
    {
        Dir listing(opendir(dir.c_str()));
        if (listing.get() == nullptr) FailErrno("list %s", dir.c_str());
        while (const dirent* entry = readdir(listing.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = dir + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) FailErrno("stat %s", path.c_str());
            Entry item{name, st.st_mode, {}};
            if (S_ISLNK(st.st_mode)) {
                char target[PATH_MAX];
                const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
                if (n < 0) FailErrno("readlink %s", path.c_str());
                item.link.assign(target, static_cast<size_t>(n));
            }
            entries.push_back(item);
        }
    }

    char options[64];
    snprintf(options, sizeof options, "mode=%o", static_cast<unsigned>(dir_stat.st_mode & 07777));
    if (mount("tvsandbox", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
        FailErrno("mount tmpfs on %s", dir.c_str());

    for (const Entry& entry : entries) {
        const std::string target = dir + "/" + entry.name;
        const std::string source = FdPath(original.Get()) + "/" + entry.name;
        if (S_ISLNK(entry.mode)) {
            if (symlink(entry.link.c_str(), target.c_str()) != 0)
                FailErrno("symlink %s", target.c_str());
            continue;
        }
        if (S_ISDIR(entry.mode)) {
            if (mkdir(target.c_str(), entry.mode & 07777) != 0)
                FailErrno("mkdir %s", target.c_str());
        } else {
            FileDescriptor placeholder(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (placeholder.Get() < 0) FailErrno("create %s", target.c_str());
        }
        BindMount(source, target, dir + "/" + entry.name);
    }
}

// Makes `path` exist inside the namespace, overlaying the nearest existing
// parent when needed.
void EnsureMountPoint(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) Fail("%s exists on the host and is not a directory", path.c_str());
        return;
    }
    std::string existing = Parent(path);
    while (!Exists(existing)) existing = Parent(existing);
    OverlayDirectory(existing);
    MakeDirs(path);
}

void EnterNamespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0) FailErrno("cannot create a mount namespace");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            FailErrno("cannot create a user and mount namespace (uid %u)", static_cast<unsigned>(uid));
        WriteProcFile("/proc/self/setgroups", "deny");
        WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
        WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        FailErrno("cannot make / private");
}

struct KeptPath {
    KeptPath(const std::string& kept_path, int kept_fd) : path(kept_path), fd(kept_fd) {}
    std::string path;
    FileDescriptor fd;
    bool directory = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Binds each kept path that one of the replaced directories hid back at its
// own name. Paths are handled shortest first, so a path below one that was
// already re-exposed is found visible and left alone.
void ReExpose(std::deque<KeptPath>& kept) {
    for (KeptPath& keep : kept) {
        bool below_replaced = false;
        for (const char* replaced : kReplaced) below_replaced |= IsBelow(keep.path, replaced);
        if (!below_replaced) continue;

        struct stat now;
        if (stat(keep.path.c_str(), &now) == 0 && now.st_dev == keep.dev && now.st_ino == keep.ino)
            continue;
        if (keep.directory) {
            MakeDirs(keep.path);
        } else {
            MakeDirs(Parent(keep.path));
            FileDescriptor placeholder(open(keep.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            if (placeholder.Get() < 0) FailErrno("create %s", keep.path.c_str());
        }
        BindMount(FdPath(keep.fd.Get()), keep.path, keep.path);
    }
}

// The system log socket of the sandbox: /dev/log on a private /dev. The
// caller owns the descriptor.
int MakeLogSocket() {
    const char* const log_path = "/dev/log";
    OverlayDirectory("/dev");
    // The host's /dev/log comes back as a link or a bound socket; either
    // makes way for ours.
    (void)umount2(log_path, MNT_DETACH);
    if (unlink(log_path) != 0 && errno != ENOENT) FailErrno("remove %s", log_path);
    FileDescriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) FailErrno("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, log_path);
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        FailErrno("bind %s", log_path);
    if (chmod(log_path, 0666) != 0) FailErrno("chmod %s", log_path);
    return fd.Release();
}

// Appends every message waiting on the log socket to `out`, one a line.
void DrainLogSocket(int socket_fd, int out_fd) {
    char message[8192];
    for (;;) {
        const ssize_t got = recv(socket_fd, message, sizeof message, MSG_DONTWAIT);
        if (got < 0) return;
        std::string line(message, static_cast<size_t>(got));
        line += "\n";
        if (write(out_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            FailErrno("write the captured system log");
    }
}

// `path` becomes an empty file on a small tmpfs that is then filled up. The
// tmpfs is mounted on a directory of the sandbox's own harness folder.
void MakeFullFile(const std::string& root, const std::string& path, int index) {
    const std::string mount_point = root + "/harness/full" + std::to_string(index);
    MakeDirs(mount_point);
    if (mount("tvsandbox-full", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        FailErrno("mount tmpfs on %s", mount_point.c_str());
    const std::string file = mount_point + "/file";
    FileDescriptor empty(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (empty.Get() < 0) FailErrno("create %s", file.c_str());
    FileDescriptor filler(open((mount_point + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (filler.Get() < 0) FailErrno("create the filler of %s", mount_point.c_str());
    const std::string block(4096, 'x');
    while (write(filler.Get(), block.data(), block.size()) > 0) {
    }
    while (write(filler.Get(), block.data(), 1) > 0) {
    }
    if (errno != ENOSPC) FailErrno("fill %s", mount_point.c_str());
    MakeDirs(Parent(path));
    FileDescriptor placeholder(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (placeholder.Get() < 0) FailErrno("create %s", path.c_str());
    BindMount(file, path, path);
}

std::vector<std::string> BuildEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    auto set = [&env](const std::string& assignment) {
        const std::string name = assignment.substr(0, assignment.find('='));
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&name](const std::string& item) {
                                     return item.compare(0, name.size() + 1, name + "=") == 0;
                                 }),
                  env.end());
        env.push_back(assignment);
    };
    set("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    for (const char* name : kPassedThrough) {
        if (const char* value = getenv(name)) set(std::string(name) + "=" + value);
    }
    for (const std::string& assignment : extra) set(assignment);
    return env;
}

std::string EnvValue(const std::vector<std::string>& env, const std::string& name) {
    for (const std::string& item : env) {
        if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
    }
    return {};
}

// The sandbox tree: directories below the root, and the stand-ins of the
// outside commands the utility runs.
const char* const kTree[] = {
    "opt/telvar/nic_fw/bootcode", "opt/telvar/nic_fw/pxe", "opt/telvar/nic_fw/ipmi",
    "opt/telvar/nic_fw/ump",      "opt/telvar/nic_fw/clp", "var/opt/telvar/nicfw_backup",
    "tmp",                        "usr/sbin",              "etc/init.d",
    "etc/opt/telvar",             "run/telvar",            "run/systemd",
    "sim",                        "harness/rc",
};

struct StandIn {
    const char* name;   // as --outcome names it
    const char* path;   // below the root
    const char* shown;  // as logged: the way the utility calls it
};

const StandIn kStandIns[] = {
    {"network", "etc/init.d/network", "/etc/init.d/network"},
    {"rmmod", "usr/sbin/rmmod", "rmmod"},
    {"modprobe", "usr/sbin/modprobe", "modprobe"},
    {"systemctl", "usr/sbin/systemctl", "systemctl"},
};

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.Get() < 0) FailErrno("create %s", path.c_str());
    if (write(fd.Get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        FailErrno("write %s", path.c_str());
    if (fchmod(fd.Get(), mode) != 0) FailErrno("chmod %s", path.c_str());
}

std::string StandInScript(const std::string& root, const StandIn& standin) {
    const std::string log = ShellQuote(root + "/harness/commands.log");
    const std::string rc_dir = ShellQuote(root + "/harness/rc");
    const std::string name = standin.name;
    std::string script;
    script += "#!/bin/sh\n";
    script += "# Test stand-in: records the call and exits with the code the test chose.\n";
    script += "printf '%s\\n' \"" + std::string(standin.shown) + " $*\" >> " + log + "\n";
    script += "rc_dir=" + rc_dir + "\n";
    if (name == "systemctl") {
        const std::string active = ShellQuote(root + "/harness/active-units");
        script += "if [ \"$1\" = is-active ]; then\n";
        script += "    shift\n";
        script += "    for unit in \"$@\"; do\n";
        script += "        case \"$unit\" in -*) continue ;; esac\n";
        script += "        grep -qxF -- \"$unit\" " + active + " 2>/dev/null || exit 3\n";
        script += "    done\n";
        script += "    exit 0\n";
        script += "fi\n";
    }
    script += "if [ -n \"$1\" ] && [ -f \"$rc_dir/" + name + ".$1\" ]; then\n";
    script += "    exit \"$(cat \"$rc_dir/" + name + ".$1\")\"\n";
    script += "fi\n";
    script += "if [ -f \"$rc_dir/" + name + "\" ]; then\n";
    script += "    exit \"$(cat \"$rc_dir/" + name + "\")\"\n";
    script += "fi\n";
    script += "exit 0\n";
    return script;
}

[[noreturn]] void MakeTree(const std::string& dir, const std::string& flasher) {
    MakeDirs(dir);
    const std::string root = RealPath(dir, "sandbox root");
    if (root == "/") Fail("the sandbox root cannot be /");
    if (chmod(root.c_str(), 0755) != 0) FailErrno("chmod %s", root.c_str());
    for (const char* sub : kTree) MakeDirs(root + "/" + sub);
    for (const StandIn& standin : kStandIns)
        WriteFile(root + "/" + standin.path, StandInScript(root, standin), 0755);
    if (!flasher.empty()) {
        const std::string link = root + "/usr/sbin/dravel";
        if (unlink(link.c_str()) != 0 && errno != ENOENT) FailErrno("remove %s", link.c_str());
        if (symlink(flasher.c_str(), link.c_str()) != 0) FailErrno("link the flasher %s", flasher.c_str());
    }
    _exit(0);
}

// CMD[.ARG]=CODE: the stand-in CMD answers CODE (when called with ARG first).
[[noreturn]] void SetOutcome(const std::string& dir, const std::string& spec) {
    const std::string::size_type eq = spec.find('=');
    const std::string key = spec.substr(0, eq);
    const std::string command = key.substr(0, key.find('.'));
    const std::string code = eq == std::string::npos ? "" : spec.substr(eq + 1);
    bool known = false;
    for (const StandIn& standin : kStandIns) known |= command == standin.name;
    if (!known) Fail("--outcome %s: no stand-in named \"%s\"", spec.c_str(), command.c_str());
    bool number = !code.empty() && code.size() <= 3;
    for (char c : code) number &= c >= '0' && c <= '9';
    if (!number || key.find('/') != std::string::npos || key == command + ".")
        Fail("--outcome wants CMD[.ARG]=CODE with a CODE of 0 to 255 and no '/' in ARG, got \"%s\"", spec.c_str());
    if (std::stoi(code) > 255) Fail("--outcome %s: exit codes go up to 255", spec.c_str());
    const std::string rc_dir = RealPath(dir, "sandbox root") + "/harness/rc";
    WriteFile(rc_dir + "/" + key, code + "\n", 0644);
    _exit(0);
}

pid_t g_child = -1;

void ForwardSignal(int signal_number) {
    if (g_child > 0) kill(g_child, signal_number);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        PrintUsage(stdout);
        return fflush(stdout) == 0 ? 0 : kSetupFailed;
    }
    if (argc >= 2 && std::string(argv[1]) == "--make-tree") {
        if (argc == 3) MakeTree(argv[2], "");
        if (argc == 5 && std::string(argv[3]) == "--flasher") MakeTree(argv[2], argv[4]);
        PrintUsage();
        Fail("--make-tree wants DIR [--flasher PATH]");
    }
    if (argc >= 2 && std::string(argv[1]) == "--outcome") {
        if (argc == 4) SetOutcome(argv[2], argv[3]);
        PrintUsage();
        Fail("--outcome wants DIR CMD[.ARG]=CODE");
    }
    std::string root;
    std::vector<std::string> keep_args;
    std::vector<std::string> env_args;
    std::string syslog_file;
    std::vector<std::string> full_paths;
    int first = argc;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            first = i + 1;
            break;
        }
        if ((arg == "--root" || arg == "--keep" || arg == "--env" || arg == "--syslog" || arg == "--full") &&
            i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--root") root = value;
            if (arg == "--syslog") syslog_file = value;
            if (arg == "--full") {
                if (value.empty() || value[0] != '/') Fail("--full wants an absolute path, got \"%s\"", value.c_str());
                full_paths.push_back(value);
            }
            if (arg == "--keep") keep_args.push_back(value);
            if (arg == "--env") {
                if (value.find('=') == std::string::npos || value[0] == '=')
                    Fail("--env wants NAME=VALUE, got \"%s\"", value.c_str());
                env_args.push_back(value);
            }
            continue;
        }
        PrintUsage();
        Fail("unexpected argument \"%s\"", arg.c_str());
    }
    if (root.empty() || first >= argc) {
        PrintUsage();
        Fail("%s", root.empty() ? "--root is required" : "no program given");
    }

    root = RealPath(root, "sandbox root");
    if (root == "/") Fail("the sandbox root cannot be /");
    for (const char* replaced : kReplaced) {
        const std::string source = root + replaced;
        struct stat st;
        if (stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            Fail("sandbox root lacks the directory %s", source.c_str());
    }

    const std::vector<std::string> env = BuildEnvironment(env_args);
    // Opened before any mount can hide it.
    const int syslog_flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    FileDescriptor syslog_out(syslog_file.empty() ? -1 : open(syslog_file.c_str(), syslog_flags, 0644));
    if (!syslog_file.empty() && syslog_out.Get() < 0) FailErrno("open %s", syslog_file.c_str());

    // Everything that must stay reachable under its own name.
    std::vector<std::string> keep_paths;
    for (const std::string& path : keep_args) keep_paths.push_back(RealPath(path, "kept path"));
    keep_paths.push_back(root);
    std::string program = argv[first];
    if (program.find('/') != std::string::npos) {
        program = RealPath(program, "program");
        keep_paths.push_back(Parent(program));
        keep_paths.push_back(Parent(Parent(program)));  // holds ../lib of the program
    }
    for (const char* name : {"MIVO_SIM_DIR", "MIVO_SIM_STATS"}) {
        const std::string value = EnvValue(env, name);
        if (value.empty() || value[0] != '/') continue;
        char resolved[PATH_MAX];
        // The statistics file need not exist yet; its directory must.
        if (realpath(value.c_str(), resolved) != nullptr)
            keep_paths.push_back(resolved);
        else if (realpath(Parent(value).c_str(), resolved) != nullptr)
            keep_paths.push_back(resolved);
    }
    std::sort(keep_paths.begin(), keep_paths.end(),
              [](const std::string& a, const std::string& b) {
                  return a.size() != b.size() ? a.size() < b.size() : a < b;
              });
    keep_paths.erase(std::unique(keep_paths.begin(), keep_paths.end()), keep_paths.end());

    EnterNamespace();

    // Descriptors are taken inside the new namespace: a bind mount only
    // accepts a source from the namespace it is made in.
    // A deque, so that each entry's descriptor stays where it was opened.
    std::deque<KeptPath> kept;
    for (const std::string& path : keep_paths) {
        KeptPath& keep = kept.emplace_back(path, open(path.c_str(), O_PATH | O_CLOEXEC));
        if (keep.fd.Get() < 0) FailErrno("open %s", path.c_str());
        struct stat st;
        if (fstat(keep.fd.Get(), &st) != 0) FailErrno("stat %s", path.c_str());
        keep.directory = S_ISDIR(st.st_mode);
        keep.dev = st.st_dev;
        keep.ino = st.st_ino;
    }
    FileDescriptor root_fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.Get() < 0) FailErrno("open %s", root.c_str());

    for (const char* replaced : kReplaced) {
        // The source is reached through the descriptor: an earlier mount may
        // have hidden the root's own path.
        const std::string source = FdPath(root_fd.Get()) + replaced;
        EnsureMountPoint(replaced);
        BindMount(source, replaced, root + replaced);
    }
    ReExpose(kept);
    kept.clear();
    root_fd.Close();
    for (size_t i = 0; i < full_paths.size(); i++) MakeFullFile(root, full_paths[i], static_cast<int>(i));
    FileDescriptor log_socket(syslog_out.Get() >= 0 ? MakeLogSocket() : -1);

    std::vector<char*> child_env;
    for (const std::string& item : env) child_env.push_back(const_cast<char*>(item.c_str()));
    child_env.push_back(nullptr);
    std::vector<char*> child_argv(argv + first, argv + argc);
    child_argv.push_back(nullptr);

    // A close-on-exec pipe tells the parent whether exec succeeded.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) FailErrno("pipe");
    FileDescriptor report_read(report[0]);
    FileDescriptor report_write(report[1]);

    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    const pid_t parent_pid = getpid();
    g_child = fork();
    if (g_child < 0) FailErrno("fork");
    if (g_child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent_pid) _exit(kSetupFailed);
        report_read.Close();
        if (program.find('/') != std::string::npos)
            execve(program.c_str(), child_argv.data(), child_env.data());
        else
            execvpe(program.c_str(), child_argv.data(), child_env.data());
        const int err = errno;
        (void)!write(report_write.Get(), &err, sizeof err);
        _exit(kSetupFailed);
    }
    report_write.Close();
    struct sigaction forward {};
    forward.sa_handler = ForwardSignal;
    sigaction(SIGTERM, &forward, nullptr);
    sigaction(SIGHUP, &forward, nullptr);

    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report_read.Get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);

    int status = 0;
    pid_t waited;
    if (log_socket.Get() >= 0) {
        // The program must never wait on a full socket: read while it runs.
        do {
            pollfd ready = {log_socket.Get(), POLLIN, 0};
            (void)poll(&ready, 1, 20);
            DrainLogSocket(log_socket.Get(), syslog_out.Get());
            waited = waitpid(g_child, &status, WNOHANG);
        } while (waited == 0 || (waited < 0 && errno == EINTR));
        DrainLogSocket(log_socket.Get(), syslog_out.Get());
    } else {
        do {
            waited = waitpid(g_child, &status, 0);
        } while (waited < 0 && errno == EINTR);
    }
    if (waited < 0) FailErrno("wait for %s", argv[first]);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        errno = exec_error;
        FailErrno("cannot run %s", argv[first]);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kSetupFailed;
}
