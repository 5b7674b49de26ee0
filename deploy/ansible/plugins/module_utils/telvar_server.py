# -*- coding: utf-8 -*-
# On a server: the utility's programs as the steps run them, and its run
# lock, which a step takes and hands down to the runs it starts.
#
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import errno
import fcntl
import json
import os
import re
import stat
import subprocess
import tarfile
import time


def run(argv, lock=None):
    """Runs argv; with lock (the run lock's descriptor), hands the lock down
    to it."""
    env, fds = None, ()
    if lock is not None:
        env = dict(os.environ, **{LOCK_VARIABLE: str(lock)})
        fds = (lock,)
    try:
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=env, pass_fds=fds)
    except OSError as e:
        return 127, b'', str(e).encode()
    return p.returncode, p.stdout, p.stderr


def text(data):
    return data.decode('utf-8', 'replace')


def report(paths, when):
    rc, out, err = run([paths['nvram_tool'], 'report', '--json'])
    if rc != 0:
        return None, '%s report (%s) ended with exit code %d: %s' % (paths['nvram_tool'], when, rc, text(err).strip())
    try:
        return json.loads(text(out)), None
    except ValueError:
        return None, '%s report (%s) wrote no JSON document' % (paths['nvram_tool'], when)


# The utility's run lock: one firmware run per machine. A step takes it
# before it touches the repository or the backups and hands it down to the
# runs it starts (through this variable, naming the inherited descriptor),
# so that the machine is its own until the run's record is written.
LOCK_VARIABLE = 'TELVAR_RUN_LOCK_FD'


def lock_holder(fd):
    try:
        data = os.pread(fd, 32, 0)
    except OSError:
        return 0
    match = re.match(rb'^([0-9]{1,9})', data)
    return int(match.group(1)) if match else 0


def write_holder(fd, pid):
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, b'%d\n' % pid, 0)
    except OSError:
        pass  # the lock is held all the same; a turned-away run is told less


def take_run_lock(paths):
    """Takes the run lock without waiting, as the utility does: its
    directory root's alone, the file a regular file of root's, never through
    a link. Returns (descriptor, None), or (None, why not)."""
    path = paths['lock_file']
    directory = os.path.dirname(path)
    try:
        os.mkdir(directory, 0o755)
    except FileExistsError:
        pass
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        st = os.fstat(dfd)
        if st.st_uid != os.geteuid() or st.st_mode & 0o022:
            return None, 'cannot take the lock %s: %s is not a directory of this user that only it can write' % (
                path, directory)
        try:
            fd = os.open(os.path.basename(path), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK, 0o600,
                         dir_fd=dfd)
        except OSError as e:
            return None, 'cannot take the lock %s: %s' % (path, 'it is a symbolic link' if e.errno == errno.ELOOP
                                                            else e.strerror)
    finally:
        os.close(dfd)
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
        os.close(fd)
        return None, 'cannot take the lock %s: it is not a regular file of this user' % path
    if st.st_mode & 0o7777 != 0o600:
        os.fchmod(fd, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = 0
        for _ in range(20):  # the holder writes its number right after it took the lock
            holder = lock_holder(fd)
            if holder:
                break
            time.sleep(0.005)
        os.close(fd)
        return None, 'another firmware run is in progress (%s holds %s)' % (
            'process %d' % holder if holder else 'a process', path)
    write_holder(fd, os.getpid())
    return fd, None


def record_path(paths, name):
    work = paths['work_dir']
    if not os.path.isdir(work):
        os.makedirs(work, 0o700)
    path = os.path.join(work, name)
    if os.path.lexists(path):
        os.unlink(path)
    return path


# A record waits on the server as fleet-records/<rollout>.<attempt>.tar.gz
# until the controller has it in place: a session lost during the step
# leaves it there for the next run (or fleet_collect.yml) to bring back.


def run_step(module, word, step):
    """Runs step(module, paths) as the module's work: a failure of the
    system says what failed in the server's own words (a full /var: "No
    space left on device"), as "WORD on HOST failed: ...", not a traceback."""
    try:
        step(module, module.params['paths'])
    except (OSError, tarfile.TarError) as e:
        where = ' (%s)' % e.filename if getattr(e, 'filename', None) else ''
        module.fail_json(msg='%s on %s failed: %s%s' % (word, module.params.get('host') or 'the server',
                                                      getattr(e, 'strerror', None) or str(e), where))
