#!/usr/bin/python
# -*- coding: utf-8 -*-
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_rollout
short_description: Read a rollout's records on the controller
author:
  - telvarnicfwupg developers
description:
  - On the controller. C(restore) finds one host's
    restore points (per adapter, the backup of the first flasher run on it
    in the rollout's first attempt that flashed it), checks the
    controller's copies against the SHA-1 the record gives and packs them
    into one archive for the host.
options:
  action:
    description: What to do.
    type: str
    required: true
    choices: [restore]
  rollout_dir:
    description: The rollout's directory, rollouts/<rollout>.
    type: path
    required: true
  hosts:
    description: The inventory name of the host, alone in the list.
    type: list
    elements: str
    required: true
notes:
  - Check mode is not supported.
'''

EXAMPLES = r'''
- name: Find the restore points and check the controller's copies
  telvar.fleet.telvar_rollout:
    action: restore
    rollout_dir: /srv/telvar-fleet/rollouts/2026-12-fw
    hosts: ["{{ inventory_hostname }}"]
  register: telvar_restore_points
  delegate_to: localhost
'''

RETURN = r'''
restore_points:
  description: mac, file, sha1 and attempt of each adapter to restore (restore).
  type: list
  elements: dict
  returned: restore
archive:
  description: The packed copies of those backups (restore), empty when there are none.
  type: str
  returned: restore
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_archive import pack_members
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_files import file_digest
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_rollouts import host_records, rollout_restore_points


def restore(module, rollout_dir, host):
    if not host_records(rollout_dir, host):
        module.fail_json(msg='%s has no record of rollout %s on the controller; when a run lost its connection, '
                         'the playbook telvar.fleet.fleet_collect fetches the record the host kept' % (host, os.path.basename(rollout_dir)))
    points = rollout_restore_points(rollout_dir, host)
    members = []
    for point in points:
        name = str(point.get('file', ''))
        copy = os.path.join(point['record'], 'backups', name)
        if name in ('', '.', '..') or '/' in name or not os.path.isfile(copy) or os.path.islink(copy) \
                or file_digest(copy, 'sha1') != point.get('sha1'):
            module.fail_json(msg="the controller's copy of %s (attempt %d) is missing or changed; nothing was restored"
                             % (name, point['attempt']))
        with open(copy, 'rb') as f:
            members.append((name, f.read()))
    archive = ''
    if members:
        directory = os.path.join(rollout_dir, 'restores')
        os.makedirs(directory, 0o700, exist_ok=True)
        archive = os.path.join(directory, host + '.tar.gz')
        pack_members(members, archive)
    module.exit_json(changed=False, archive=archive,
                     restore_points=[{k: point[k] for k in ('mac', 'file', 'sha1', 'attempt')} for point in points])


def main():
    module = AnsibleModule(argument_spec=dict(
        action=dict(type='str', required=True, choices=['restore']),
        rollout_dir=dict(type='path', required=True),
        hosts=dict(type='list', elements='str', required=True),
    ), supports_check_mode=False)
    p = module.params
    restore(module, p['rollout_dir'], p['hosts'][0])


if __name__ == '__main__':
    main()
