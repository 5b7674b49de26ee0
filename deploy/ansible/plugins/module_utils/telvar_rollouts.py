# -*- coding: utf-8 -*-
# The controller's rollout folders: a rollout's attempts, the records the
# servers send into them, the claim of the controller that runs it, the
# restore points its records hold, and files replaced whole.
#
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import glob
import json
import os
import re
import tempfile

from ansible_collections.telvar.fleet.plugins.module_utils.telvar_archive import RECORD_MAX_BYTES, unpack_record
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_files import read_plain

# rollouts/<rollout>/attempt-<N>/ holds what the N-th run of fleet_upgrade.yml
# under that name sent out (firmware.tar.gz) and brought back: one record per
# host, <host>/. No run ever writes into an earlier attempt's records.

ROLLOUT_NAME = re.compile(r'^[A-Za-z0-9_][A-Za-z0-9._-]*$')
# The longest base64 text of a record a server may send.
RECORD_MAX_BASE64 = (RECORD_MAX_BYTES // 3 + 1) * 4
_ATTEMPT = re.compile(r'^attempt-([1-9][0-9]{0,8})$')


def attempt_dir(rollout_dir, number):
    return os.path.join(rollout_dir, 'attempt-%d' % number)


def attempts(rollout_dir):
    """The attempt numbers of a rollout, in the order they were made."""
    try:
        names = os.listdir(rollout_dir)
    except OSError:
        return []
    found = []
    for name in names:
        match = _ATTEMPT.match(name)
        if match and os.path.isdir(os.path.join(rollout_dir, name)):
            found.append(int(match.group(1)))
    return sorted(found)


def _process_start(pid):
    """The start time of process pid (clock ticks after boot), None when it
    does not exist: with it a process ID names one process, never a later
    one that reuses it."""
    try:
        with open('/proc/%d/stat' % pid, 'rb') as f:
            return int(f.read().rsplit(b')', 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def _cmdline(pid):
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return f.read().split(b'\0')
    except OSError:
        return []


def _controller():
    """The ansible-playbook process this module runs under (the outermost
    one among its ancestors: the workers are its forks), as (pid, start);
    None where /proc does not tell."""
    found = None
    pid = os.getppid()
    for _ in range(16):
        if pid <= 1:
            break
        words = _cmdline(pid)
        if any(os.path.basename(w) == b'ansible-playbook' for w in words[:2]):
            found = pid
        try:
            with open('/proc/%d/stat' % pid, 'rb') as f:
                pid = int(f.read().rsplit(b')', 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    start = _process_start(found) if found else None
    return (found, start) if start is not None else None


def claim_rollout(rollout_dir):
    """Makes this playbook run the one controller of the rollout in
    rollout_dir (rollouts/<rollout>/controller.json names it) while it
    lives; returns None, or why another run of the playbook has it."""
    me = _controller()
    if me is None:
        return None
    os.makedirs(rollout_dir, 0o755, exist_ok=True)
    path = os.path.join(rollout_dir, 'controller.json')
    mine = json.dumps({'pid': me[0], 'start': me[1]}) + '\n'
    fd, partial = tempfile.mkstemp(prefix='.controller.', dir=rollout_dir)
    with os.fdopen(fd, 'w') as f:
        f.write(mine)
    try:
        try:
            os.link(partial, path)
            return None
        except FileExistsError:
            pass
        data = read_plain(path, 4096)
        try:
            holder = json.loads(data.decode('utf-8')) if data else {}
            pid, start = int(holder.get('pid')), holder.get('start')
        except (ValueError, TypeError, AttributeError):
            pid, start = 0, None
        if (pid, start) != me and pid > 0 and start is not None and _process_start(pid) == start:
            return ('the rollout %s is being run by another controller (ansible-playbook process %d on this '
                    'machine); run it again once that one has ended' % (os.path.basename(rollout_dir), pid))
        # Ours already, or a controller's that has ended.
        os.rename(partial, path)
        return None
    finally:
        if os.path.lexists(partial):
            os.unlink(partial)


def new_attempt(rollout_dir):
    """Makes the directory of the rollout's next attempt and returns its
    number; two controllers starting the same rollout at once get two."""
    os.makedirs(rollout_dir, 0o755, exist_ok=True)
    number = (attempts(rollout_dir) or [0])[-1] + 1
    while True:
        try:
            os.mkdir(attempt_dir(rollout_dir, number), 0o755)
            return number
        except FileExistsError:
            number += 1


def host_records(rollout_dir, host):
    """(attempt, record directory, manifest) of every record of host in the
    rollout, earliest attempt first. The manifest's host and attempt are the
    controller's (the inventory name, the directory it is in), never what
    the server wrote. A record from before rollouts had attempts
    (rollouts/<rollout>/<host>/) counts as attempt 0, the earliest."""
    out = []
    for number in [0] + attempts(rollout_dir):
        record = os.path.join(attempt_dir(rollout_dir, number), host) if number else os.path.join(rollout_dir, host)
        data = read_plain(os.path.join(record, 'manifest.json'), RECORD_MAX_BYTES)
        if data is None:
            continue
        try:
            manifest = json.loads(data.decode('utf-8'))
        except ValueError:
            manifest = None
        if not isinstance(manifest, dict):
            manifest = {'exit_code': None, 'restore_points': [], 'changes': [], 'flashes': [],
                        'damaged': True}
        manifest['host'] = host
        manifest['attempt'] = number
        for key in ('changes', 'flashes'):
            items = manifest.get(key)
            manifest[key] = [dict(i, host=host, attempt=number) for i in items if isinstance(i, dict)] \
                if isinstance(items, list) else []
        out.append((number, record, manifest))
    return out


# Files and directories a rollout record holds at its top.
RECORD_FILES = ('report-before.json', 'report-after.json', 'run.log', 'nicfwupg.log', 'history.jsonl',
                'manifest.json')
RECORD_DIRS = ('backups',)


def record_member(name, is_dir):
    """Whether a record holds name at its top (or in one of its directories)."""
    parts = name.split('/')
    if is_dir:
        return len(parts) == 1 and name in RECORD_DIRS
    return (len(parts) == 1 and name in RECORD_FILES) or (len(parts) == 2 and parts[0] in RECORD_DIRS)


def is_minimal(manifest_path):
    """Whether the record of manifest_path is the controller's own note of a
    failure, not a record the server sent."""
    data = read_plain(manifest_path)
    try:
        return bool(json.loads(data.decode('utf-8')).get('minimal')) if data else False
    except (ValueError, AttributeError):
        return False


def write_minimal(rollouts, host, rollout, attempt, exit_code, reason):
    """The record of a host whose run sent none (a step that failed, a host
    that did not come back): the reason in the host's own words. A record
    the server sends later takes its place."""
    directory = attempt_dir(os.path.join(rollouts, rollout), attempt)
    record = os.path.join(directory, host)
    if os.path.lexists(record) or not os.path.isdir(directory):
        return
    scratch = record + '.minimal'
    os.makedirs(scratch, 0o700, exist_ok=True)
    with open(os.path.join(scratch, 'manifest.json'), 'w') as f:
        json.dump({'rollout': rollout, 'attempt': attempt, 'host': host, 'exit_code': exit_code, 'minimal': True,
                   'reason': reason, 'errors': [reason], 'restore_points': [], 'changes': [], 'flashes': []},
                  f, indent=4, sort_keys=True)
        f.write('\n')
    os.rename(scratch, record)


def delivered_records(rollouts, host):
    """ROLLOUT.ATTEMPT of every record of host in place on the controller
    (a minimal one is not the server's record)."""
    out = []
    for path in glob.glob(os.path.join(glob.escape(rollouts), '*', 'attempt-*', glob.escape(host), 'manifest.json')):
        if is_minimal(path):
            continue
        record = os.path.dirname(path)
        attempt = os.path.basename(os.path.dirname(record))[len('attempt-'):]
        out.append('%s.%s' % (os.path.basename(os.path.dirname(os.path.dirname(record))), attempt))
    return sorted(out)


def write_record(rollouts, host, sent):
    """Puts one record a server sent in place; returns (record dir, problem),
    both None for a record of an attempt this controller never started."""
    rollout, attempt = str(sent.get('rollout', '')), sent.get('attempt')
    if not ROLLOUT_NAME.match(rollout) or not isinstance(attempt, int) or attempt < 1:
        return None, 'a record of %s names no rollout and attempt of this controller' % host
    directory = attempt_dir(os.path.join(rollouts, rollout), attempt)
    if not os.path.isdir(directory):
        # Another controller's (or another telvar_fleet_dir's): the host
        # keeps it for the controller that started that attempt.
        return None, None
    record = os.path.join(directory, host)
    replace = is_minimal(os.path.join(record, 'manifest.json'))
    if os.path.lexists(os.path.join(record, 'manifest.json')) and not replace:
        return record, None
    data = sent.get('data', '')
    if not isinstance(data, str) or len(data) > RECORD_MAX_BASE64:
        return None, 'the record of %s for rollout %s attempt %d is larger than a record can be' % (
            host, rollout, attempt)
    # The archive stays beside the record until the record is in place.
    archive = record + '.tar.gz'
    try:
        with open(archive, 'wb') as f:
            f.write(base64.b64decode(data))
        _, problems = unpack_record(archive, record, record_member, replace=replace)
    except Exception as e:  # a full disk, a damaged archive (tarfile's own errors)
        return None, 'the record of %s for rollout %s attempt %d was not written (%s); %s is kept' % (
            host, rollout, attempt, e, archive if os.path.exists(archive) else 'the server keeps it')
    if problems:
        return None, 'the record of %s for rollout %s attempt %d is refused: %s' % (
            host, rollout, attempt, '; '.join(problems))
    os.unlink(archive)
    return record, None


def write_records(rollouts, host, sent):
    """Puts the records a server sent (its module's result "records") in
    place; returns (record dirs written, problems)."""
    written, problems = [], []
    for one in sent if isinstance(sent, list) else []:
        record, problem = write_record(rollouts, host, one if isinstance(one, dict) else {})
        if problem:
            problems.append(problem)
        elif record:
            written.append(record)
    return written, problems


def same_mac(mac):
    return re.sub(r'[^0-9A-F]', '', str(mac).upper())


def first_flash_backups(records, taken):
    """The restore point of each adapter a run flashed: the backup given to
    the run's first flasher run on that adapter, in the history's order,
    which holds the adapter's NVRAM from before the run. records are the
    history records the run appended (other kinds than flasher runs are
    passed over); taken maps the names of the backups the run took to their
    SHA-1. Returns (points, problems)."""
    points = []
    problems = []
    seen = set()
    for r in records:
        if not isinstance(r, dict) or r.get('event') != 'flash':
            continue
        mac = r.get('mac')
        if not isinstance(mac, str) or not mac or same_mac(mac) in seen:
            continue
        seen.add(same_mac(mac))
        name = os.path.basename(str(r.get('backup') or ''))
        if name in taken:
            points.append({'mac': mac, 'file': name, 'sha1': taken[name]})
        else:
            problems.append('the backup %r of the first flasher run on %s is not among the backups the run took'
                            % (name, mac))
    return points, problems


def rollout_restore_points(rollout_dir, host):
    """The restore point of every adapter the rollout flashed on host: the
    first attempt's that flashed it (the state before the rollout), with
    the record directory holding the controller's copy."""
    points = []
    seen = set()
    for number, record, manifest in host_records(rollout_dir, host):
        for point in manifest.get('restore_points') or []:
            if not isinstance(point, dict) or same_mac(point.get('mac', '')) in seen:
                continue
            seen.add(same_mac(point.get('mac', '')))
            points.append(dict(point, attempt=number, record=record))
    return points


def write_whole(path, text):
    """Replaces path with text whole (mode 0644): a reader sees the old file or
    the new one."""
    fd, partial = tempfile.mkstemp(prefix='.' + os.path.basename(path) + '.', dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, 'w') as f:
            f.write(text)
        os.chmod(partial, 0o644)
        os.rename(partial, path)
    finally:
        if os.path.lexists(partial):
            os.unlink(partial)
