#!/usr/bin/python
# -*- coding: utf-8 -*-
# GPL-2.0-or-later
#
# The documentation of the action plugin telvar_fleet_table
# (plugins/action/telvar_fleet_table.py), which runs on the controller in
# Ansible's own process: this module never runs.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_fleet_table
short_description: Write the fleet's firmware table on the controller
author:
  - telvarnicfwupg developers
description:
  - On the controller, in Ansible's own process (an action plugin). Reads what
    each host's report task registered as C(telvar_report_run) (the output of
    C(telvar-nvram status --json), or of C(telvar-nvram report --json) after a
    record separator from a telvar-nvram without C(status)) and writes
    fleet-report.json and fleet-report.csv (the role's template
    fleet-report.csv.j2) into C(report_dir), each replaced whole.
  - Each adapter has its installed versions and the updates a silent upgrade
    would flash now (C(pending)); C(pending) is null where the host could not
    tell (no C(status), or an NVRAM it could not read).
options:
  hosts:
    description: The inventory names of the hosts reported on.
    type: list
    elements: str
    required: true
  report_dir:
    description: The controller directory the table is written into.
    type: path
    required: true
  separator:
    description: The record separator between a missing C(status)'s output and the report.
    type: str
    default: "\x1e"
notes:
  - Runs on the controller only; it needs a role of the collection for its template.
'''

EXAMPLES = r'''
- name: Write the fleet table
  telvar.fleet.telvar_fleet_table:
    hosts: "{{ query('ansible.builtin.inventory_hostnames', 'telvar_servers') }}"
    report_dir: /srv/telvar-fleet/report
  register: telvar_table
'''

RETURN = r'''
table:
  description: The lines of fleet-report.csv.
  type: list
  elements: str
  returned: success
hosts_without_report:
  description: The hosts whose report did not come back.
  type: list
  elements: str
  returned: success
hosts_without_updates:
  description: The hosts with a report whose pending updates are not known, in whole or for some adapter.
  type: list
  elements: str
  returned: success
'''
