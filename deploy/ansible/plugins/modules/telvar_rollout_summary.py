#!/usr/bin/python
# -*- coding: utf-8 -*-
# GPL-2.0-or-later
#
# The documentation of the action plugin telvar_rollout_summary
# (plugins/action/telvar_rollout_summary.py), which runs on the controller in
# Ansible's own process: this module never runs.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_rollout_summary
short_description: Write a rollout's table of changes on the controller
author:
  - telvarnicfwupg developers
description:
  - On the controller, in Ansible's own process (an action plugin). Gathers
    the records of every attempt of a rollout for the hosts given, each
    under its inventory name (never the name a server wrote into its
    record), and writes changes.json and changes.csv (the role's template
    changes.csv.j2) into the rollout's directory, each replaced whole.
  - changes.csv has one line per flasher run the hosts' histories recorded
    (host, exit code, adapter, component, from, to, status, attempt); a
    record without flasher runs has one line with its exit code.
options:
  rollout:
    description: The rollout's name.
    type: str
    required: true
  rollouts:
    description: The controller's rollouts directory (<telvar_fleet_dir>/rollouts).
    type: path
    required: true
  hosts:
    description: The inventory names of the rollout's hosts.
    type: list
    elements: str
    required: true
notes:
  - Runs on the controller only; it needs a role of the collection for its template.
'''

EXAMPLES = r'''
- name: Write the changes of the rollout
  telvar.fleet.telvar_rollout_summary:
    rollout: 2026-12-fw
    rollouts: /srv/telvar-fleet/rollouts
    hosts: "{{ query('ansible.builtin.inventory_hostnames', 'telvar_servers') }}"
  register: telvar_summary
  run_once: true
  delegate_to: localhost
'''

RETURN = r'''
attempts:
  description: Host, attempt and exit code of every record of the rollout.
  type: list
  elements: dict
  returned: success
table:
  description: The lines of changes.csv.
  type: list
  elements: str
  returned: success
'''
