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
# the controller (whole or not at all, never over one that is there), in the
# same task: a host's part of a rollout costs one task over its connection.
#
# The run on the server restarts the network, which cuts the connection: the
# run goes on detached there, and this half waits for the server to answer
# again (come_back_timeout seconds, counted from the last answer), then asks
# for the record (the module with finish). A server that never answers again
# is told as one that did not come back after the network restart.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import time

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.plugins.action import ActionBase

from ansible_collections.telvar.fleet.plugins.module_utils.telvar_rollouts import (
    attempt_dir, delivered_records, write_minimal, write_records)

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

    def _upgrade(self, args, task_vars, timeout):
        """Runs the upgrade and waits for its end across the network restart.
        Returns the module's last result, or None when the server did not
        come back within timeout seconds of its last answer."""
        args['wait'] = RUN_WAIT
        run = self._call(args, task_vars)
        if run is not None and (run.get('failed') or run.get('done')):
            return run
        finish = {k: args[k] for k in ('paths', 'rollout', 'attempt', 'host', 'delivered')}
        finish.update(finish=True, wait=RUN_WAIT)
        last_answer = time.monotonic()
        pause = SHORT_PAUSE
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
        host = task_vars['inventory_hostname']
        rollouts = args.pop('rollouts')
        timeout = int(args.pop('come_back_timeout', 300))
        args['host'] = host
        args['delivered'] = delivered_records(rollouts, host)
        # The run keeps the machine's run lock until the record is written:
        # as long as this half may take to come back for it.
        args.setdefault('hold', timeout + 3 * RUN_WAIT)
        args['attempt'] = int(args['attempt'])
        try:
            args['firmware_archive'] = self.send_firmware(args.pop('firmware_local', ''))
        except AnsibleConnectionFailure:
            raise
        except (AnsibleError, OSError) as e:
            result.update(failed=True, msg='the firmware archive was not sent to %s, nothing was flashed: %s'
                          % (host, ' '.join(str(e).split())))
            return result
        run = self._upgrade(args, task_vars, timeout)
        self._drop_firmware_dir()
        if run is None:
            reason = '%s did not come back after the network restart (no answer for %d s)' % (host, timeout)
            write_minimal(rollouts, host, args['rollout'], args['attempt'], None, reason)
            result.update(came_back=False, changed=True, exit_code=None, records=[], errors=[], stdout='',
                          stderr='', msg=reason + '; its record stays there for telvar.fleet.fleet_collect')
            return result
        run['came_back'] = True
        written, problems = write_records(rollouts, host, run.pop('records', None) or [])
        result.update(run)
        result['records'] = written
        if not run.get('failed'):
            current = attempt_dir(os.path.join(rollouts, args['rollout']), args['attempt'])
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
