# -*- coding: utf-8 -*-
# GPL-2.0-or-later
#
# On the controller, in Ansible's own process: gathers the records of every
# attempt of a rollout for the hosts given, each under its inventory name
# (never the name a server wrote into its record), and writes changes.json
# and changes.csv (the role's template changes.csv.j2) into the rollout's
# directory, each replaced whole. It costs no process of its own.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible.plugins.action import ActionBase

from ansible_collections.telvar.fleet.plugins.plugin_utils.telvar_summary import write_rollout_summary


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        attempts, table, problem = write_rollout_summary(
            self, task_vars, str(self._task.args['rollouts']), str(self._task.args['rollout']),
            self._task.args['hosts'])
        if problem:
            result.update(failed=True, msg=problem)
        else:
            result.update(changed=True, attempts=attempts, table=table)
        return result
