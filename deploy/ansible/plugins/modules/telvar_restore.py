#!/usr/bin/python
# -*- coding: utf-8 -*-
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_restore
short_description: Write a rollout's first backups back on a server, each read back
author:
  - telvarnicfwupg developers
description:
  - On a server, writes chosen backups back with C(telvar-nvram MAC restore
    FILE --json), one restore run per adapter, each under the utility's run
    lock and in its log and history, and each NVRAM read back byte for byte.
    The step takes the run lock first and hands it down to the restore runs;
    a run of the utility that holds it fails the step at once, naming it.
  - A backup the server lost comes from C(restore_archive), the controller's
    copies pushed as one archive (removed once read), under its own name, or
    beside a file that a later run put there as C(NAME.<rollout>.bin), so
    that no backup is ever overwritten.
options:
  paths:
    description: The utility's fixed paths (nvram_tool, backup_dir, lock_file).
    type: dict
    required: true
  restore_points:
    description: The backups to write back, each with mac, file and sha1.
    type: list
    elements: dict
    default: []
  restore_archive:
    description: The controller's copies of those backups, pushed as one archive.
    type: path
    default: ''
  rollout:
    description: The rollout undone, for the names of pushed copies and the messages.
    type: str
    default: ''
  host:
    description: The host's inventory name, for the messages.
    type: str
    default: ''
notes:
  - Needs Python 3 on the server, and telvar-nvram at its fixed path.
  - Check mode is not supported.
'''

EXAMPLES = r'''
- name: Write the saved NVRAMs back
  telvar.fleet.telvar_restore:
    paths: "{{ telvar_paths }}"
    restore_points: "{{ telvar_restore_points.restore_points }}"
    restore_archive: /var/opt/telvar/fleet-restore.tar.gz
    rollout: 2026-12-fw
    host: "{{ inventory_hostname }}"
  register: telvar_restore_run
'''

RETURN = r'''
runs:
  description:
    - One entry per restored adapter with the backup, when it was saved (image_saved), what it holds
      (image_holds), what it changed (changes), the exit code of its C(telvar-nvram MAC restore) and
      whether the NVRAM read back is the backup (back).
  type: list
  elements: dict
  returned: always
back:
  description: The MACs of the adapters that are their backups again, byte for byte.
  type: list
  elements: str
  returned: success
pushed:
  description: The backups put back on the server from the controller's copies.
  type: list
  elements: str
  returned: success
versions:
  description: The installed versions of every adapter after the restore, by MAC.
  type: dict
  returned: success
'''

import hashlib
import json
import os
import tarfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_files import file_digest
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_server import (
    report, run, run_step, take_run_lock, text)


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
    after, error = report(paths, 'after the restore')
    if error:
        module.fail_json(msg=error, runs=runs)
    module.exit_json(changed=bool(runs), runs=runs, pushed=[path for _, path, new in images if new],
                     back=[mac for mac, _, _ in images],
                     versions={a.get('mac'): a.get('versions', {}) for a in after.get('adapters', [])})


def main():
    module = AnsibleModule(argument_spec=dict(
        paths=dict(type='dict', required=True),
        restore_points=dict(type='list', elements='dict', default=[]),
        restore_archive=dict(type='path', default=''),
        rollout=dict(type='str', default=''),
        host=dict(type='str', default=''),
    ), supports_check_mode=False)
    run_step(module, 'restore', restore)


if __name__ == '__main__':
    main()
