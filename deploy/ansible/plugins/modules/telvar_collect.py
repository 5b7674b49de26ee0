#!/usr/bin/python
# -*- coding: utf-8 -*-
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_collect
short_description: Bring the records a server kept to the controller
author:
  - telvarnicfwupg developers
description:
  - On a server, turns every fleet run that has ended into its record and
    sends the records the server keeps (a run whose controller never heard
    its end, a session lost during the step); those the controller has
    already are removed from the server.
  - The module has a controller half, an action plugin of the same name. It
    fills in C(host) and C(delivered) and writes every record the server
    sends back into its rollout's attempt under C(rollouts) on the
    controller, in the same task, whole or not at all, never over a record
    the server sent before. A record of an attempt this controller never
    started stays on the server for the controller that did.
options:
  paths:
    description: The utility's fixed paths (utility, nvram_tool, backup_dir, log_file, history_file, work_dir).
    type: dict
    required: true
  host:
    description: The host's inventory name, whose records are sent; the controller half sets it.
    type: str
    default: ''
extends_documentation_fragment:
  - telvar.fleet.records
notes:
  - Needs Python 3 and flock on the server.
  - Check mode is not supported.
'''

EXAMPLES = r'''
- name: Bring the records a host kept to the controller
  telvar.fleet.telvar_collect:
    paths: "{{ telvar_paths }}"
    rollouts: /srv/telvar-fleet/rollouts
  register: telvar_collect
'''

RETURN = r'''
records:
  description:
    - The records the server sent; as the task returns it, the record directories the controller half wrote.
  type: list
  elements: str
  returned: success
  sample: [/srv/telvar-fleet/rollouts/2026-12-fw/attempt-1/web07]
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_host_runs import (
    finish_ended_runs, pending_records, send)
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_server import run_step


def collect(module, paths):
    finish_ended_runs(paths)
    module.exit_json(changed=False, records=send(pending_records(paths, set(module.params['delivered']),
                                                                 module.params['host'])))


def main():
    module = AnsibleModule(argument_spec=dict(
        paths=dict(type='dict', required=True),
        delivered=dict(type='list', elements='str', default=[]),
        host=dict(type='str', default=''),
    ), supports_check_mode=False)
    run_step(module, 'collect', collect)


if __name__ == '__main__':
    main()
