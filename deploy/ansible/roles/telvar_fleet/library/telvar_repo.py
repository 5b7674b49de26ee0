#!/usr/bin/python3
# -*- coding: utf-8 -*-
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_repo
short_description: Check a signed firmware repository and pack it for the servers
description:
  - On the controller. The repository's manifest SHA256SUMS (as sha256sum
    writes it) must list every file of the repository and match each file;
    with a keyring, its detached OpenPGP signature SHA256SUMS.sig must verify
    with gpgv against that keyring. Then the repository is packed into one
    archive that goes to every server.
options:
  repo:
    description: The firmware repository, laid out as /opt/telvar/nic_fw.
    type: path
    required: true
  keyring:
    description: Keyring of the keys that may sign the manifest; empty, no signature is checked.
    type: path
    default: ''
  archive:
    description: Where to write the archive.
    type: path
    required: true
'''

RETURN = r'''
manifest_sha256:
  description: SHA-256 of the manifest that was checked, for the servers' check.
  type: str
  returned: success
files:
  description: Number of files the manifest lists.
  type: int
  returned: success
'''

import os
import subprocess
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.telvar_fleet_files import (
    MANIFEST, SIGNATURE, check_tree, file_digest, parse_manifest, tree_files, pack)


def verify_signature(module, repo, keyring):
    signature = os.path.join(repo, SIGNATURE)
    if not os.path.isfile(signature):
        module.fail_json(msg='%s is missing in %s, and telvar_firmware_keyring asks for a signed manifest'
                         % (SIGNATURE, repo))
    if not os.path.isfile(keyring):
        module.fail_json(msg='the keyring %s does not exist' % keyring)
    # gpgv with an empty home of its own: no user's keys or settings count,
    # only the keyring given.
    home = tempfile.mkdtemp(prefix='telvar-gpgv.')
    try:
        run = subprocess.run(['gpgv', '--homedir', home, '--status-fd', '1',
                              '--keyring', os.path.abspath(keyring), signature, os.path.join(repo, MANIFEST)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        module.fail_json(msg='gpgv cannot be run: %s' % e)
    finally:
        for name in os.listdir(home):
            os.unlink(os.path.join(home, name))
        os.rmdir(home)
    status = run.stdout.decode('utf-8', 'replace')
    if run.returncode != 0 or '[GNUPG:] VALIDSIG ' not in status:
        module.fail_json(msg='the signature %s of %s does not verify with the keyring %s: %s'
                         % (SIGNATURE, MANIFEST, keyring, run.stderr.decode('utf-8', 'replace').strip()))


def main():
    module = AnsibleModule(argument_spec=dict(
        repo=dict(type='path', required=True),
        keyring=dict(type='path', default='', no_log=False),
        archive=dict(type='path', required=True),
    ), supports_check_mode=False)
    repo = module.params['repo']
    if not os.path.isdir(os.path.join(repo, 'bootcode')):
        module.fail_json(msg='telvar_firmware_repo must name a directory laid out as /opt/telvar/nic_fw '
                         '(bootcode/, pxe/, ...): %s is not' % repo)
    if module.params['keyring']:
        verify_signature(module, repo, module.params['keyring'])
    problems = check_tree(repo)
    if problems:
        module.fail_json(msg='the firmware repository %s does not match its manifest: %s'
                         % (repo, '; '.join(problems)), problems=problems)
    files, _ = tree_files(repo)
    with open(os.path.join(repo, MANIFEST), 'rb') as f:
        entries, _ = parse_manifest(f.read().decode('utf-8'))
    archive = module.params['archive']
    os.makedirs(os.path.dirname(archive), mode=0o700, exist_ok=True)
    partial = archive + '.part'
    pack(repo, files, partial)
    os.rename(partial, archive)
    module.exit_json(changed=True, manifest_sha256=file_digest(os.path.join(repo, MANIFEST)),
                     files=len(entries), archive=archive)


if __name__ == '__main__':
    main()
