# -*- coding: utf-8 -*-
# Shared by the role's modules on the controller and on the servers: the
# firmware repository's manifest (SHA256SUMS as sha256sum writes it) and
# archives whose members are checked before anything is written.
#
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import hashlib
import io
import os
import re
import stat
import tarfile

MANIFEST = 'SHA256SUMS'
SIGNATURE = 'SHA256SUMS.sig'
# The manifest does not list itself nor its signature.
UNLISTED = (MANIFEST, SIGNATURE)

_LINE = re.compile(r'^(\\?)([0-9a-fA-F]{64}) ([ *])(.+)$')


def file_digest(path, algorithm='sha256'):
    digest = hashlib.new(algorithm)
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 16), b''):
            digest.update(block)
    return digest.hexdigest()


def clean_name(name):
    """A relative path inside a tree, without '.' steps; None for a name
    that is absolute, climbs out with '..' or is empty."""
    if not name or name.startswith('/') or '\0' in name:
        return None
    parts = [p for p in name.split('/') if p not in ('', '.')]
    if not parts or '..' in parts:
        return None
    return '/'.join(parts)


def parse_manifest(text):
    """(entries, problems): entries maps each listed file to its SHA-256.
    Lines are as sha256sum writes them: HASH, a space, ' ' or '*', the name;
    a name with a backslash or a line break is escaped and the line starts
    with a backslash."""
    entries = {}
    problems = []
    for number, line in enumerate(text.split('\n'), 1):
        if line == '':
            continue
        match = _LINE.match(line)
        if not match:
            problems.append('%s line %d is not a sha256sum line' % (MANIFEST, number))
            continue
        name = match.group(4)
        if match.group(1):
            name = re.sub(r'\\(.)', lambda m: {'n': '\n', '\\': '\\'}.get(m.group(1), '\\' + m.group(1)), name)
        clean = clean_name(name)
        if clean is None:
            problems.append('%s line %d names %r, which is not a file inside the repository' % (MANIFEST, number, name))
            continue
        if clean in entries:
            problems.append('%s lists %s twice' % (MANIFEST, clean))
            continue
        entries[clean] = match.group(2).lower()
    return entries, problems


def tree_files(top):
    """(files, problems): every regular file below top as a relative name;
    a link or a special file is a problem (the repository must be plain
    files)."""
    files = []
    problems = []
    for root, dirs, names in os.walk(top):
        for name in sorted(dirs):
            full = os.path.join(root, name)
            if os.path.islink(full):
                problems.append('%s is a symbolic link' % os.path.relpath(full, top))
        dirs[:] = sorted(d for d in dirs if not os.path.islink(os.path.join(root, d)))
        for name in sorted(names):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, top)
            if not stat.S_ISREG(os.lstat(full).st_mode):
                problems.append('%s is not a regular file' % rel)
                continue
            files.append(rel)
    return files, problems


def check_tree(top):
    """Problems of the tree top against its manifest, each naming the file:
    missing, extra or changed files. Empty when the tree is exactly what the
    manifest lists."""
    path = os.path.join(top, MANIFEST)
    if not os.path.isfile(path) or os.path.islink(path):
        return ['%s is missing at the root of the firmware repository' % MANIFEST]
    with open(path, 'rb') as f:
        try:
            text = f.read().decode('utf-8')
        except UnicodeDecodeError:
            return ['%s is not UTF-8 text' % MANIFEST]
    entries, problems = parse_manifest(text)
    files, tree_problems = tree_files(top)
    problems += tree_problems
    present = set(files)
    for name in files:
        if name in UNLISTED:
            continue
        if name not in entries:
            problems.append('%s is not listed in %s' % (name, MANIFEST))
        elif file_digest(os.path.join(top, name)) != entries[name]:
            problems.append('%s does not match its SHA-256 in %s' % (name, MANIFEST))
    for name in sorted(entries):
        if name not in present:
            problems.append('%s is listed in %s but missing' % (name, MANIFEST))
    return problems


def pack(top, names, archive):
    """Writes the files names (relative to top) into the gzip'd tar archive,
    owned by root, files 0644 and directories 0755, in the order given."""
    dirs = set()
    with tarfile.open(archive, 'w:gz', format=tarfile.PAX_FORMAT) as tar:
        for name in names:
            parts = name.split('/')
            for i in range(1, len(parts)):
                d = '/'.join(parts[:i])
                if d not in dirs:
                    dirs.add(d)
                    info = tarfile.TarInfo(d)
                    info.type = tarfile.DIRTYPE
                    info.mode = 0o755
                    tar.addfile(info)
            info = tarfile.TarInfo(name)
            full = os.path.join(top, name)
            info.size = os.path.getsize(full)
            info.mode = 0o644
            with open(full, 'rb') as f:
                tar.addfile(info, f)


def pack_members(members, archive, mode=0o600):
    """Writes (name, bytes) pairs into a gzip'd tar archive."""
    with tarfile.open(archive, 'w:gz', format=tarfile.PAX_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))


def unpack(archive, dest, accept, file_mode, dir_mode):
    """Unpacks archive into the existing directory dest. Only directories and
    regular files whose clean name accept() takes are written, never through
    a link; anything else fails the whole archive before a byte is written.
    Returns (names, problems)."""
    with tarfile.open(archive, 'r:*') as tar:
        # The archive's own top ('.', as tar -C DIR . writes it) is dest.
        members = [m for m in tar.getmembers() if not (m.isdir() and m.name.strip('/') in ('', '.'))]
        problems = []
        for m in members:
            name = clean_name(m.name)
            if name is None or not (m.isfile() or m.isdir()) or not accept(name, m.isdir()):
                problems.append('the archive holds %r, which is not expected' % m.name)
        if problems:
            return [], problems
        names = []
        for m in members:
            name = clean_name(m.name)
            target = os.path.join(dest, name)
            parent = dest
            for part in name.split('/')[:-1] if m.isfile() else name.split('/'):
                parent = os.path.join(parent, part)
                if os.path.islink(parent):
                    return names, ['%s is a link' % os.path.relpath(parent, dest)]
                if not os.path.isdir(parent):
                    os.mkdir(parent, dir_mode)
            if m.isdir():
                continue
            if os.path.islink(target):
                os.unlink(target)
            source = tar.extractfile(m)
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, file_mode)
            with os.fdopen(fd, 'wb') as out:
                os.fchmod(out.fileno(), file_mode)
                while True:
                    block = source.read(1 << 16)
                    if not block:
                        break
                    out.write(block)
            names.append(name)
        return names, []
