#!/usr/bin/python3
# -*- coding: utf-8 -*-
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: telvar_host
short_description: One server's part of a NIC firmware rollout in one step
description:
  - On a server. C(upgrade) unpacks the firmware repository's archive, checks
    it against its manifest and puts it in place, reads the report before,
    runs the silent upgrade, identifies the backups it took, reads the report
    after, the log's and the history's new part, and packs the server's
    record into one archive for the controller. C(save) saves every
    adapter's NVRAM into one archive. C(restore) writes chosen backups back.
options:
  action:
    description: What to do.
    type: str
    required: true
    choices: [upgrade, save, restore]
  paths:
    description: The utility's fixed paths (utility, nvram_tool, flasher, image_dir, backup_dir, log_file, history_file, lock_file, work_dir).
    type: dict
    required: true
  firmware_archive:
    description: The pushed firmware archive (upgrade).
    type: path
    default: ''
  manifest_sha256:
    description: SHA-256 of the manifest checked on the controller (upgrade).
    type: str
    default: ''
  force:
    description: Upgrade with -F.
    type: bool
    default: false
  components:
    description: Version keys of the report compared before and after.
    type: list
    elements: str
    default: []
  rollout:
    description: The rollout's name, for the record.
    type: str
    default: ''
  host:
    description: The host's inventory name, for the record.
    type: str
    default: ''
  restore_points:
    description: The backups to write back (restore), each with mac, file and sha1.
    type: list
    elements: dict
    default: []
  restore_archive:
    description: The controller's copies of those backups, pushed as one archive (restore).
    type: path
    default: ''
'''

RETURN = r'''
record:
  description: The archive on the server to fetch.
  type: str
  returned: success
'''

import json
import os
import shutil
import subprocess

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.telvar_fleet_files import (
    MANIFEST, check_tree, file_sha1, file_sha256, pack_members, unpack)


def run(argv):
    try:
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        return 127, b'', str(e).encode()
    return p.returncode, p.stdout, p.stderr


def text(data):
    return data.decode('utf-8', 'replace')


def report(module, paths, when):
    rc, out, err = run([paths['nvram_tool'], 'report', '--json'])
    if rc != 0:
        return None, '%s report (%s) ended with exit code %d: %s' % (paths['nvram_tool'], when, rc, text(err).strip())
    try:
        return json.loads(text(out)), None
    except ValueError:
        return None, '%s report (%s) wrote no JSON document' % (paths['nvram_tool'], when)


def list_backups(directory):
    """path -> (mtime_ns, mtime) of every regular file in the backup directory."""
    out = {}
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return out
    for e in entries:
        try:
            st = e.stat(follow_symlinks=False)
        except OSError:
            continue
        if e.is_file(follow_symlinks=False):
            out[e.path] = (st.st_mtime_ns, st.st_mtime)
    return out


def size_of(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return None


def read_from(path, offset):
    """What path holds from byte offset on (all of it when the file is now
    shorter: it was replaced), and the whole file."""
    try:
        with open(path, 'rb') as f:
            whole = f.read()
    except OSError:
        return None, None
    if offset is None or offset > len(whole):
        offset = 0
    return whole[offset:], whole


def history_records(data):
    records = []
    for line in text(data or b'').splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict):
            records.append(record)
    return records


def install_firmware(module, paths, archive, manifest_sha256):
    """Unpacks the pushed repository beside the image directory, checks it
    against the manifest the controller checked, and only then puts it in
    place of the old one: a server never runs on a repository that differs
    from the manifest, nor on leftovers of an earlier one."""
    image_dir = paths['image_dir'].rstrip('/')
    staging = image_dir + '.new'
    old = image_dir + '.old'
    for d in (staging, old):
        if os.path.lexists(d):
            shutil.rmtree(d)
    os.mkdir(staging, 0o755)
    try:
        _, problems = unpack(archive, staging, lambda name, is_dir: True, 0o644, 0o755)
        if not problems:
            manifest = os.path.join(staging, MANIFEST)
            if not os.path.isfile(manifest) or file_sha256(manifest) != manifest_sha256:
                problems = ['%s on the server is not the manifest checked on the controller' % MANIFEST]
            else:
                problems = check_tree(staging)
        if problems:
            shutil.rmtree(staging)
            module.fail_json(msg='the firmware pushed to %s does not match its manifest, nothing was flashed: %s'
                             % (module.params['host'] or 'the server', '; '.join(problems)), problems=problems)
        if os.path.lexists(image_dir):
            os.rename(image_dir, old)
        os.rename(staging, image_dir)
        if os.path.lexists(old):
            shutil.rmtree(old)
    finally:
        if os.path.lexists(archive):
            os.unlink(archive)


def changes_between(before, after, components, host):
    old = {a.get('mac'): a.get('versions', {}) for a in before.get('adapters', [])}
    out = []
    for a in after.get('adapters', []):
        for c in components:
            was = old.get(a.get('mac'), {}).get(c, '')
            now = a.get('versions', {}).get(c, '')
            if was != now:
                out.append({'host': host, 'mac': a.get('mac'), 'component': c, 'before': was, 'after': now})
    return out


def record_path(paths, name):
    work = paths['work_dir']
    if not os.path.isdir(work):
        os.makedirs(work, 0o700)
    path = os.path.join(work, name)
    if os.path.lexists(path):
        os.unlink(path)
    return path


def upgrade(module, paths):
    p = module.params
    # The record of an earlier run is on its controller already.
    record_path(paths, 'fleet-record.tar.gz')
    if not os.access(paths['utility'], os.X_OK):
        module.fail_json(msg='%s is missing on %s and telvar_package_deb names no package to install'
                         % (paths['utility'], p['host']))
    install_firmware(module, paths, p['firmware_archive'], p['manifest_sha256'])

    before, error = report(module, paths, 'before')
    if error:
        module.fail_json(msg=error + '; nothing was flashed')
    backups_before = list_backups(paths['backup_dir'])
    log_size = size_of(paths['log_file'])
    history_size = size_of(paths['history_file'])

    argv = [paths['utility'], '-s'] + (['-F'] if p['force'] else [])
    rc, out, err = run(argv)

    errors = []
    taken = []
    for path, (ns, mtime) in sorted(list_backups(paths['backup_dir']).items(), key=lambda kv: (kv[1][0], kv[0])):
        if path not in backups_before or backups_before[path][0] != ns:
            taken.append({'path': path, 'file': os.path.basename(path), 'mtime': mtime, 'sha1': file_sha1(path)})
    # The first backup this run took of an adapter holds its NVRAM as it was
    # before the run; the later ones hold steps in between.
    restore_points = []
    seen = set()
    for b in taken:
        code, doc, ierr = run([paths['nvram_tool'], 'inspect', b['path'], '--json'])
        if code not in (0, 1):
            errors.append('%s inspect %s ended with exit code %d: %s'
                          % (paths['nvram_tool'], b['file'], code, text(ierr).strip()))
            continue
        try:
            mac = json.loads(text(doc) or '{}').get('mac')
        except ValueError:
            mac = None
        if mac and mac not in seen:
            seen.add(mac)
            restore_points.append({'mac': mac, 'file': b['file'], 'sha1': b['sha1']})

    after, error = report(module, paths, 'after')
    if error:
        errors.append(error)
    run_log, whole_log = read_from(paths['log_file'], log_size)
    new_history, _ = read_from(paths['history_file'], history_size)
    records = history_records(new_history)

    manifest = {
        'rollout': p['rollout'],
        'host': p['host'],
        'exit_code': rc,
        'force': p['force'],
        'backups': [{k: v for k, v in b.items() if k != 'path'} for b in taken],
        'restore_points': restore_points,
        'changes': changes_between(before, after or {}, p['components'], p['host']),
        'flashes': [dict(r, host=p['host']) for r in records if r.get('event') == 'flash'],
    }
    members = [('report-before.json', (json.dumps(before, indent=4) + '\n').encode()),
               ('run.log', (run_log or b'') + b'\n'),
               ('history.jsonl', new_history or b'')]
    if after is not None:
        members.append(('report-after.json', (json.dumps(after, indent=4) + '\n').encode()))
    if whole_log is not None:
        members.append(('nicfwupg.log', whole_log))
    for b in taken:
        with open(b['path'], 'rb') as f:
            members.append(('backups/' + b['file'], f.read()))
    members.append(('manifest.json', (json.dumps(manifest, indent=4) + '\n').encode()))
    archive = record_path(paths, 'fleet-record.tar.gz')
    pack_members(members, archive)
    module.exit_json(changed=rc == 0, exit_code=rc, stderr=text(err), stdout=text(out), record=archive,
                     changes=manifest['changes'], errors=errors)


def main():
    module = AnsibleModule(argument_spec=dict(
        action=dict(type='str', required=True, choices=['upgrade', 'save', 'restore']),
        paths=dict(type='dict', required=True),
        firmware_archive=dict(type='path', default=''),
        manifest_sha256=dict(type='str', default=''),
        force=dict(type='bool', default=False),
        components=dict(type='list', elements='str', default=[]),
        rollout=dict(type='str', default=''),
        host=dict(type='str', default=''),
        restore_points=dict(type='list', elements='dict', default=[]),
        restore_archive=dict(type='path', default=''),
    ), supports_check_mode=False)
    paths = module.params['paths']
    if module.params['action'] == 'upgrade':
        upgrade(module, paths)
    module.fail_json(msg='action %s is not done yet' % module.params['action'])


if __name__ == '__main__':
    main()
