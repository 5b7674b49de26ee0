#!/usr/bin/python
# -*- coding: utf-8 -*-
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_save
short_description: Save every adapter's NVRAM on a server into one archive
author:
  - telvarnicfwupg developers
description:
  - On a server, saves every adapter's whole NVRAM with C(telvar-nvram MAC
    save) into a private temporary directory, removed again, and packs them
    into one archive as C(images/<MAC>.bin), for the controller to fetch
    (the rehearsal). Nothing on the adapters changes. The archive replaces
    the one an earlier save left.
options:
  paths:
    description: The utility's fixed paths (nvram_tool, work_dir).
    type: dict
    required: true
notes:
  - Needs Python 3 on the server, and telvar-nvram at its fixed path.
  - Check mode is not supported.
'''

EXAMPLES = r'''
- name: Save every adapter's NVRAM into one archive on the host
  telvar.fleet.telvar_save:
    paths: "{{ telvar_paths }}"
  register: telvar_save
'''

RETURN = r'''
record:
  description: The archive on the server to fetch.
  type: str
  returned: success
  sample: /var/opt/telvar/fleet-save.tar.gz
adapters:
  description: The number of adapters whose NVRAM was saved.
  type: int
  returned: success
'''

import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_archive import pack_members
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_server import record_path, report, run, run_step, text


def save(module, paths):
    """Every adapter's whole NVRAM, saved with telvar-nvram into a private
    temporary directory, goes into one archive as images/<MAC>.bin."""
    doc, error = report(paths, 'before saving')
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


def main():
    module = AnsibleModule(argument_spec=dict(
        paths=dict(type='dict', required=True),
    ), supports_check_mode=False)
    run_step(module, 'save', save)


if __name__ == '__main__':
    main()
