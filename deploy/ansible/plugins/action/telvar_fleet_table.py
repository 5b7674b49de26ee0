# -*- coding: utf-8 -*-
# GPL-2.0-or-later
#
# On the controller, in Ansible's own process: the reports the hosts' report
# task registered (telvar_report_run) in one table, fleet-report.json and
# fleet-report.csv (the role's template fleet-report.csv.j2). Each host's
# part of the report is one task; the table costs no process of its own.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os

from ansible.plugins.action import ActionBase

from ansible_collections.telvar.fleet.plugins.plugin_utils.telvar_templates import render_role_template
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_rollouts import write_whole


def host_rows(host, run, separator):
    """(rows, has a report, pending updates known) of one host's report task:
    "telvar-nvram status --json", or, from a telvar-nvram without "status",
    its report after a record separator (pending then unknown). An adapter
    whose NVRAM could not be read has its pending updates unknown too."""
    if not isinstance(run, dict) or run.get('failed', True):
        return [], False, False
    parts = str(run.get('stdout', '')).split(separator)
    try:
        doc = json.loads(parts[-1])
    except ValueError:
        return [], False, False
    rows = []
    for a in doc.get('adapters', []) if isinstance(doc, dict) else []:
        known = len(parts) == 1 and bool(a.get('firmware_read', False))
        rows.append({'host': host, 'mac': a.get('mac'), 'pci_id': a.get('pci_id'),
                     'interface': a.get('interface', ''), 'description': a.get('description', ''),
                     'versions': a.get('versions', {}), 'pending': a.get('updates', []) if known else None})
    return rows, True, run.get('rc') == 0 and len(parts) == 1


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        separator = str(self._task.args['separator']) if 'separator' in self._task.args else '\x1e'
        report_dir = str(self._task.args['report_dir'])
        hostvars = task_vars['hostvars']
        rows, missing, no_updates = [], [], []
        for host in sorted(self._task.args['hosts']):
            run = hostvars[host].get('telvar_report_run') if host in hostvars else None
            found, reported, known = host_rows(host, run, separator)
            rows += found
            if not reported:
                missing.append(host)
            elif not known:
                no_updates.append(host)
        csv = render_role_template(self, 'fleet-report.csv.j2', task_vars, telvar_fleet_rows=rows)
        os.makedirs(report_dir, 0o755, exist_ok=True)
        doc = {'adapters': rows, 'hosts_without_report': missing, 'hosts_without_updates': no_updates}
        write_whole(os.path.join(report_dir, 'fleet-report.json'), json.dumps(doc, indent=4, sort_keys=True) + '\n')
        write_whole(os.path.join(report_dir, 'fleet-report.csv'), csv)
        result.update(changed=True, table=csv.splitlines(), hosts_without_report=missing,
                      hosts_without_updates=no_updates)
        return result
