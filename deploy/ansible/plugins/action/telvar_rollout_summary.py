# -*- coding: utf-8 -*-
# GPL-2.0-or-later
#
# On the controller, in Ansible's own process: gathers the records of every
# attempt of a rollout for the hosts given, each under its inventory name
# (never the name a server wrote into its record), and writes changes.json
# and changes.csv (the role's template changes.csv.j2) into the rollout's
# directory, each replaced whole. Run after every batch of a rollout, it
# costs no process of its own.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os

from ansible.plugins.action import ActionBase

from ansible_collections.telvar.fleet.plugins.plugin_utils.telvar_templates import render_role_template
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_rollouts import host_records, write_whole


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        rollout = str(self._task.args['rollout'])
        rollout_dir = os.path.join(str(self._task.args['rollouts']), rollout)
        manifests = []
        for host in sorted(self._task.args['hosts']):
            manifests += [manifest for _, _, manifest in host_records(rollout_dir, host)]
        attempts = [{k: m.get(k) for k in ('host', 'attempt', 'exit_code', 'reason')} for m in manifests]
        doc = {'rollout': rollout,
               'hosts': {m['host']: m.get('exit_code') for m in manifests},
               'attempts': attempts,
               'changes': [c for m in manifests for c in m['changes']],
               'flashes': [f for m in manifests for f in m['flashes']]}
        csv = render_role_template(self, 'changes.csv.j2', task_vars, telvar_manifests=manifests)
        if not os.path.isdir(rollout_dir):
            result.update(failed=True, msg='the rollout %s has no directory %s' % (rollout, rollout_dir))
            return result
        write_whole(os.path.join(rollout_dir, 'changes.json'), json.dumps(doc, indent=4, sort_keys=True) + '\n')
        write_whole(os.path.join(rollout_dir, 'changes.csv'), csv)
        result.update(changed=True, attempts=attempts, table=csv.splitlines())
        return result
