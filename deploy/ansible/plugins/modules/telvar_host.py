#!/usr/bin/python
# -*- coding: utf-8 -*-
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_host
short_description: One server's part of a NIC firmware rollout in one step
author:
  - telvarnicfwupg developers
description:
  - On a server. C(upgrade) unpacks the firmware repository's archive, checks
    it against its manifest and puts it in place, reads the report before,
    and starts the silent upgrade detached from the SSH session (a transient
    systemd unit where systemd runs, otherwise a session of its own), whose
    network restart may cut the session. The run keeps the run lock, handed
    down to it, until its record is written. Once the run has ended, C(upgrade)
    or C(finish) identifies the backups it took, reads the report after,
    the log's and the run's own history records, and packs the server's
    record into one archive for the controller. C(collect) sends the
    records the server kept (a run whose controller never heard its end).
    C(save) saves every adapter's NVRAM into one archive. C(restore) writes
    chosen backups back with C(telvar-nvram MAC restore), one restore run
    per adapter in the server's history, each read back.
  - The module has a controller half, an action plugin of the same name.
    For C(upgrade) and C(collect) it fills in C(host) and C(delivered), for
    C(upgrade) it sends C(firmware_local) as a file over the task's
    connection into Ansible's temporary directory on the server and names
    it in C(firmware_archive), and it writes every record the server sends
    back under C(rollouts) on the controller, in the same task. For
    C(upgrade) it waits for the server to come back when the run's network
    restart cut the connection (C(come_back_timeout)), then asks with
    C(finish) for the record.
  - The firmware archive is read a block at a time, checked against
    C(firmware_sha256) before it is unpacked, and removed once unpacked;
    memory on the server does not grow with the repository.
options:
  action:
    description: What to do.
    type: str
    required: true
    choices: [upgrade, finish, collect, save, restore]
  wait:
    description: Seconds the server waits for the detached run to end before it answers (upgrade, finish).
    type: int
    default: 0
  come_back_timeout:
    description:
      - Seconds the controller waits for a server whose connection the run cut to answer again (upgrade);
        a server silent for longer did not come back after the network restart. Read by the controller half.
    type: int
    default: 300
  machine_wait:
    description:
      - Seconds an upgrade waits for the fleet run of another inventory name of the same machine, or of
        another controller, to end before it starts its own (upgrade). A run of the utility started
        otherwise, holding the run lock, fails the step at once.
    type: int
    default: 3600
  hold:
    description:
      - Seconds the detached run keeps the run lock after the utility ended, for its record to be written
        (upgrade); the controller half sets it from C(come_back_timeout).
    type: int
    default: 600
  paths:
    description: The utility's fixed paths (utility, nvram_tool, flasher, image_dir, backup_dir, log_file, history_file, lock_file, work_dir).
    type: dict
    required: true
  firmware_archive:
    description: The firmware archive on the server (upgrade); the controller half sends it there. Removed once read.
    type: path
    default: ''
  firmware_sha256:
    description:
      - SHA-256 of the firmware archive as the controller packed it (upgrade); an archive on the server
        with other bytes is refused before anything is unpacked.
    type: str
    default: ''
  attempt:
    description: The number of this run of the rollout, for the record's name (upgrade).
    type: int
    default: 0
  delivered:
    description: Records of this server (ROLLOUT.ATTEMPT) that are on the controller; the server removes its copies (upgrade, collect).
    type: list
    elements: str
    default: []
  manifest_sha256:
    description: SHA-256 of the manifest checked on the controller (upgrade).
    type: str
    default: ''
  force:
    description: Upgrade with -F.
    type: bool
    default: false
  components:
    description: Version keys of the report compared before and after.
    type: list
    elements: str
    default: []
  rollout:
    description: The rollout's name, for the record.
    type: str
    default: ''
  host:
    description: The host's inventory name, for the record.
    type: str
    default: ''
  restore_points:
    description: The backups to write back (restore), each with mac, file and sha1.
    type: list
    elements: dict
    default: []
  restore_archive:
    description: The controller's copies of those backups, pushed as one archive (restore).
    type: path
    default: ''
  rollouts:
    description:
      - The controller's rollouts directory (<telvar_fleet_dir>/rollouts), where the records the server
        sends are written (upgrade, collect). Read by the controller half; required for those actions.
    type: path
  firmware_local:
    description:
      - The checked firmware archive on the controller (upgrade), sent to the server as a file. Read by
        the controller half; required for that action.
    type: path
notes:
  - Needs Python 3 and flock on the server, and the utility at its fixed paths.
  - Check mode is not supported.
'''

EXAMPLES = r'''
- name: Check the firmware, upgrade and bring the record back
  telvar.fleet.telvar_host:
    action: upgrade
    paths: "{{ telvar_paths }}"
    firmware_local: "{{ telvar_firmware.archive }}"
    firmware_sha256: "{{ telvar_firmware.archive_sha256 }}"
    manifest_sha256: "{{ telvar_firmware.manifest_sha256 }}"
    components: [boot_code, pxe, iscsi, clp, ipmi, ump]
    rollout: 2026-12-fw
    attempt: 1
    rollouts: /srv/telvar-fleet/rollouts
  register: telvar_upgrade

- name: Bring the records a host kept to the controller
  telvar.fleet.telvar_host:
    action: collect
    paths: "{{ telvar_paths }}"
    rollouts: /srv/telvar-fleet/rollouts

- name: Save every adapter's NVRAM into one archive on the host
  telvar.fleet.telvar_host:
    action: save
    paths: "{{ telvar_paths }}"
  register: telvar_save
'''

RETURN = r'''
record:
  description:
    - The archive on the server to fetch (save); the record's directory on the controller (upgrade).
  type: str
  returned: success
  sample: /var/opt/telvar/fleet-save.tar.gz
records:
  description:
    - The records the server sent, this run's last (upgrade, collect); as the task returns it, the
      record directories the controller half wrote.
  type: list
  elements: str
  returned: upgrade, collect
exit_code:
  description: The exit code of C(telvarnicfwupg -s) (upgrade); 0 flashed, 2 nothing done, 3 errors.
  type: int
  returned: upgrade
  sample: 0
done:
  description: Whether the detached run has ended and its record is in C(records) (upgrade, finish).
  type: bool
  returned: upgrade, finish
came_back:
  description:
    - False when the server did not answer again within C(come_back_timeout) after its connection was cut
      (upgrade); its record stays on the server for C(collect).
  type: bool
  returned: upgrade
detached:
  description: How the run was detached from the session, C(systemd-run) or C(setsid) (upgrade).
  type: str
  returned: upgrade
stdout:
  description: What the upgrade printed on standard output (upgrade).
  type: str
  returned: upgrade
stderr:
  description: What the upgrade printed on standard error (upgrade).
  type: str
  returned: upgrade
changes:
  description: The versions that changed between the reports before and after (mac, component, before, after).
  type: list
  elements: dict
  returned: upgrade
errors:
  description: What is missing from the record (upgrade); empty when it is whole.
  type: list
  elements: str
  returned: upgrade
adapters:
  description: The number of adapters whose NVRAM was saved (save).
  type: int
  returned: save
runs:
  description:
    - One entry per restored adapter (restore) with the backup, when it was saved (image_saved), what
      it holds (image_holds), what it changed (changes), the exit code of its
      C(telvar-nvram MAC restore) and whether the NVRAM read back is the backup (back).
  type: list
  elements: dict
  returned: restore
back:
  description: The MACs of the adapters that are their backups again, byte for byte (restore).
  type: list
  elements: str
  returned: restore
pushed:
  description: The backups put back on the server from the controller's copies (restore).
  type: list
  elements: str
  returned: restore
versions:
  description: The installed versions of every adapter after the restore, by MAC (restore).
  type: dict
  returned: restore
'''

import array
import base64
import ctypes
import errno
import fcntl
import hashlib
import json
import os
import re
import signal
import socket
import stat
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_fleet_files import (
    MANIFEST, ROLLOUT_NAME, check_tree, file_digest, first_flash_backups, pack_members, unpack)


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


def report(module, paths, when):
    rc, out, err = run([paths['nvram_tool'], 'report', '--json'])
    if rc != 0:
        return None, '%s report (%s) ended with exit code %d: %s' % (paths['nvram_tool'], when, rc, text(err).strip())
    try:
        return json.loads(text(out)), None
    except ValueError:
        return None, '%s report (%s) wrote no JSON document' % (paths['nvram_tool'], when)


def list_backups(directory):
    """path -> (mtime_ns, mtime) of every regular file in the backup directory."""
    out = {}
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return out
    for e in entries:
        try:
            st = e.stat(follow_symlinks=False)
        except OSError:
            continue
        if e.is_file(follow_symlinks=False):
            out[e.path] = (st.st_mtime_ns, st.st_mtime)
    return out


def size_of(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return None


def read_from(path, offset):
    """What path holds from byte offset on (all of it when the file is now
    shorter: it was replaced), and the whole file."""
    try:
        with open(path, 'rb') as f:
            whole = f.read()
    except OSError:
        return None, None
    if offset is None or offset > len(whole):
        offset = 0
    return whole[offset:], whole


def history_records(data):
    records = []
    for line in text(data or b'').splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict):
            records.append(record)
    return records


def archive_fault(archive, expected):
    """None when archive is a regular file whose SHA-256 is expected (read
    a block at a time, never through a link); else the reason."""
    if not re.match(r'^[0-9a-fA-F]{64}$', expected or ''):
        return 'cannot be checked: the controller gave no SHA-256 of the archive it packed'
    try:
        fd = os.open(archive, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as e:
        return 'cannot be read: %s' % e.strerror
    digest = hashlib.sha256()
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        return 'is not a regular file'
    with os.fdopen(fd, 'rb') as f:
        try:
            for block in iter(lambda: f.read(1 << 16), b''):
                digest.update(block)
        except OSError as e:
            return 'cannot be read: %s' % e.strerror
    if digest.hexdigest() != expected.lower():
        return 'is not the archive the controller packed (SHA-256 %s, not %s)' % (digest.hexdigest(), expected.lower())
    return None


def install_firmware(module, paths, archive, manifest_sha256, pending):
    """Unpacks the pushed repository beside the image directory, checks it
    against the manifest the controller checked, and only then puts it in
    place of the old one: a server never runs on a repository that differs
    from the manifest, nor on leftovers of an earlier one."""
    image_dir = paths['image_dir'].rstrip('/')
    staging = image_dir + '.new'
    old = image_dir + '.old'
    # The archive is the one the controller packed from the checked copy,
    # byte for byte, or nothing of it is unpacked.
    fault = archive_fault(archive, module.params['firmware_sha256'])
    if fault:
        if os.path.lexists(archive) and not os.path.isdir(archive):
            os.unlink(archive)
        module.fail_json(msg='the firmware archive %s on %s %s; nothing was flashed'
                         % (archive, module.params['host'] or 'the server', fault), records=send(pending))
    for d in (staging, old):
        if os.path.lexists(d):
            shutil.rmtree(d)
    os.mkdir(staging, 0o755)
    try:
        _, problems = unpack(archive, staging, lambda name, is_dir: True, 0o644, 0o755)
        if not problems:
            manifest = os.path.join(staging, MANIFEST)
            if not os.path.isfile(manifest) or file_digest(manifest) != manifest_sha256:
                problems = ['%s on the server is not the manifest checked on the controller' % MANIFEST]
            else:
                problems = check_tree(staging)
        if problems:
            shutil.rmtree(staging)
            module.fail_json(msg='the firmware pushed to %s does not match its manifest, nothing was flashed: %s'
                             % (module.params['host'] or 'the server', '; '.join(problems)), problems=problems,
                             records=send(pending))
        if not os.path.lexists(image_dir):
            os.rename(staging, image_dir)
        elif exchange(staging, image_dir):
            shutil.rmtree(staging)
        else:
            # A file system without the exchange: two renames, still under
            # the run lock that every run of the utility takes.
            os.rename(image_dir, old)
            os.rename(staging, image_dir)
            shutil.rmtree(old)
    finally:
        if os.path.lexists(archive):
            os.unlink(archive)


def exchange(a, b):
    """Swaps the directories a and b in one step (renameat2 with
    RENAME_EXCHANGE): a reader of b sees the old tree or the new one, never
    none or a mix. False where the system or file system cannot."""
    try:
        call = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        return False
    at_fdcwd, rename_exchange = -100, 2
    if call(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) == 0:
        return True
    error = ctypes.get_errno()
    if error in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(error, os.strerror(error), b)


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


def changes_between(before, after, components, host):
    old = {a.get('mac'): a.get('versions', {}) for a in before.get('adapters', [])}
    out = []
    for a in after.get('adapters', []):
        for c in components:
            was = old.get(a.get('mac'), {}).get(c, '')
            now = a.get('versions', {}).get(c, '')
            if was != now:
                out.append({'host': host, 'mac': a.get('mac'), 'component': c, 'before': was, 'after': now})
    return out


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
_RECORD = re.compile(r'^(.+)\.([1-9][0-9]{0,8})\.tar\.gz$')


def host_tag(host):
    """The file name for the inventory name host: one machine may be
    listed under several names, and each name's runs and records are its
    own."""
    if ROLLOUT_NAME.match(host or '') and len(host) <= 64:
        return host
    return 'name-' + hashlib.sha256((host or '').encode()).hexdigest()[:16]


def records_dir(paths, host=None):
    """fleet-records/<host>/; fleet-records/ itself holds records from before
    records had a host's folder (anybody's)."""
    directory = os.path.join(paths['work_dir'], 'fleet-records')
    if host is not None:
        directory = os.path.join(directory, host_tag(host))
    os.makedirs(directory, 0o700, exist_ok=True)
    return directory


def pending_records(paths, delivered, host):
    """Removes the records of host that the controller has (delivered,
    ROLLOUT.ATTEMPT) and returns the others, oldest attempt first, as
    (rollout, attempt, path)."""
    out = []
    for directory in (records_dir(paths, host), records_dir(paths)):
        for name in sorted(os.listdir(directory)):
            match = _RECORD.match(name)
            if not match or not ROLLOUT_NAME.match(match.group(1)):
                continue
            path = os.path.join(directory, name)
            if '%s.%s' % (match.group(1), match.group(2)) in delivered:
                os.unlink(path)
            elif os.path.isfile(path):
                out.append((match.group(1), int(match.group(2)), path))
    return sorted(out, key=lambda r: (r[0], r[1]))


def send(records):
    out = []
    for rollout, attempt, path in records:
        with open(path, 'rb') as f:
            out.append({'rollout': rollout, 'attempt': attempt, 'data': base64.b64encode(f.read()).decode()})
    return out


def collect(module, paths):
    finish_ended_runs(paths)
    module.exit_json(changed=False, records=send(pending_records(paths, set(module.params['delivered']),
                                                                 module.params['host'])))


# A run of the utility goes on detached from the SSH session that starts it:
# its network restart cuts that session (the management network runs over
# the adapters it flashes, or over the service it stops). Each run has a
# directory fleet-runs/<rollout>.<attempt>/ beside the records: state.json
# (what was read before the run), the run's output and, once it ended, its
# exit code. Whichever step of this module comes next (the controller's
# wait, a collect, the next upgrade) turns a run that ended into its record.
#
# The run holds the run lock handed down to it (descriptor $LOCK) from
# before the firmware was installed; once the utility ended, it names itself
# in the lock file and keeps the lock until its record is written (the step
# that writes it removes state.json) or for HOLD seconds at most.
_RUN_SCRIPT = r"""cd "$1" || exit 125
lock_file=$2 hold=$3
shift 3
: > running
"$@" > stdout 2> stderr &
echo $! > pid
wait $!
echo $? > exit_code.part && mv -f exit_code.part exit_code
printf '%s\n' "$$" 1<> "$lock_file"
waited=0
while [ -e state.json ] && [ "$waited" -lt "$((hold * 5))" ]; do sleep 0.2; waited=$((waited + 1)); done
"""

# Receives the run lock's descriptor over the socket $1 and starts $2...
# with it: a transient systemd unit inherits no descriptor of its caller.
_RECEIVER = r"""
import array, os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
fds = array.array('i')
_, ancillary, _, _ = s.recvmsg(1, socket.CMSG_LEN(fds.itemsize))
for level, kind, data in ancillary:
    if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
        fds.frombytes(data[:len(data) - len(data) % fds.itemsize])
s.close()
if len(fds) != 1:
    sys.exit(125)
os.set_inheritable(fds[0], True)
os.environ['TELVAR_RUN_LOCK_FD'] = str(fds[0])
os.execv(sys.argv[2], sys.argv[2:])
"""


def runs_dir(paths):
    directory = os.path.join(paths['work_dir'], 'fleet-runs')
    os.makedirs(directory, 0o700, exist_ok=True)
    return directory


def run_dir_of(paths, rollout, attempt, host):
    directory = os.path.join(runs_dir(paths), host_tag(host))
    os.makedirs(directory, 0o700, exist_ok=True)
    return os.path.join(directory, '%s.%d' % (rollout, attempt))


def all_run_dirs(paths):
    """Every run directory of every name this machine was reached by (and
    those from before runs had a name's folder)."""
    top = runs_dir(paths)
    out = []
    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        if name.startswith('.') or not os.path.isdir(path) or os.path.islink(path):
            continue
        if os.path.isfile(os.path.join(path, 'state.json')):
            out.append(path)
            continue
        out += [os.path.join(path, run) for run in sorted(os.listdir(path))
                if os.path.isfile(os.path.join(path, run, 'state.json'))]
    return out


def systemd_runs():
    """Whether systemd manages this machine (as sd_booted(3) tells it)."""
    return os.path.isdir('/run/systemd/system') and shutil.which('systemd-run') is not None


def start_detached(module, paths, run_dir, argv, unit, lock, hold):
    """Starts argv detached from this session, in run_dir, under the lock
    run_dir/job.lock held for the run's whole life, handing the run lock
    (descriptor lock) down to it: a transient systemd unit where systemd
    runs, else a session of its own. Returns how."""
    socket_path = os.path.join(run_dir, 'handover.sock')
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(socket_path)
    listener.listen(1)
    listener.settimeout(10)
    # By its path: a transient unit does not search the caller's PATH.
    job = [sys.executable, '-c', _RECEIVER, socket_path, shutil.which('flock') or '/usr/bin/flock',
           os.path.join(run_dir, 'job.lock'), '/bin/sh', '-c', _RUN_SCRIPT, 'sh', run_dir, paths['lock_file'],
           str(hold)] + argv
    if systemd_runs():
        how = 'systemd-run'
        command = ['systemd-run', '--unit', unit, '--description', 'NIC firmware rollout step', '--collect',
                   '--quiet', '--service-type=exec']
        # The simulated library's settings reach the run as they reach this
        # session (rehearsal and test machines).
        command += ['--setenv=%s=%s' % (k, v) for k, v in sorted(os.environ.items()) if k.startswith('MIVO_')]
        rc, _, err = run(command + ['--'] + job)
        if rc != 0:
            module.fail_json(msg='systemd-run could not start the upgrade (exit code %d): %s; nothing was flashed'
                             % (rc, text(err).strip()))
    else:
        how = 'setsid'
        try:
            subprocess.Popen(job, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True, close_fds=True)
        except OSError as e:
            module.fail_json(msg='the upgrade could not be started: %s; nothing was flashed' % e.strerror)
    try:
        connection, _ = listener.accept()
        with connection:
            connection.sendmsg([b'L'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [lock]))])
    except OSError as e:
        module.fail_json(msg='the run lock was not handed to the upgrade (%s: %s); nothing was flashed'
                         % (how, e.strerror or 'no answer within 10 s'))
    finally:
        listener.close()
        os.unlink(socket_path)
    # The run has started once it holds its lock and said so.
    for _ in range(400):
        if os.path.exists(os.path.join(run_dir, 'running')):
            return how
        time.sleep(0.025)
    module.fail_json(msg='the upgrade did not start within 10 s (%s)' % how)


def job_gone(run_dir):
    """Whether the detached run has ended without writing its exit code (a
    reboot, a kill): its lock is free."""
    try:
        fd = os.open(os.path.join(run_dir, 'job.lock'), os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def read_small(path):
    try:
        with open(path, 'rb') as f:
            return f.read(1 << 20)
    except OSError:
        return b''


def run_ended(run_dir):
    """(ended, exit code or None) of the detached run in run_dir."""
    data = read_small(os.path.join(run_dir, 'exit_code')).strip()
    if data:
        try:
            return True, int(data)
        except ValueError:
            return True, None
    return job_gone(run_dir) and not os.path.exists(os.path.join(run_dir, 'exit_code')), None


def wait_for_run(run_dir, seconds):
    deadline = time.monotonic() + seconds
    while True:
        ended, rc = run_ended(run_dir)
        if ended or time.monotonic() >= deadline:
            return ended, rc
        time.sleep(0.05)


def run_lines(data, pid):
    """The history lines, as written, of the utility's run with process ID
    pid among the lines data, with their records: a record names its run
    "<time>-<pid>", so that the lines of any other run in between are left
    out."""
    tail = '-%d' % pid if pid else None
    lines, records = [], []
    for line in (data or b'').splitlines(True):
        parsed = history_records(line)
        if parsed and (tail is None or str(parsed[0].get('run', '')).endswith(tail)):
            lines.append(line if line.endswith(b'\n') else line + b'\n')
            records.append(parsed[0])
    return b''.join(lines), records


def finish_run(paths, run_dir, rc):
    """Turns the ended run in run_dir into its record (in the records'
    directory) and removes run_dir."""
    with open(os.path.join(run_dir, 'state.json')) as f:
        state = json.load(f)
    out = read_small(os.path.join(run_dir, 'stdout'))
    err = read_small(os.path.join(run_dir, 'stderr'))
    try:
        pid = int(read_small(os.path.join(run_dir, 'pid')).strip() or 0)
    except ValueError:
        pid = 0
    errors = [] if rc is not None else ['the run of %s ended without an exit code (the machine was restarted, or the '
                                        'run was killed)' % paths['utility']]
    backups_before = {k: tuple(v) for k, v in state['backups_before'].items()}
    taken = []
    for path, (ns, mtime) in sorted(list_backups(paths['backup_dir']).items(), key=lambda kv: (kv[1][0], kv[0])):
        if path not in backups_before or backups_before[path][0] != ns:
            taken.append({'path': path, 'file': os.path.basename(path), 'mtime': mtime, 'sha1': file_digest(path, 'sha1')})
    after, error = report(None, paths, 'after')
    errors += [error] if error else []
    run_log, whole_log = read_from(paths['log_file'], state['log_size'])
    new_history, _ = read_from(paths['history_file'], state['history_size'])
    run_history, records = run_lines(new_history, pid)
    # The backup given to the first flasher run on an adapter holds its
    # NVRAM from before the run: the history says which one, in the order
    # of the runs, whatever the files' times say.
    restore_points, problems = first_flash_backups(records, {b['file']: b['sha1'] for b in taken})
    errors += problems
    before = state['before']
    host = state['host']
    manifest = {
        'rollout': state['rollout'],
        'attempt': state['attempt'],
        'host': host,
        'exit_code': rc,
        'force': state['force'],
        'detached': state.get('detached', ''),
        'backups': [{k: v for k, v in b.items() if k != 'path'} for b in taken],
        'restore_points': restore_points,
        'changes': changes_between(before, after or {}, state['components'], host),
        'flashes': [dict(r, host=host) for r in records if r.get('event') == 'flash'],
        'errors': errors,
        'stdout': text(out),
        'stderr': text(err),
        'reason': run_reason(rc, text(err), run_log, errors),
    }

    # The same layout as Ansible's to_nice_json, which wrote these before.
    def nice(doc):
        return (json.dumps(doc, indent=4, sort_keys=True) + '\n').encode()
    members = [('report-before.json', nice(before)),
               ('run.log', (run_log or b'').rstrip(b'\n') + b'\n'),
               ('history.jsonl', run_history)]
    if after is not None:
        members.append(('report-after.json', nice(after)))
    if whole_log is not None:
        members.append(('nicfwupg.log', whole_log))
    for b in taken:
        with open(b['path'], 'rb') as f:
            members.append(('backups/' + b['file'], f.read()))
    members.append(('manifest.json', nice(manifest)))
    record = os.path.join(records_dir(paths, host), '%s.%d.tar.gz' % (state['rollout'], state['attempt']))
    pack_members(members, record + '.part')
    os.rename(record + '.part', record)
    # The run keeps the run lock until its record is written: it ends
    # (and so lets the lock go) once state.json is gone.
    os.unlink(os.path.join(run_dir, 'state.json'))
    for _ in range(100):
        if job_gone(run_dir):
            break
        time.sleep(0.05)
    shutil.rmtree(run_dir)


def run_reason(rc, err, run_log, errors):
    """Why a run failed, in the utility's own words: its last error line in
    the log for a run with errors, its line on standard error for a run
    turned away (another run holds the run lock), else what the record
    lacks or the exit code; empty for a run that did not fail."""
    lines = [line.strip() for line in err.splitlines() if line.strip()]
    logged = [line.strip() for line in text(run_log or b'').splitlines() if 'ERROR' in line]
    if rc in (0, 2) and not lines and not errors:
        return ''
    if rc not in (0, 2) and logged:
        return logged[-1]
    if lines:
        return lines[-1]
    return errors[-1] if errors else 'exit code %s' % rc


def finish_ended_runs(paths):
    """Turns every ended run this server holds into its record."""
    with RunsLock(paths):
        return finish_ended(paths)


def finish_ended(paths):
    """finish_ended_runs under RunsLock, held by the caller; returns the run
    directories of the runs that go on."""
    going_on = []
    for run_dir in all_run_dirs(paths):
        ended, rc = run_ended(run_dir)
        if ended:
            finish_run(paths, run_dir, rc)
        else:
            going_on.append(run_dir)
    return going_on


class RunsLock(object):
    """The server's steps that turn runs into records, one at a time: a step
    whose session was cut goes on and may meet the controller's next one."""

    def __init__(self, paths):
        self.path = os.path.join(runs_dir(paths), '.lock')

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *_):
        os.close(self.fd)


def answer(module, paths, rollout, attempt, wait, delivered):
    """Waits up to wait seconds for the run of rollout.attempt; returns its
    record (and the others the server keeps) once it ended, else says that
    it goes on (done: false)."""
    host = module.params['host']
    run_dir = run_dir_of(paths, rollout, attempt, host)
    wait_for_run(run_dir, wait)
    with RunsLock(paths):
        if os.path.isfile(os.path.join(run_dir, 'state.json')):
            ended, rc = run_ended(run_dir)
            if not ended:
                module.exit_json(changed=True, done=False, records=[])
            finish_run(paths, run_dir, rc)
        pending = pending_records(paths, delivered, host)
    mine = [r for r in pending if (r[0], r[1]) == (rollout, attempt) and os.path.dirname(r[2]) ==
            records_dir(paths, host)]
    if not mine and step_waiting(run_dir + '.waiting'):
        module.exit_json(changed=False, done=False, records=[])
    if not mine:
        module.fail_json(msg='no upgrade of rollout %s attempt %d was started on %s'
                         % (rollout, attempt, module.params['host']), records=send(pending))
    manifest = read_manifest(mine[0][2])
    module.exit_json(changed=manifest.get('exit_code') == 0, done=True, exit_code=manifest.get('exit_code'),
                     stdout=manifest.get('stdout', ''), stderr=manifest.get('stderr', ''),
                     detached=manifest.get('detached', ''),
                     records=send([r for r in pending if r is not mine[0]] + mine),
                     changes=manifest.get('changes', []), errors=manifest.get('errors', []))


def step_waiting(marker):
    """Whether the upgrade step that wrote marker still waits for the
    machine."""
    try:
        pid = int(read_small(marker).strip() or 0)
        os.kill(pid, 0)
        return pid > 0
    except (ValueError, OSError):
        return False


def upgrade(module, paths):
    p = module.params
    # A session lost before the run started must not end the step half-way.
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    if not ROLLOUT_NAME.match(p['rollout']) or p['attempt'] < 1:
        module.fail_json(msg='the rollout needs a name and an attempt number')
    archive = p['firmware_archive'] or os.path.join(paths['work_dir'], 'fleet-firmware.tar.gz')
    run_dir = run_dir_of(paths, p['rollout'], p['attempt'], p['host'])
    deadline = time.monotonic() + p['machine_wait']
    # While this step waits for another run, the controller's finish (its
    # session cut by that run's network restart) is told to go on asking.
    waiting = run_dir + '.waiting'
    with open(waiting, 'w') as f:
        f.write('%d\n' % os.getpid())
    try:
        wait_for_machine(module, paths, archive, run_dir, deadline)
    finally:
        os.unlink(waiting)
    # This attempt's run (started now, or by a step whose answer was lost:
    # never a second one): its record once it ended.
    answer(module, paths, p['rollout'], p['attempt'], p['wait'], set(p['delivered']))


def wait_for_machine(module, paths, archive, run_dir, deadline):
    """Starts this step's run once no other fleet run goes on on the
    machine; returns at once when this attempt's run was started before."""
    p = module.params
    while True:
        with RunsLock(paths):
            going_on = finish_ended(paths)
            pending = pending_records(paths, set(p['delivered']), p['host'])
            if os.path.isfile(os.path.join(run_dir, 'state.json')) or run_dir in going_on:
                break
            if any(r[:2] == (p['rollout'], p['attempt']) for r in pending):
                break
            if not going_on:
                start_run(module, paths, archive, run_dir, pending)
                return
        # This machine runs another name's step (one machine listed twice,
        # or another controller's rollout): its run goes first.
        if time.monotonic() >= deadline:
            if os.path.lexists(archive):
                os.unlink(archive)
            module.fail_json(msg='%s waited %d s for the fleet run %s on this machine to end; nothing was changed'
                             % (p['host'], p['machine_wait'], ', '.join(os.path.relpath(d, runs_dir(paths)) for d in going_on)),
                             records=send(pending))
        time.sleep(1)


def start_run(module, paths, archive, run_dir, pending):
    """Under RunsLock, with no other run going on: takes the run lock,
    installs the firmware, reads the report before and starts the run,
    which keeps the lock until its record is written."""
    p = module.params
    if not os.access(paths['utility'], os.X_OK):
        if os.path.lexists(archive):
            os.unlink(archive)
        module.fail_json(msg='%s is missing on %s and telvar_package_deb names no package to install'
                         % (paths['utility'], p['host']), records=send(pending))
    lock, busy = take_run_lock(paths)
    if busy:
        if os.path.lexists(archive):
            os.unlink(archive)
        module.fail_json(msg='%s on %s; nothing was changed' % (busy, p['host'] or 'the server'),
                         records=send(pending))
    install_firmware(module, paths, archive, p['manifest_sha256'], pending)

    before, error = report(module, paths, 'before')
    if error:
        module.fail_json(msg=error + '; nothing was flashed', records=send(pending))
    if os.path.lexists(run_dir):
        shutil.rmtree(run_dir)
    os.mkdir(run_dir, 0o700)
    state = {
        'rollout': p['rollout'], 'attempt': p['attempt'], 'host': p['host'], 'force': p['force'],
        'components': p['components'], 'before': before,
        'backups_before': list_backups(paths['backup_dir']),
        'log_size': size_of(paths['log_file']), 'history_size': size_of(paths['history_file']),
    }
    argv = [paths['utility'], '-s'] + (['-F'] if p['force'] else [])
    unit = 'telvar-fleet-%s-%d-%s' % (re.sub(r'[^A-Za-z0-9_.-]', '_', p['rollout']), p['attempt'],
                                      host_tag(p['host']))
    with open(os.path.join(run_dir, 'state.json.part'), 'w') as f:
        json.dump(state, f)
    os.rename(os.path.join(run_dir, 'state.json.part'), os.path.join(run_dir, 'state.json'))
    state['detached'] = start_detached(module, paths, run_dir, argv, unit, lock, p['hold'])
    os.close(lock)
    with open(os.path.join(run_dir, 'state.json.part'), 'w') as f:
        json.dump(state, f)
    os.rename(os.path.join(run_dir, 'state.json.part'), os.path.join(run_dir, 'state.json'))


def finish(module, paths):
    """The controller's wait for a run started by upgrade: its record once
    it ended (turned into its record by this step or by an earlier one)."""
    p = module.params
    if not ROLLOUT_NAME.match(p['rollout']) or p['attempt'] < 1:
        module.fail_json(msg='the rollout needs a name and an attempt number')
    answer(module, paths, p['rollout'], p['attempt'], p['wait'], set(p['delivered']))


def read_manifest(archive):
    try:
        with tarfile.open(archive, 'r:*') as tar:
            return json.load(tar.extractfile('manifest.json'))
    except (OSError, KeyError, ValueError, tarfile.TarError):
        return {}


def save(module, paths):
    """Every adapter's whole NVRAM, saved with telvar-nvram into a private
    temporary directory, goes into one archive as images/<MAC>.bin."""
    doc, error = report(module, paths, 'before saving')
    if error:
        module.fail_json(msg=error)
    members = []
    scratch = tempfile.mkdtemp(prefix='telvar-nvram.')
    try:
        for a in doc.get('adapters', []):
            mac = a.get('mac', '')
            target = os.path.join(scratch, mac + '.bin')
            rc, _, err = run([paths['nvram_tool'], mac, 'save', target])
            if rc != 0:
                module.fail_json(msg='%s %s save ended with exit code %d: %s'
                                 % (paths['nvram_tool'], mac, rc, text(err).strip()))
            with open(target, 'rb') as f:
                members.append(('images/%s.bin' % mac, f.read()))
    finally:
        shutil.rmtree(scratch)
    archive = record_path(paths, 'fleet-save.tar.gz')
    pack_members(members, archive)
    module.exit_json(changed=False, record=archive, adapters=len(members))


def restore(module, paths):
    """Writes the first backup a rollout took of each adapter back, each with
    telvar-nvram MAC restore: a restore run of the server's own, under the
    utility's run lock, in its log and history, read back byte for byte. A
    backup the server lost comes from the pushed archive of the
    controller's copies: under its own name, or beside a file that a later
    run put there as NAME.<rollout>.bin, so that no backup is ever
    overwritten."""
    p = module.params
    points = p['restore_points']
    pushed = p['restore_archive']
    lock, busy = take_run_lock(paths)
    if busy:
        if pushed and os.path.lexists(pushed):
            os.unlink(pushed)
        module.fail_json(msg='%s on %s; nothing was restored' % (busy, p['host'] or 'the server'))
    copies = {}
    if pushed:
        try:
            with tarfile.open(pushed, 'r:*') as tar:
                for m in tar.getmembers():
                    if m.isfile():
                        copies[os.path.basename(m.name)] = tar.extractfile(m).read()
        finally:
            os.unlink(pushed)
    images = []
    for point in points:
        name = str(point.get('file', ''))
        if name in ('', '.', '..') or '/' in name or not point.get('mac') or not point.get('sha1'):
            module.fail_json(msg='the restore point %r is not one' % (point,))
        path = os.path.join(paths['backup_dir'], name)
        if os.path.isfile(path) and file_digest(path, 'sha1') == point['sha1']:
            images.append((point['mac'], path, False))
            continue
        if os.path.lexists(path):
            path = os.path.join(paths['backup_dir'], '%s.%s.bin' % (name, p['rollout']))
        if os.path.isfile(path) and file_digest(path, 'sha1') == point['sha1']:
            images.append((point['mac'], path, False))
            continue
        data = copies.get(name)
        if data is None or hashlib.sha1(data).hexdigest() != point['sha1']:
            module.fail_json(msg='the backup %s is neither on the server nor among the copies pushed' % name)
        if os.path.lexists(path):
            module.fail_json(msg='%s exists and is not the backup %s; nothing was restored' % (path, name))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, 'wb') as f:
            f.write(data)
        images.append((point['mac'], path, True))

    runs = []
    for mac, path, _ in images:
        rc, out, err = run([paths['nvram_tool'], mac, 'restore', path, '--json'], lock)
        try:
            result = json.loads(text(out))
        except ValueError:
            result = None
        if not isinstance(result, dict):
            module.fail_json(msg='%s %s restore %s ended with exit code %d and wrote no result: %s'
                             % (paths['nvram_tool'], mac, path, rc, text(err).strip()), runs=runs)
        runs.append({'mac': mac, 'image': path, 'exit_code': rc, 'image_saved': result.get('image_saved', ''),
                     'image_holds': result.get('image_holds', ''), 'changes': result.get('changes', ''),
                     'back': bool(result.get('back')), 'stderr': text(err)})
        if rc != 0 or not result.get('back'):
            # The utility's own last line says why (another run holds the
            # lock, the flasher failed, the NVRAM read back differs).
            reason = [line for line in text(err).splitlines() if line.strip()]
            module.fail_json(msg='%s %s restore %s ended with exit code %d; not back to the state before rollout '
                             '%s: %s' % (paths['nvram_tool'], mac, path, rc, p['rollout'],
                                         reason[-1].strip() if reason else ''), runs=runs)
    after, error = report(module, paths, 'after the restore')
    if error:
        module.fail_json(msg=error, runs=runs)
    module.exit_json(changed=bool(runs), runs=runs, pushed=[path for _, path, new in images if new],
                     back=[mac for mac, _, _ in images],
                     versions={a.get('mac'): a.get('versions', {}) for a in after.get('adapters', [])})


def main():
    module = AnsibleModule(argument_spec=dict(
        action=dict(type='str', required=True, choices=['upgrade', 'finish', 'collect', 'save', 'restore']),
        wait=dict(type='int', default=0),
        paths=dict(type='dict', required=True),
        firmware_archive=dict(type='path', default=''),
        firmware_sha256=dict(type='str', default=''),
        attempt=dict(type='int', default=0),
        delivered=dict(type='list', elements='str', default=[]),
        manifest_sha256=dict(type='str', default=''),
        force=dict(type='bool', default=False),
        components=dict(type='list', elements='str', default=[]),
        rollout=dict(type='str', default=''),
        host=dict(type='str', default=''),
        restore_points=dict(type='list', elements='dict', default=[]),
        restore_archive=dict(type='path', default=''),
        machine_wait=dict(type='int', default=3600),
        hold=dict(type='int', default=600),
    ), supports_check_mode=False)
    paths = module.params['paths']
    step = {'upgrade': upgrade, 'finish': finish, 'collect': collect, 'save': save,
            'restore': restore}[module.params['action']]
    try:
        step(module, paths)
    except (OSError, tarfile.TarError) as e:
        # The server's own words for what failed (a full /var: "No space
        # left on device"), not a traceback.
        where = ' (%s)' % e.filename if getattr(e, 'filename', None) else ''
        module.fail_json(msg='%s on %s failed: %s%s' % (module.params['action'], module.params['host'] or 'the server',
                                                      getattr(e, 'strerror', None) or str(e), where))


if __name__ == '__main__':
    main()
