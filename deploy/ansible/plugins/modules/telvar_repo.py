#!/usr/bin/python
# -*- coding: utf-8 -*-
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_repo
short_description: Check a signed firmware repository and pack it for the servers
author:
  - telvarnicfwupg developers
description:
  - On the controller, once per run of fleet_upgrade.yml. Starts the
    rollout's next attempt (rollouts/<rollout>/attempt-<N>/, never one
    that exists). Reads the repository's manifest SHA256SUMS (as sha256sum
    writes it) once; with a keyring, verifies those bytes against the
    detached OpenPGP signature SHA256SUMS.sig with gpgv, accepting only a
    good signature by a key of the keyring that is valid now (not revoked,
    not expired). Then copies the repository into a private directory,
    hashing each file against those bytes as it is copied (every listed
    file matching, none missing or unlisted), and packs that copy, never
    the repository itself, into the one archive that goes to every server.
  - The repository holds regular files only. A directory, FIFO, device,
    socket, symbolic link or hard link (a file with more than one name)
    where a file should be is refused, each with a line that names it and
    says what it is; a FIFO is never waited on. Files are copied and packed
    a block at a time, so memory does not grow with the repository.
options:
  repo:
    description: The firmware repository, laid out as /opt/telvar/nic_fw.
    type: path
    required: true
  keyring:
    description: Keyring of the keys that may sign the manifest; empty, no signature is checked.
    type: path
    default: ''
  rollout_dir:
    description: The rollout's directory on the controller (rollouts/<rollout>).
    type: path
    required: true
notes:
  - Needs gpgv on the controller when C(keyring) is given.
  - Check mode is not supported.
'''

EXAMPLES = r'''
- name: Check the firmware repository and pack it
  telvar.fleet.telvar_repo:
    repo: /srv/nic_fw
    keyring: /srv/telvar-fleet/firmware-keyring.gpg
    rollout_dir: /srv/telvar-fleet/rollouts/2026-12-fw
  register: telvar_firmware
  delegate_to: localhost
  run_once: true
'''

RETURN = r'''
manifest_sha256:
  description: SHA-256 of the manifest bytes that were checked, for the servers' check.
  type: str
  returned: success
files:
  description: Number of files the manifest lists.
  type: int
  returned: success
attempt:
  description: The number of this run of the rollout (1 for its first).
  type: int
  returned: success
archive:
  description: The packed repository, attempt-<N>/firmware.tar.gz in the rollout's directory.
  type: str
  returned: success
archive_sha256:
  description: SHA-256 of the archive's bytes as they were written, which each server checks the archive it received against.
  type: str
  returned: success
'''

import hashlib
import os
import shutil
import subprocess
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_archive import pack
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_files import read_plain_why
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_manifest import (
    MANIFEST, SIGNATURE, copy_verified, parse_manifest, signature_fault, tree_files)
from ansible_collections.telvar.fleet.plugins.module_utils.telvar_rollouts import attempt_dir, claim_rollout, new_attempt


def verify_signature(module, repo, keyring, manifest, signature, scratch):
    """gpgv on the manifest bytes read once (written to the private
    scratch directory), never on the repository's file, which could change
    between this check and the copy."""
    if signature is None:
        module.fail_json(msg='%s is missing in %s, and telvar_firmware_keyring asks for a signed manifest'
                         % (SIGNATURE, repo))
    if not os.path.isfile(keyring):
        module.fail_json(msg='the keyring %s does not exist' % keyring)
    scratch = os.path.join(scratch, 'gpgv')
    home = os.path.join(scratch, 'gnupg')
    os.makedirs(home, 0o700)
    for name, data in ((MANIFEST, manifest), (SIGNATURE, signature)):
        with open(os.path.join(scratch, name), 'xb') as f:
            f.write(data)
    # gpgv with an empty home of its own: no user's keys or settings count,
    # only the keyring given.
    try:
        run = subprocess.run(['gpgv', '--homedir', home, '--status-fd', '1', '--keyring', os.path.abspath(keyring),
                              os.path.join(scratch, SIGNATURE), os.path.join(scratch, MANIFEST)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        module.fail_json(msg='gpgv cannot be run: %s' % e)
    fault = signature_fault(run.returncode, run.stdout.decode('utf-8', 'replace'))
    if fault:
        module.fail_json(msg='the signature %s of %s does not verify with the keyring %s: %s'
                         % (SIGNATURE, MANIFEST, keyring, fault), gpgv=run.stderr.decode('utf-8', 'replace').strip())


def main():
    module = AnsibleModule(argument_spec=dict(
        repo=dict(type='path', required=True),
        keyring=dict(type='path', default='', no_log=False),
        rollout_dir=dict(type='path', required=True),
    ), supports_check_mode=False)
    repo = module.params['repo']
    # Two controllers never interleave their batches of one rollout.
    taken = claim_rollout(module.params['rollout_dir'])
    if taken:
        module.fail_json(msg=taken)
    if not os.path.isdir(os.path.join(repo, 'bootcode')):
        module.fail_json(msg='telvar_firmware_repo must name a directory laid out as /opt/telvar/nic_fw '
                         '(bootcode/, pxe/, ...): %s is not' % repo)
    # The manifest and its signature are read once: the bytes verified are
    # the bytes every file is checked against and the servers check.
    manifest, why = read_plain_why(os.path.join(repo, MANIFEST), 16 << 20)
    if manifest is None:
        module.fail_json(msg='the firmware repository %s does not match its manifest: %s %s' % (
            repo, MANIFEST, why or 'is missing at the root of the firmware repository'))
    signature, why = read_plain_why(os.path.join(repo, SIGNATURE))
    if why:
        module.fail_json(msg='the firmware repository %s does not match its manifest: %s %s' % (repo, SIGNATURE, why))
    scratch = tempfile.mkdtemp(prefix='telvar-repo.')
    try:
        if module.params['keyring']:
            verify_signature(module, repo, module.params['keyring'], manifest, signature, scratch)
        copy = os.path.join(scratch, 'repo')
        os.mkdir(copy, 0o700)
        # The copy and the archive are written a block at a time: memory
        # stays the same whatever the repository's size.
        try:
            problems = copy_verified(repo, manifest, signature, copy)
        except OSError as e:
            module.fail_json(msg='the firmware repository %s was not copied into %s: %s'
                             % (repo, scratch, e.strerror or e))
        if problems:
            module.fail_json(msg='the firmware repository %s does not match its manifest: %s'
                             % (repo, '; '.join(problems)), problems=problems)
        files, _ = tree_files(copy)
        entries, _ = parse_manifest(manifest.decode('utf-8'))
        attempt = new_attempt(module.params['rollout_dir'])
        archive = os.path.join(attempt_dir(module.params['rollout_dir'], attempt), 'firmware.tar.gz')
        partial = archive + '.part'
        try:
            archive_sha256 = pack(copy, files, partial)
            os.rename(partial, archive)
        except OSError as e:
            if os.path.lexists(partial):
                os.unlink(partial)
            module.fail_json(msg='the firmware archive %s was not written: %s' % (archive, e.strerror or e))
    finally:
        shutil.rmtree(scratch)
    module.exit_json(changed=True, manifest_sha256=hashlib.sha256(manifest).hexdigest(),
                     files=len(entries), archive=archive, archive_sha256=archive_sha256, attempt=attempt)


if __name__ == '__main__':
    main()
