#!/usr/bin/python
# -*- coding: utf-8 -*-
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_upgrade
short_description: One server's upgrade in a NIC firmware rollout, its record brought back
author:
  - telvarnicfwupg developers
description:
  - On a server, unpacks the firmware repository's archive, checks it against
    its manifest and puts it in place, reads the report before, and starts the
    silent upgrade detached from the SSH session (a transient systemd unit
    where systemd runs, otherwise a session of its own), whose network restart
    may cut the session. The run keeps the run lock, handed down to it, until
    its record is written. Once the run has ended, the step identifies the
    backups it took, reads the report after, the log's and the run's own
    history records, and packs the server's record into one archive for the
    controller, with the other records the server kept.
  - The module has a controller half, an action plugin of the same name. It
    fills in C(host) and C(delivered), sends C(firmware_local) as a file over
    the task's connection into Ansible's temporary directory on the server and
    names it in C(firmware_archive), and writes every record the server sends
    back under C(rollouts) on the controller, in the same task. It waits for
    the server to come back when the run's network restart cut the connection
    (C(come_back_timeout)), then brings the record the step wrote there with
    one command, or asks again with C(finish) when the step has not written
    it. A step that fails, or a server that does not come back, leaves a
    minimal record with the reason on the controller.
  - The controller half then fails the host whose step or run failed (a host
    that did not come back, a lost connection, a step that failed on the
    host, a run with errors or turned away, an incomplete record), with the
    reason in its message, and writes the rollout's changes.json and
    changes.csv for C(rollout_hosts), when given, first, as M(telvar.fleet.telvar_rollout_summary)
    does, so that a failure that stops the rollout finds its tables written.
  - The firmware archive is read a block at a time, checked against
    C(firmware_sha256) before it is unpacked, and removed once unpacked;
    memory on the server does not grow with the repository.
options:
  finish:
    description:
      - Only wait for the run this attempt started and bring back its record; nothing is installed or
        started. The controller half's second call, once the run's network restart cut the first.
    type: bool
    default: false
  wait:
    description: Seconds the server waits for the detached run to end before it answers.
    type: int
    default: 0
  rollout_hosts:
    description:
      - The inventory names of the rollout's hosts, for its tables; not given, the tables are not written
        (they need a role of the collection for their template). Read by the controller half.
    type: list
    elements: str
  come_back_timeout:
    description:
      - Seconds the controller waits for a server whose connection the run cut to answer again; a
        server silent for longer did not come back after the network restart. Read by the controller half.
    type: int
    default: 300
  machine_wait:
    description:
      - Seconds the step waits for the fleet run of another inventory name of the same machine, or of
        another controller, to end before it starts its own. A run of the utility started otherwise,
        holding the run lock, fails the step at once.
    type: int
    default: 3600
  hold:
    description:
      - Seconds the detached run keeps the run lock after the utility ended, for its record to be
        written; the controller half sets it from C(come_back_timeout).
    type: int
    default: 600
  paths:
    description: The utility's fixed paths (utility, nvram_tool, flasher, image_dir, backup_dir, log_file, history_file, lock_file, work_dir).
    type: dict
    required: true
  firmware_archive:
    description: The firmware archive on the server; the controller half sends it there. Removed once read.
    type: path
    default: ''
  firmware_sha256:
    description:
      - SHA-256 of the firmware archive as the controller packed it; an archive on the server with
        other bytes is refused before anything is unpacked.
    type: str
    default: ''
  attempt:
    description: The number of this run of the rollout, for the record's name.
    type: int
    default: 0
  manifest_sha256:
    description: SHA-256 of the manifest checked on the controller.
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
    description: The host's inventory name, for the record; the controller half sets it.
    type: str
    default: ''
  firmware_local:
    description:
      - The checked firmware archive on the controller, sent to the server as a file. Read by the
        controller half; required.
    type: path
extends_documentation_fragment:
  - telvar.fleet.records
notes:
  - Needs Python 3 and flock on the server, and the utility at its fixed paths.
  - Check mode is not supported.
'''

EXAMPLES = r'''
- name: Check the firmware, upgrade and bring the record back
  telvar.fleet.telvar_upgrade:
    paths: "{{ telvar_paths }}"
    firmware_local: "{{ telvar_firmware.archive }}"
    firmware_sha256: "{{ telvar_firmware.archive_sha256 }}"
    manifest_sha256: "{{ telvar_firmware.manifest_sha256 }}"
    components: [boot_code, pxe, iscsi, clp, ipmi, ump]
    rollout: 2026-12-fw
    attempt: 1
    rollouts: /srv/telvar-fleet/rollouts
  register: telvar_upgrade
'''

RETURN = r'''
record:
  description: The record's directory on the controller.
  type: str
  returned: success
  sample: /srv/telvar-fleet/rollouts/2026-12-fw/attempt-1/web07
records:
  description:
    - The records the server sent, this run's last; as the task returns it, the record directories the
      controller half wrote.
  type: list
  elements: str
  returned: when the server answered
exit_code:
  description: The exit code of C(telvarnicfwupg -s); 0 flashed, 2 nothing done, 3 errors.
  type: int
  returned: when the run ended
  sample: 0
done:
  description: Whether the detached run has ended and its record is in C(records).
  type: bool
  returned: success
came_back:
  description:
    - False when the server did not answer again within C(come_back_timeout) after its connection was cut;
      its record stays on the server for telvar_collect.
  type: bool
  returned: when the upgrade was started
detached:
  description: How the run was detached from the session, C(systemd-run) or C(setsid).
  type: str
  returned: when the run ended
stdout:
  description: What the upgrade printed on standard output.
  type: str
  returned: when the run ended
stderr:
  description: What the upgrade printed on standard error.
  type: str
  returned: when the run ended
changes:
  description: The versions that changed between the reports before and after (mac, component, before, after).
  type: list
  elements: dict
  returned: when the run ended
errors:
  description: What is missing from the record; empty when it is whole.
  type: list
  elements: str
  returned: when the run ended
'''

import ctypes
import errno
import json
import os
import re
import shutil
import signal
import tarfile
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_archive import archive_fault, unpack
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_files import file_digest
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_host_runs import (
    STEP_PID, RunsLock, finish_ended, finish_run, host_tag, list_backups, pending_records, read_small, records_dir,
    run_dir_of, run_ended, runs_dir, send, size_of, start_detached, wait_for_run)
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_manifest import MANIFEST, check_tree
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_rollouts import ROLLOUT_NAME
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_server import report, run_step, take_run_lock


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

    before, error = report(paths, 'before')
    if error:
        module.fail_json(msg=error + '; nothing was flashed', records=send(pending))
    if os.path.lexists(run_dir):
        shutil.rmtree(run_dir)
    os.mkdir(run_dir, 0o700)
    # This step goes on when the run's network restart cuts its session and
    # writes the run's record: the controller, once back, waits for it while
    # this process lives (RECORD_FETCH in the controller half).
    with open(os.path.join(run_dir, STEP_PID), 'w') as f:
        f.write('%d\n' % os.getpid())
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


def main():
    module = AnsibleModule(argument_spec=dict(
        finish=dict(type='bool', default=False),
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
        machine_wait=dict(type='int', default=3600),
        hold=dict(type='int', default=600),
    ), supports_check_mode=False)
    if module.params['finish']:
        run_step(module, 'finish', finish)
    else:
        run_step(module, 'upgrade', upgrade)


if __name__ == '__main__':
    main()
