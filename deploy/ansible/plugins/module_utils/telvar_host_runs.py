# -*- coding: utf-8 -*-
# On a server: the fleet's runs of the utility, detached from the session
# that starts them, and the records they turn into, kept per inventory
# name until the controller has them.
#
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import array
import base64
import fcntl
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

from ansible_collections.telvar.fleet.plugins.module_utils.telvar_archive import pack_members
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_files import file_digest
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_rollouts import ROLLOUT_NAME, first_flash_backups
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_server import report, run, text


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


# A record waits on the server as fleet-records/<rollout>.<attempt>.tar.gz
# until the controller has it in place: a session lost during the step
# leaves it there for the next run (or fleet_collect.yml) to bring back.
RECORD_FILE = re.compile(r'^(.+)\.([1-9][0-9]{0,8})\.tar\.gz$')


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
            match = RECORD_FILE.match(name)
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


# A run of the utility goes on detached from the SSH session that starts it:
# its network restart cuts that session (the management network runs over
# the adapters it flashes, or over the service it stops). Each run has a
# directory fleet-runs/<host>/<rollout>.<attempt>/ beside the records:
# state.json (what was read before the run), the run's output and, once it
# ended, its exit code. Whichever step comes next (telvar_upgrade's wait for
# the run, telvar_collect, the next telvar_upgrade) turns a run that ended
# into its record.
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


# In a run's directory: the process ID of the step that started the run.
STEP_PID = 'step.pid'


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
    after, error = report(paths, 'after')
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
