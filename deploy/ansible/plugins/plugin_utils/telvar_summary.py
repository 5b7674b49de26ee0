# -*- coding: utf-8 -*-
# GPL-2.0-or-later
#
# On the controller, for the action plugins that write a rollout's tables:
# changes.json and changes.csv of a rollout, made from the records of every
# attempt of the hosts given, each under its inventory name (never the name a
# server wrote into its record). The hosts of a batch write them side by
# side, each once its record is in place: one writer at a time, and each file
# is replaced whole.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import fcntl
import json
import os

from ansible_collections.telvar.fleet.plugins.plugin_utils.telvar_templates import render_role_template
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_rollouts import host_records, write_whole


def write_rollout_summary(action, task_vars, rollouts, rollout, hosts):
    """Writes the tables of rollout for hosts; returns (attempts, lines of
    changes.csv, None) or (None, None, why not)."""
    rollout_dir = os.path.join(rollouts, rollout)
    if not os.path.isdir(rollout_dir):
        return None, None, 'the rollout %s has no directory %s' % (rollout, rollout_dir)
    fd = os.open(os.path.join(rollout_dir, '.changes.lock'), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        manifests = []
        for host in sorted(hosts):
            manifests += [manifest for _, _, manifest in host_records(rollout_dir, host)]
        attempts = [{k: m.get(k) for k in ('host', 'attempt', 'exit_code', 'reason')} for m in manifests]
        doc = {'rollout': rollout,
               'hosts': {m['host']: m.get('exit_code') for m in manifests},
               'attempts': attempts,
               'changes': [c for m in manifests for c in m['changes']],
               'flashes': [f for m in manifests for f in m['flashes']]}
        csv = render_role_template(action, 'changes.csv.j2', task_vars, telvar_manifests=manifests)
        write_whole(os.path.join(rollout_dir, 'changes.json'), json.dumps(doc, indent=4, sort_keys=True) + '\n')
        write_whole(os.path.join(rollout_dir, 'changes.csv'), csv)
    finally:
        os.close(fd)
    return attempts, csv.splitlines(), None
