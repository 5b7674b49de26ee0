# -*- coding: utf-8 -*-
# GPL-2.0-or-later
#
# The controller's half of telvar_collect: tells the server which of its
# records are on the controller already (the server removes its copies), and
# writes every record the server sends back into the rollout's records on
# the controller (whole or not at all, never over one that is there), in the
# same task.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible.plugins.action import ActionBase

from ansible_collections.telvar.fleet.plugins.module_utils.telvar_rollouts import delivered_records, write_records


class ActionModule(ActionBase):
    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        args = dict(self._task.args)
        host = task_vars['inventory_hostname']
        rollouts = args.pop('rollouts')
        args['host'] = host
        args['delivered'] = delivered_records(rollouts, host)
        run = self._execute_module(module_name='telvar.fleet.telvar_collect', module_args=args, task_vars=task_vars)
        written, problems = write_records(rollouts, host, run.pop('records', None) or [])
        result.update(run)
        result['records'] = written
        if problems:
            result['failed'] = True
            result['msg'] = '; '.join(problems + ([run['msg']] if run.get('msg') else []))
        return result
