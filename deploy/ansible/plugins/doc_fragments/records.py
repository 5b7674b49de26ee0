# -*- coding: utf-8 -*-
# GPL-2.0-or-later
#
# The options of the server steps whose records come back to the
# controller (telvar_upgrade, telvar_collect), documented once.

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  delivered:
    description: Records of this server (ROLLOUT.ATTEMPT) that are on the controller; the server removes its copies.
    type: list
    elements: str
    default: []
  rollouts:
    description:
      - The controller's rollouts directory (<telvar_fleet_dir>/rollouts), where the records the server
        sends are written. Read by the controller half; required.
    type: path
'''
