# -*- coding: utf-8 -*-
# GPL-2.0-or-later
#
# The controller's half of telvar_upgrade. It sends the checked firmware
# archive as a file over the task's own connection (the connection's
# put_file, into Ansible's temporary directory on the server, which the task
# removes at its end), so that neither side ever holds the firmware in
# memory; the server checks it against the SHA-256 the controller packed. It
# tells the server which of its records are on the controller already, and
# writes every record the server sends back into the rollout's records on
# the controller (whole or not at all, never over one that is there). Then it
# judges the host (failed with the reason, or not) and writes the rollout's
# tables with the host in them, all in the same task: a host's part of a
# rollout costs one task over its connection.
#
# The run on the server restarts the network, which cuts the connection: the
# run goes on detached there, and this half waits for the server to answer
# again (come_back_timeout seconds, counted from the last answer), then
# brings the record the step wrote there with one command (RECORD_FETCH), or
# asks the module for it (finish) when the step has not written it. A
# server that never answers again is told as one that did not come back
# after the network restart.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import binascii
import json
import os
import shlex
import time

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.plugins.action import ActionBase

from ansible_collections.telvar.fleet.plugins.module_utils.telvar_archive import RECORD_MAX_BYTES
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_files import read_plain
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_host_runs import RECORD_FILE, STEP_PID, host_tag
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_rollouts import (
    RECORD_MAX_BASE64, ROLLOUT_NAME, attempt_dir, delivered_records, write_minimal, write_records)
from ansible_collections.telvar.fleet.plugins.plugin_utils.telvar_summary import write_rollout_summary

MODULE = 'telvar.fleet.telvar_upgrade'

# What a server's answer waits for the run at most before it says that the
# run goes on, and the pauses between the tries to reach a server that does
# not answer: short and even while a network restart may still be under way
# (a refused connection costs nothing, and a batch waits for its slowest
# server), then doubling.
RUN_WAIT = 20
SHORT_PAUSE = 0.1
SHORT_PAUSES_FOR = 5.0
LONGEST_PAUSE = 5.0
# How often the record fetch looks for the record on the server.
FETCH_POLL = 0.05

# In an attempt's directory: a host of the attempt failed.
FAILED_MARK = '.failed-hosts'

# Once the server answers again after the cut: one command, no module. The
# first step goes on on the server after the cut and writes the run's
# record; this waits for it while that step lives (at most RUN_WAIT
# seconds), removes the task's temporary directory, and prints every record
# the server keeps for the host, a line each: its file name and its bytes in
# base64. The result the module would have given is read from the record.
# A run that goes on, or a step that is gone without a record, leaves this
# run's record out, and the module (finish) is asked instead.
RECORD_FETCH = r'''work=$1 tag=$2 run=$3 tmp=$4
dir=$work/fleet-runs/$tag/$run
waited=0
while [ -f "$dir/state.json" ] && [ ! -f "$work/fleet-records/$tag/$run.tar.gz" ] &&
    [ "$waited" -lt "$5" ] && kill -0 "$(cat "$dir/%(step_pid)s" 2>/dev/null || echo none)" 2>/dev/null; do
    sleep %(poll)s
    waited=$((waited + 1))
done
[ -z "$tmp" ] || rm -rf -- "$tmp"
for f in "$work/fleet-records/$tag"/*.tar.gz "$work/fleet-records"/*.tar.gz; do
    [ -f "$f" ] && [ ! -h "$f" ] || continue
    printf '%%s ' "${f##*/}"
    base64 -w 0 < "$f" || exit 1
    echo
done
''' % {'step_pid': STEP_PID, 'poll': FETCH_POLL}


class ActionModule(ActionBase):
    def _call(self, args, task_vars):
        """The module's result, or None when the connection failed."""
        try:
            result = self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars)
        except AnsibleConnectionFailure:
            return None
        return None if result.get('unreachable') else result

    def _forget_connection(self):
        # A connection cut by the server's network restart is not reused.
        try:
            self._connection.reset()
        except Exception:  # a connection that is gone already
            pass

    def _fetch(self, args):
        """RECORD_FETCH over the connection: the result for the records the
        server keeps when they hold this run's, {} when they do not (the
        module is to be asked), None when the connection failed."""
        if not ROLLOUT_NAME.match(args['rollout']):
            return {}
        mine = '%s.%d' % (args['rollout'], args['attempt'])
        tmp = self._connection._shell.tmpdir or ''
        command = ' '.join(shlex.quote(word) for word in (
            'sh', '-c', RECORD_FETCH, 'sh', args['paths']['work_dir'], host_tag(args['host']), mine, tmp,
            str(int(RUN_WAIT / FETCH_POLL))))
        try:
            answer = self._low_level_execute_command(command, sudoable=True)
        except AnsibleConnectionFailure:
            return None
        if answer.get('rc') == 255:
            return None
        if tmp:
            self._connection._shell.tmpdir = None
        if answer.get('rc') != 0:
            return {}
        sent = fetched_records(answer.get('stdout', ''), mine, args['delivered'])
        return {'done': True, 'fetched': True, 'records': sent} if sent else {}

    def _upgrade(self, args, task_vars, timeout):
        """Runs the upgrade and waits for its end across the network restart.
        Returns the module's last result (or the records fetched with
        RECORD_FETCH, fetched: true), or None when the server did not come
        back within timeout seconds of its last answer."""
        args['wait'] = RUN_WAIT
        run = self._call(args, task_vars)
        if run is not None and (run.get('failed') or run.get('done')):
            return run
        finish = {k: args[k] for k in ('paths', 'rollout', 'attempt', 'host', 'delivered')}
        finish.update(finish=True, wait=RUN_WAIT)
        last_answer = time.monotonic()
        pause = SHORT_PAUSE
        fetch = run is None
        while True:
            if run is None:
                silent = time.monotonic() - last_answer
                if silent > timeout:
                    return None
                self._forget_connection()
                time.sleep(pause)
                if silent > SHORT_PAUSES_FOR:
                    pause = min(pause * 2, LONGEST_PAUSE)
            else:
                last_answer = time.monotonic()
                pause = SHORT_PAUSE
            if fetch:
                run = self._fetch(args)
                if run:
                    return run
                if run is None:
                    continue
                fetch = False
            run = self._call(finish, task_vars)
            if run is not None and (run.get('failed') or run.get('done')):
                return run

    @staticmethod
    def _failed_in_attempt(rollouts, args, failure):
        """Whether a host of this attempt failed (this one when failure):
        noted as FAILED_MARK in the attempt's directory."""
        mark = os.path.join(attempt_dir(os.path.join(rollouts, args['rollout']), args['attempt']), FAILED_MARK)
        if not failure:
            return os.path.lexists(mark)
        try:
            os.close(os.open(mark, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o644))
        except OSError:
            pass
        return True

    @staticmethod
    def _result_of(record):
        """What the module tells of a run, read from its record on the
        controller."""
        try:
            manifest = json.loads(read_plain(os.path.join(record, 'manifest.json'), RECORD_MAX_BYTES))
        except (TypeError, ValueError):
            manifest = None
        if not isinstance(manifest, dict):
            return {'exit_code': None, 'errors': ['the record of this run has no readable manifest']}
        out = {k: manifest.get(k, d) for k, d in (('exit_code', None), ('stdout', ''), ('stderr', ''),
                                                   ('detached', ''), ('changes', []), ('errors', []))}
        out['changed'] = out['exit_code'] == 0
        return out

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

    def _step(self, args, task_vars, rollouts, timeout):
        """Sends the firmware, runs the upgrade and writes the records that
        come back; returns the step's result."""
        host = args['host']
        try:
            args['firmware_archive'] = self.send_firmware(args.pop('firmware_local', ''))
        except AnsibleConnectionFailure:
            raise
        except (AnsibleError, OSError) as e:
            return {'failed': True, 'msg': 'the firmware archive was not sent to %s, nothing was flashed: %s'
                    % (host, ' '.join(str(e).split()))}
        run = self._upgrade(args, task_vars, timeout)
        self._drop_firmware_dir()
        if run is None:
            reason = '%s did not come back after the network restart (no answer for %d s)' % (host, timeout)
            write_minimal(rollouts, host, args['rollout'], args['attempt'], None, reason)
            return {'came_back': False, 'changed': True, 'exit_code': None, 'records': [], 'errors': [],
                    'stdout': '', 'stderr': '', 'msg': reason + '; its record stays there for telvar.fleet.fleet_collect'}
        run['came_back'] = True
        written, problems = write_records(rollouts, host, run.pop('records', None) or [])
        current = attempt_dir(os.path.join(rollouts, args['rollout']), args['attempt'])
        if run.pop('fetched', False):
            run.update(self._result_of(os.path.join(current, host)))
        result = dict(run, records=written)
        if not run.get('failed'):
            result['record'] = os.path.join(current, host)
            if result['record'] not in written:
                problems.append('the record of %s for this run is not on the controller' % host)
        if problems:
            result['failed'] = True
            result['msg'] = '; '.join(problems + ([run['msg']] if run.get('msg') else []))
        if result.get('failed'):
            write_minimal(rollouts, host, args['rollout'], args['attempt'], run.get('exit_code'),
                          result.get('msg') or 'the step failed')
        return result

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        args = dict(self._task.args)
        host = task_vars['inventory_hostname']
        rollouts = args.pop('rollouts')
        timeout = int(args.pop('come_back_timeout', 300))
        rollout_hosts = args.pop('rollout_hosts', None)
        args['host'] = host
        args['delivered'] = delivered_records(rollouts, host)
        # The run keeps the machine's run lock until the record is written:
        # as long as this half may take to come back for it.
        args.setdefault('hold', timeout + 3 * RUN_WAIT)
        args['attempt'] = int(args['attempt'])
        try:
            result.update(self._step(args, task_vars, rollouts, timeout))
        except AnsibleConnectionFailure as e:
            reason = ('the connection to %s was lost during its step: %s. What ran there is unknown here; the host '
                      'keeps its record until a later run or telvar.fleet.fleet_collect brings it to the controller'
                      % (host, e))
            write_minimal(rollouts, host, args['rollout'], args['attempt'], None, reason)
            result.update(failed=True, msg=reason, exit_code=None, records=[], errors=[], stdout='', stderr='')
        failure = judge(result, host, timeout)
        if failure:
            result.update(failed=True, msg=failure)
        # The rollout's tables hold a failed host before its failure can stop
        # the rollout, and every host that ends after it in the attempt: a
        # stopped rollout has them too. Otherwise the play writes them once
        # per batch.
        problem = None
        if rollout_hosts and self._failed_in_attempt(rollouts, args, failure):
            _, _, problem = write_rollout_summary(self, task_vars, rollouts, args['rollout'], rollout_hosts)
        if problem:
            result.update(failed=True, msg='; '.join(m for m in (result.get('msg'), problem) if m))
        return result


def fetched_records(output, mine, delivered):
    """The records RECORD_FETCH printed that the controller does not have
    (delivered: ROLLOUT.ATTEMPT), as the module sends them, this run's
    (mine) last; None when this run's is not among them or a line is
    damaged."""
    sent, found = [], False
    for line in output.splitlines():
        name, _, data = line.partition(' ')
        match = RECORD_FILE.match(name)
        if not match or not ROLLOUT_NAME.match(match.group(1)):
            continue
        key = name[:-len('.tar.gz')]
        if key in delivered:
            continue
        if len(data) > RECORD_MAX_BASE64:
            return None
        try:
            base64.b64decode(data, validate=True)
        except (binascii.Error, ValueError):
            return None
        record = {'rollout': match.group(1), 'attempt': int(match.group(2)), 'data': data}
        if key == mine:
            found = record
        else:
            sent.append(record)
    return sent + [found] if found else None


def judge(result, host, timeout):
    """Why the host fails, the first that applies: a host that did not come
    back, a step that failed on the host (its reason in the host's own
    words), a run with errors, an incomplete record; '' when it did not."""
    if result.get('came_back') is False:
        return ('%s did not come back after the network restart (no answer for %d s); what its run did is unknown '
                'here; the host keeps its record until a later run or telvar.fleet.fleet_collect brings it to the '
                'controller' % (host, timeout))
    if result.get('failed'):
        return result.get('msg') or 'the step failed'
    rc = result.get('exit_code')
    # A silent run says nothing on standard error; exit code 2 with a
    # message there is a run that was turned away (another run holds the
    # run lock), not one that found nothing to do.
    if rc not in (0, 2) or (rc == 2 and result.get('stderr')):
        return ('telvarnicfwupg -s ended with exit code %s (%s); its log is in %s/run.log %s'
                % (rc, 'errors occurred' if rc == 3 else 'it did not run', result.get('record', ''),
                   result.get('stderr') or '')).rstrip()
    if result.get('errors'):
        return '; '.join(str(e) for e in result['errors'])
    return ''
