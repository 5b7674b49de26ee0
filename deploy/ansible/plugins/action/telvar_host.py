# -*- coding: utf-8 -*-
# GPL-2.0-or-later
#
# The controller's half of telvar_host. For C(upgrade) it sends the checked
# firmware archive as a file over the task's own connection (the
# connection's put_file, into Ansible's temporary directory on the server,
# which the task removes at its end), so that neither side ever holds the
# firmware in memory; the server checks it against the SHA-256 the
# controller packed. For C(upgrade) and C(collect) it tells the server which
# of its records are on the controller already, and writes every record the
# server sends back into the rollout's records on the controller (whole or
# not at all, never over one that is there), in the same task: a host's
# part of a rollout costs one task over its connection. The other actions
# run the module as it is.
#
# An upgrade's run on the server restarts the network, which cuts the
# connection: the run goes on detached there, and this half waits for the
# server to answer again (come_back_timeout seconds, counted from the last
# answer), then asks for the record (finish). A server that never answers
# again is told as one that did not come back after the network restart.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import glob
import json
import os
import time

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.plugins.action import ActionBase

from ansible_collections.telvar.fleet.plugins.module_utils import telvar_fleet_files as ff

# Files and directories a rollout record holds at its top.
RECORD_FILES = ('report-before.json', 'report-after.json', 'run.log', 'nicfwupg.log', 'history.jsonl',
                'manifest.json')
RECORD_DIRS = ('backups',)


def accept(name, is_dir):
    parts = name.split('/')
    if is_dir:
        return len(parts) == 1 and name in RECORD_DIRS
    return (len(parts) == 1 and name in RECORD_FILES) or (len(parts) == 2 and parts[0] in RECORD_DIRS)


def minimal(manifest_path):
    """Whether the record of manifest_path is the controller's own note of a
    failure, not a record the server sent."""
    data = ff.read_plain(manifest_path)
    try:
        return bool(json.loads(data.decode('utf-8')).get('minimal')) if data else False
    except (ValueError, AttributeError):
        return False


def write_minimal(rollouts, host, rollout, attempt, exit_code, reason):
    """The record of a host whose run sent none (a step that failed, a host
    that did not come back): the reason in the host's own words. A record
    the server sends later takes its place."""
    attempt_dir = ff.attempt_dir(os.path.join(rollouts, rollout), attempt)
    record = os.path.join(attempt_dir, host)
    if os.path.lexists(record) or not os.path.isdir(attempt_dir):
        return
    scratch = record + '.minimal'
    os.makedirs(scratch, 0o700, exist_ok=True)
    with open(os.path.join(scratch, 'manifest.json'), 'w') as f:
        json.dump({'rollout': rollout, 'attempt': attempt, 'host': host, 'exit_code': exit_code, 'minimal': True,
                   'reason': reason, 'errors': [reason], 'restore_points': [], 'changes': [], 'flashes': []},
                  f, indent=4, sort_keys=True)
        f.write('\n')
    os.rename(scratch, record)


def delivered(rollouts, host):
    """ROLLOUT.ATTEMPT of every record of host in place on the controller
    (a minimal one is not the server's record)."""
    out = []
    for path in glob.glob(os.path.join(glob.escape(rollouts), '*', 'attempt-*', glob.escape(host), 'manifest.json')):
        if minimal(path):
            continue
        record = os.path.dirname(path)
        attempt = os.path.basename(os.path.dirname(record))[len('attempt-'):]
        out.append('%s.%s' % (os.path.basename(os.path.dirname(os.path.dirname(record))), attempt))
    return sorted(out)


def write_record(rollouts, host, sent):
    """Puts one record a server sent in place; returns (record dir, problem),
    both None for a record of an attempt this controller never started."""
    rollout, attempt = str(sent.get('rollout', '')), sent.get('attempt')
    if not ff.ROLLOUT_NAME.match(rollout) or not isinstance(attempt, int) or attempt < 1:
        return None, 'a record of %s names no rollout and attempt of this controller' % host
    attempt_dir = ff.attempt_dir(os.path.join(rollouts, rollout), attempt)
    if not os.path.isdir(attempt_dir):
        # Another controller's (or another telvar_fleet_dir's): the host
        # keeps it for the controller that started that attempt.
        return None, None
    record = os.path.join(attempt_dir, host)
    replace = minimal(os.path.join(record, 'manifest.json'))
    if os.path.lexists(os.path.join(record, 'manifest.json')) and not replace:
        return record, None
    data = sent.get('data', '')
    if not isinstance(data, str) or len(data) > (ff.RECORD_MAX_BYTES // 3 + 1) * 4:
        return None, 'the record of %s for rollout %s attempt %d is larger than a record can be' % (
            host, rollout, attempt)
    # The archive stays beside the record until the record is in place.
    archive = record + '.tar.gz'
    try:
        with open(archive, 'wb') as f:
            f.write(base64.b64decode(data))
        _, problems = ff.unpack_record(archive, record, accept, replace=replace)
    except Exception as e:  # a full disk, a damaged archive (tarfile's own errors)
        return None, 'the record of %s for rollout %s attempt %d was not written (%s); %s is kept' % (
            host, rollout, attempt, e, archive if os.path.exists(archive) else 'the server keeps it')
    if problems:
        return None, 'the record of %s for rollout %s attempt %d is refused: %s' % (
            host, rollout, attempt, '; '.join(problems))
    os.unlink(archive)
    return record, None


# What a server's answer waits for the run at most before it says that the
# run goes on, and the pauses between the tries to reach a server that does
# not answer: short at first (a network restart takes seconds), then longer.
RUN_WAIT = 20
FIRST_PAUSE = 0.2
LONGEST_PAUSE = 5.0


class ActionModule(ActionBase):
    def _call(self, args, task_vars):
        """The module's result, or None when the connection failed."""
        try:
            result = self._execute_module(module_name='telvar.fleet.telvar_host', module_args=args,
                                          task_vars=task_vars)
        except AnsibleConnectionFailure:
            return None
        return None if result.get('unreachable') else result

    def _forget_connection(self):
        # A connection cut by the server's network restart is not reused.
        try:
            self._connection.reset()
        except Exception:  # a connection that is gone already
            pass

    def _upgrade(self, args, task_vars, timeout):
        """Runs the upgrade and waits for its end across the network restart.
        Returns the module's last result, or None when the server did not
        come back within timeout seconds of its last answer."""
        args['wait'] = RUN_WAIT
        run = self._call(args, task_vars)
        if run is not None and (run.get('failed') or run.get('done')):
            return run
        finish = {k: args[k] for k in ('paths', 'rollout', 'attempt', 'host', 'delivered')}
        finish.update(action='finish', wait=RUN_WAIT)
        last_answer = time.monotonic()
        pause = FIRST_PAUSE
        while True:
            if run is None:
                if time.monotonic() - last_answer > timeout:
                    return None
                self._forget_connection()
                time.sleep(pause)
                pause = min(pause * 2, LONGEST_PAUSE)
            else:
                last_answer = time.monotonic()
                pause = FIRST_PAUSE
            run = self._call(finish, task_vars)
            if run is not None and (run.get('failed') or run.get('done')):
                return run

    def send_firmware(self, local):
        """Puts the archive local into the task's temporary directory on the
        server, readable by the user the module runs as; returns its path
        there."""
        if not os.path.isfile(local):
            raise AnsibleError('%s is not a file on the controller' % local)
        tmp = self._connection._shell.tmpdir or self._make_tmp_path()
        remote = self._connection._shell.join_path(tmp, 'fleet-firmware.tar.gz')
        self._transfer_file(local, remote)
        self._fixup_perms2((tmp, remote), execute=False)
        return remote

    def _drop_firmware_dir(self):
        """Removes the temporary directory the archive was sent into, now,
        while the connection is known to work or known to be gone: left to
        the task's own clean-up, its removal over a connection that the
        network restart cut (a host that never came back) would turn the
        task into an unreachable host instead of the failure it is. The
        module removes the archive itself once it is unpacked; a host that
        never came back keeps only the empty directory."""
        tmp = self._connection._shell.tmpdir
        if not tmp:
            return
        try:
            self._remove_tmp_path(tmp, force=True)
        except AnsibleConnectionFailure:
            pass
        self._connection._shell.tmpdir = None

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        args = dict(self._task.args)
        if args.get('action') not in ('upgrade', 'collect'):
            result.update(self._execute_module(module_name='telvar.fleet.telvar_host', module_args=args, task_vars=task_vars))
            return result
        host = task_vars['inventory_hostname']
        rollouts = args.pop('rollouts')
        timeout = int(args.pop('come_back_timeout', 300))
        args['host'] = host
        args['delivered'] = delivered(rollouts, host)
        if args['action'] == 'upgrade':
            # The run keeps the machine's run lock until the record is
            # written: as long as this half may take to come back for it.
            args.setdefault('hold', timeout + 3 * RUN_WAIT)
        if args['action'] == 'upgrade':
            args['attempt'] = int(args['attempt'])
            try:
                args['firmware_archive'] = self.send_firmware(args.pop('firmware_local', ''))
            except AnsibleConnectionFailure:
                raise
            except (AnsibleError, OSError) as e:
                result.update(failed=True, msg='the firmware archive was not sent to %s, nothing was flashed: %s'
                              % (host, ' '.join(str(e).split())))
                return result
        if args['action'] == 'upgrade':
            run = self._upgrade(args, task_vars, timeout)
            self._drop_firmware_dir()
            if run is None:
                reason = '%s did not come back after the network restart (no answer for %d s)' % (host, timeout)
                write_minimal(rollouts, host, args['rollout'], args['attempt'], None, reason)
                result.update(came_back=False, changed=True, exit_code=None, records=[], errors=[], stdout='',
                              stderr='', msg=reason + '; its record stays there for telvar.fleet.fleet_collect')
                return result
            run['came_back'] = True
        else:
            run = self._execute_module(module_name='telvar.fleet.telvar_host', module_args=args, task_vars=task_vars)
        sent = run.pop('records', None) or []
        problems = []
        written = []
        for one in sent if isinstance(sent, list) else []:
            record, problem = write_record(rollouts, host, one if isinstance(one, dict) else {})
            if problem:
                problems.append(problem)
            elif record:
                written.append(record)
        result.update(run)
        result['records'] = written
        if args['action'] == 'upgrade' and not run.get('failed'):
            current = ff.attempt_dir(os.path.join(rollouts, args['rollout']), args['attempt'])
            result['record'] = os.path.join(current, host)
            if result['record'] not in written:
                problems.append('the record of %s for this run is not on the controller' % host)
        if problems:
            result['failed'] = True
            result['msg'] = '; '.join(problems + ([run['msg']] if run.get('msg') else []))
        if args['action'] == 'upgrade' and result.get('failed'):
            write_minimal(rollouts, host, args['rollout'], args['attempt'], run.get('exit_code'),
                          result.get('msg') or 'the step failed')
        return result
