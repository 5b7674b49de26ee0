#!/usr/bin/python
# -*- coding: utf-8 -*-
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_record
short_description: Write a server's record on the controller from the archive it sent
author:
  - telvarnicfwupg developers
description:
  - On the controller. Writes the server's record directory from the
    archive fetched from it (files 0600, directories 0700), accepting only
    the names a record holds and no more than a record can hold; it is unpacked
    into a temporary directory beside it and moved into place whole. The
    archive is removed once the record is in place, and kept when it is
    not; a failure names the host and leaves what was there.
options:
  archive:
    description: The fetched archive.
    type: path
    required: true
  dest:
    description: The server's record directory.
    type: path
    required: true
  files:
    description: Names of the files the record may hold at its top.
    type: list
    elements: str
    default: []
  dirs:
    description: Names of the directories the record may hold, each with files only.
    type: list
    elements: str
    default: []
  replace:
    description: Put the new record in place of an existing one (whole); without it, an existing record is kept and the new one refused.
    type: bool
    default: false
  host:
    description: The host the record is from, for messages.
    type: str
    default: ''
notes:
  - Check mode is not supported.
'''

EXAMPLES = r'''
- name: Unpack the saved NVRAMs on the controller
  telvar.fleet.telvar_record:
    archive: /srv/telvar-fleet/rehearsals/plan-1/web07.tar.gz
    dest: /srv/telvar-fleet/rehearsals/plan-1/web07
    dirs: [images]
    replace: true
    host: web07
  delegate_to: localhost
'''

RETURN = r'''
manifest:
  description: The record's manifest.json, when it holds one.
  type: dict
  returned: success
files:
  description: The names the record holds.
  type: list
  elements: str
  returned: success
  sample: [images/02AB00010001.bin]
'''

import json
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_archive import unpack_record


def main():
    module = AnsibleModule(argument_spec=dict(
        archive=dict(type='path', required=True),
        dest=dict(type='path', required=True),
        files=dict(type='list', elements='str', default=[]),
        dirs=dict(type='list', elements='str', default=[]),
        replace=dict(type='bool', default=False),
        host=dict(type='str', default=''),
    ), supports_check_mode=False)
    p = module.params
    files, dirs = set(p['files']), set(p['dirs'])
    host = p['host'] or 'the server'

    # The archive comes from the server: a name the record does not have,
    # a link or a path out of the record refuses all of it.
    def accept(name, is_dir):
        parts = name.split('/')
        if is_dir:
            return len(parts) == 1 and name in dirs
        return (len(parts) == 1 and name in files) or (len(parts) == 2 and parts[0] in dirs)

    try:
        names, problems = unpack_record(p['archive'], p['dest'], accept, p['replace'])
    except Exception as e:  # a full disk, a damaged archive (tarfile's own errors)
        module.fail_json(msg='the record of %s was not written to %s (%s); what was there is left, and the '
                         'archive %s is kept' % (host, p['dest'], e, p['archive']))
    if problems:
        module.fail_json(msg='the record from %s is refused: %s' % (host, '; '.join(problems)))
    os.unlink(p['archive'])
    manifest = {}
    if 'manifest.json' in names:
        with open(os.path.join(p['dest'], 'manifest.json')) as f:
            manifest = json.load(f)
    module.exit_json(changed=True, files=names, manifest=manifest)


if __name__ == '__main__':
    main()
