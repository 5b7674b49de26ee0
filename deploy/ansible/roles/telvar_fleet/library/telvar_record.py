#!/usr/bin/python3
# -*- coding: utf-8 -*-
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_record
short_description: Write a server's record on the controller from the archive it sent
description:
  - On the controller. Unpacks the archive fetched from a server into the
    server's record directory (files 0600, directories 0700), accepting only
    the names a record holds, and removes the archive.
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
'''

RETURN = r'''
manifest:
  description: The record's manifest.json, when it holds one.
  type: dict
  returned: success
'''

import json
import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.telvar_fleet_files import unpack


def main():
    module = AnsibleModule(argument_spec=dict(
        archive=dict(type='path', required=True),
        dest=dict(type='path', required=True),
        files=dict(type='list', elements='str', default=[]),
        dirs=dict(type='list', elements='str', default=[]),
    ), supports_check_mode=False)
    p = module.params
    files, dirs = set(p['files']), set(p['dirs'])

    # The archive comes from the server: a name the record does not have,
    # a link or a path out of the record refuses all of it.
    def accept(name, is_dir):
        parts = name.split('/')
        if is_dir:
            return len(parts) == 1 and name in dirs
        return (len(parts) == 1 and name in files) or (len(parts) == 2 and parts[0] in dirs)

    if not os.path.isdir(p['dest']):
        os.makedirs(p['dest'], 0o700)
    try:
        names, problems = unpack(p['archive'], p['dest'], accept, 0o600, 0o700)
    except Exception as e:  # a damaged archive: tarfile's own errors
        module.fail_json(msg='the record %s cannot be unpacked: %s' % (p['archive'], e))
    finally:
        if os.path.lexists(p['archive']):
            os.unlink(p['archive'])
    if problems:
        module.fail_json(msg='the record from the server is refused: %s' % '; '.join(problems))
    manifest = {}
    path = os.path.join(p['dest'], 'manifest.json')
    if 'manifest.json' in names:
        with open(path) as f:
            manifest = json.load(f)
    module.exit_json(changed=True, files=names, manifest=manifest)


if __name__ == '__main__':
    main()
