# -*- coding: utf-8 -*-
# GPL-2.0-or-later
#
# On the controller, for the action plugins that write tables: a template of
# the role rendered in Ansible's own process, as the template lookup renders
# it.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

from ansible.template import AnsibleEnvironment


def render_role_template(action, name, task_vars, **extra):
    """The text of the role's template name, rendered by the action plugin
    action with task_vars and extra: no native types, trailing newlines kept."""
    template = action._find_needle('templates', name)
    with open(template) as f:
        source = f.read()
    templar = action._templar.copy_with_new_env(environment_class=AnsibleEnvironment,
                                                searchpath=[os.path.dirname(template)],
                                                available_variables=dict(task_vars, **extra))
    return templar.do_template(source, preserve_trailing_newlines=True, escape_backslashes=False)
