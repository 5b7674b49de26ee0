# -*- coding: utf-8 -*-
# Archives as the role packs and unpacks them: the firmware archive and its
# SHA-256, the records and saved NVRAMs, each member checked before
# anything is written.
#
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import hashlib
import io
import os
import re
import shutil
import stat
import tarfile
import tempfile

from ansible_collections.telvar.fleet.plugins.module_utils.telvar_files import clean_name


class _HashingWriter(object):
    """A file for writing that hashes every byte written through it."""

    def __init__(self, out):
        self._out = out
        self.digest = hashlib.sha256()

    def write(self, data):
        self.digest.update(data)
        return self._out.write(data)

    def flush(self):
        self._out.flush()


def pack(top, names, archive):
    """Writes the files names (relative to top) into the new gzip'd tar
    archive, owned by root, files 0644 and directories 0755, in the order
    given, a block at a time. Returns the SHA-256 of the archive's bytes as
    written, which the servers check what they received against."""
    dirs = set()
    with open(archive, 'xb') as out:
        hashing = _HashingWriter(out)
        with tarfile.open(fileobj=hashing, mode='w:gz', format=tarfile.PAX_FORMAT) as tar:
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
        out.flush()
        os.fsync(out.fileno())
    return hashing.digest.hexdigest()


def pack_members(members, archive, mode=0o600):
    """Writes (name, bytes) pairs into a gzip'd tar archive."""
    with tarfile.open(archive, 'w:gz', format=tarfile.PAX_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))


# What a record from a server may unpack to. A record holds a few reports
# and logs and the backups of one run (one per adapter and component
# flashed, each an NVRAM of at most a few MiB); a record beyond these
# bounds is not one.
RECORD_MAX_FILES = 512
RECORD_MAX_BYTES = 256 << 20


def unpack(archive, dest, accept, file_mode, dir_mode, max_files=None, max_bytes=None):
    """Unpacks archive into the existing directory dest. Only directories and
    regular files whose clean name accept() takes are written, never through
    a link; anything else, or more than max_files members or max_bytes bytes
    in all, fails the whole archive before a byte is written.
    Returns (names, problems)."""
    with tarfile.open(archive, 'r:*') as tar:
        members = []
        total = 0
        for m in tar:
            # The archive's own top ('.', as tar -C DIR . writes it) is dest.
            if m.isdir() and m.name.strip('/') in ('', '.'):
                continue
            members.append(m)
            total += m.size if m.isfile() else 0
            if max_files is not None and len(members) > max_files:
                return [], ['the archive holds more than %d files' % max_files]
            if max_bytes is not None and total > max_bytes:
                return [], ['the archive unpacks to more than %d bytes' % max_bytes]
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
                out.flush()
                os.fsync(out.fileno())
            names.append(name)
        return names, []


def unpack_record(archive, dest, accept, replace=False):
    """Writes a record from a server's archive as the directory dest, whole
    or not at all: unpacked (within the record bounds) into a temporary
    directory beside dest, then moved into place. An existing dest is kept
    unless replace is set, and then only swapped for a complete new one.
    Returns (names, problems); the archive itself is left to the caller,
    which removes it once the record is in place. An OSError (a full disk)
    leaves dest as it was and no temporary directory behind."""
    parent = os.path.dirname(dest.rstrip('/'))
    os.makedirs(parent, 0o700, exist_ok=True)
    if os.path.lexists(dest) and not replace:
        return [], ['%s exists already and is left as it is' % dest]
    scratch = tempfile.mkdtemp(prefix='.%s.' % os.path.basename(dest.rstrip('/')), dir=parent)
    old = None
    try:
        os.chmod(scratch, 0o700)
        names, problems = unpack(archive, scratch, accept, 0o600, 0o700, RECORD_MAX_FILES, RECORD_MAX_BYTES)
        if problems:
            return [], problems
        if os.path.lexists(dest):
            old = scratch + '.old'
            os.rename(dest, old)
            try:
                os.rename(scratch, dest)
            except OSError:
                os.rename(old, dest)
                old = None
                raise
        else:
            os.rename(scratch, dest)
        fd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        return names, []
    finally:
        if os.path.lexists(scratch):
            shutil.rmtree(scratch)
        if old is not None and os.path.lexists(old):
            shutil.rmtree(old)


def archive_fault(archive, expected):
    """None when archive is a regular file whose SHA-256 is expected (read
    a block at a time, never through a link); else the reason."""
    if not re.match(r'^[0-9a-fA-F]{64}$', expected or ''):
        return 'cannot be checked: the controller gave no SHA-256 of the archive it packed'
    try:
        fd = os.open(archive, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as e:
        return 'cannot be read: %s' % e.strerror
    digest = hashlib.sha256()
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        return 'is not a regular file'
    with os.fdopen(fd, 'rb') as f:
        try:
            for block in iter(lambda: f.read(1 << 16), b''):
                digest.update(block)
        except OSError as e:
            return 'cannot be read: %s' % e.strerror
    if digest.hexdigest() != expected.lower():
        return 'is not the archive the controller packed (SHA-256 %s, not %s)' % (digest.hexdigest(), expected.lower())
    return None
