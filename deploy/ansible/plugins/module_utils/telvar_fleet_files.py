# -*- coding: utf-8 -*-
# Shared by the role's modules on the controller and on the servers: the
# firmware repository's manifest (SHA256SUMS as sha256sum writes it) and
# archives whose members are checked before anything is written.
#
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import errno
import hashlib
import io
import json
import os
import re
import shutil
import stat
import tarfile
import tempfile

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


def special_kind(st):
    """None for a regular file with one name; else what the entry is, in
    words ("a directory", "a FIFO", ...). A repository holds regular files
    only: anything else could change, block a reader or point elsewhere
    between its check and its use."""
    mode = st.st_mode
    if stat.S_ISREG(mode):
        return None if st.st_nlink == 1 else 'a hard link (one of %d names of one file)' % st.st_nlink
    for test, kind in ((stat.S_ISDIR, 'a directory'), (stat.S_ISLNK, 'a symbolic link'), (stat.S_ISFIFO, 'a FIFO'),
                       (stat.S_ISCHR, 'a character device'), (stat.S_ISBLK, 'a block device'),
                       (stat.S_ISSOCK, 'a socket')):
        if test(mode):
            return kind
    return 'not a regular file'


def special_problem(name, kind):
    return '%s is %s, not a regular file' % (name, kind)


def tree_files(top):
    """(files, problems): every regular file below top as a relative name;
    a link or a special file is a problem (the repository must be plain
    files)."""
    files, problems, _ = _walk(top)
    return files, problems


def _walk(top):
    """tree_files, and the names of the entries that are not regular files."""
    files = []
    problems = []
    refused = set()

    def refuse(rel, problem):
        refused.add(rel)
        problems.append(problem)

    for root, dirs, names in os.walk(top):
        for name in sorted(dirs):
            full = os.path.join(root, name)
            if os.path.islink(full):
                rel = os.path.relpath(full, top)
                refuse(rel, special_problem(rel, 'a symbolic link'))
        dirs[:] = sorted(d for d in dirs if not os.path.islink(os.path.join(root, d)))
        for name in sorted(names):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, top)
            try:
                kind = special_kind(os.lstat(full))
            except OSError as e:
                refuse(rel, '%s cannot be read: %s' % (rel, e.strerror))
                continue
            if kind:
                refuse(rel, special_problem(rel, kind))
                continue
            files.append(rel)
    return files, problems, refused


def _against(files, entries, digest_of, refused=()):
    """Problems of the files of a tree (relative names) against manifest
    entries: unlisted, missing or changed files. digest_of(name) gives a
    listed file's SHA-256; the names in refused have their problem said
    already."""
    problems = []
    present = set(files)
    for name in files:
        if name not in UNLISTED and name not in entries:
            problems.append('%s is not listed in %s' % (name, MANIFEST))
    for name in sorted(entries):
        if name in refused:
            continue
        if name not in present:
            problems.append('%s is listed in %s but missing' % (name, MANIFEST))
        elif digest_of(name) != entries[name]:
            problems.append('%s does not match its SHA-256 in %s' % (name, MANIFEST))
    return problems


def _manifest_entries(data):
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError:
        return {}, ['%s is not UTF-8 text' % MANIFEST]
    return parse_manifest(text)


def check_tree(top):
    """Problems of the tree top against its manifest, each naming the file:
    missing, extra or changed files. Empty when the tree is exactly what the
    manifest lists."""
    path = os.path.join(top, MANIFEST)
    if not os.path.isfile(path) or os.path.islink(path):
        return ['%s is missing at the root of the firmware repository' % MANIFEST]
    with open(path, 'rb') as f:
        entries, problems = _manifest_entries(f.read())
    files, tree_problems = tree_files(top)
    return problems + tree_problems + _against(files, entries, lambda name: file_digest(os.path.join(top, name)))


def read_plain(path, limit=1 << 20):
    """The bytes of the regular file path (never through a link), or None
    when it is missing, not a regular file or larger than limit."""
    data, _ = read_plain_why(path, limit)
    return data


def _open_plain(path):
    """(descriptor, None) of the regular file path with one name, opened
    for reading, never through a link and never waiting on a FIFO; (None,
    reason) otherwise, the reason None when the file is missing."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as e:
        if e.errno in (errno.ENOENT, errno.ENOTDIR):
            return None, None
        if e.errno == errno.ELOOP:
            return None, 'is a symbolic link, not a regular file'
        return None, 'cannot be read: %s' % e.strerror
    try:
        kind = special_kind(os.fstat(fd))
    except OSError as e:
        os.close(fd)
        return None, 'cannot be read: %s' % e.strerror
    if kind:
        os.close(fd)
        return None, 'is %s, not a regular file' % kind
    return fd, None


def read_plain_why(path, limit=1 << 20):
    """(bytes, None) of the regular file path, read through one descriptor
    and never through a link; (None, reason) otherwise, the reason None when
    the file is missing. A FIFO is never waited on."""
    fd, reason = _open_plain(path)
    if fd is None:
        return None, reason
    with os.fdopen(fd, 'rb') as f:
        try:
            data = f.read(limit + 1)
        except OSError as e:
            return None, 'cannot be read: %s' % e.strerror
    if len(data) > limit:
        return None, 'is larger than %d bytes' % limit
    return data, None


def copy_verified(top, manifest, signature, dest):
    """Copies the repository top into the empty private directory dest,
    checked against manifest, the bytes of SHA256SUMS that were read once
    (and whose signature was verified): each listed file is hashed while it
    is copied, so that dest holds the bytes the manifest vouches for,
    whatever changes in top meanwhile. dest gets SHA256SUMS (and
    SHA256SUMS.sig, the signature bytes given) from those bytes, not from
    top. Returns the problems, each naming the file on one line; empty:
    dest is the repository to ship."""
    entries, problems = _manifest_entries(manifest)
    files, tree_problems, said = _walk(top)
    problems += tree_problems
    digests = {}
    refused = set()
    for name in sorted(entries):
        if name in UNLISTED:
            continue
        target = os.path.join(dest, name)
        os.makedirs(os.path.dirname(target), 0o700, exist_ok=True)
        digests[name], problem = _copy_hashing(os.path.join(top, name), target)
        if problem:
            refused.add(name)
            if name not in said:
                problems.append('%s %s' % (name, problem))
    problems += _against(files, entries, lambda name: digests.get(name), refused)
    for name, data in ((MANIFEST, manifest), (SIGNATURE, signature)):
        if data is not None:
            with open(os.path.join(dest, name), 'xb') as f:
                f.write(data)
    return problems


def _copy_hashing(source, target):
    """(SHA-256 of the bytes copied from source to the new file target,
    None), or (None, reason) when source is missing or not a regular file
    with one name, or cannot be read; the reason is None for a missing
    file. Read through one descriptor, never through a link; a FIFO is
    never waited on."""
    fd, reason = _open_plain(source)
    if fd is None:
        return None, reason
    digest = hashlib.sha256()
    # Only a read fault is the source's; the copy's own write faults (a
    # full disk on the controller) go to the caller.
    with os.fdopen(fd, 'rb') as f, open(target, 'xb') as out:
        while True:
            try:
                block = f.read(1 << 16)
            except OSError as e:
                return None, 'cannot be read: %s' % e.strerror
            if not block:
                break
            digest.update(block)
            out.write(block)
    return digest.hexdigest(), None


# What gpgv's status lines say about a signature that is not good now. A
# revoked or expired key still gives VALIDSIG and exit status 0: only a
# GOODSIG (good, by a key valid now) counts, as the distribution's package
# tools take it.
_SIGNATURE_FAULTS = {
    'BADSIG': 'the signature is bad',
    'EXPSIG': 'the signature has expired',
    'EXPKEYSIG': 'it was made by an expired key',
    'REVKEYSIG': 'it was made by a revoked key',
    'ERRSIG': 'it cannot be checked',
    'NO_PUBKEY': 'no key of the keyring made it',
    'NODATA': 'it holds no signature',
}


def signature_fault(returncode, status):
    """None when gpgv (exit status returncode, --status-fd text status)
    found every signature good and made by a key of the keyring that is
    valid now; else the reason, in words."""
    counts = {'NEWSIG': 0, 'GOODSIG': 0, 'VALIDSIG': 0}
    reasons = []
    for line in status.splitlines():
        words = line.split()
        if len(words) < 2 or words[0] != '[GNUPG:]':
            continue
        if words[1] in counts:
            counts[words[1]] += 1
        elif words[1] in _SIGNATURE_FAULTS and _SIGNATURE_FAULTS[words[1]] not in reasons:
            reasons.append(_SIGNATURE_FAULTS[words[1]])
    if reasons:
        return '; '.join(reasons)
    good = counts['GOODSIG']
    if returncode != 0 or good == 0 or counts['VALIDSIG'] != good or counts['NEWSIG'] not in (0, good):
        return 'gpgv did not find a good signature (exit status %d)' % returncode
    return None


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


# ---- a rollout's records on the controller ---------------------------------
# rollouts/<rollout>/attempt-<N>/ holds what the N-th run of fleet_upgrade.yml
# under that name sent out (firmware.tar.gz) and brought back: one record per
# host, <host>/. No run ever writes into an earlier attempt's records.

ROLLOUT_NAME = re.compile(r'^[A-Za-z0-9_][A-Za-z0-9._-]*$')
_ATTEMPT = re.compile(r'^attempt-([1-9][0-9]{0,8})$')


def attempt_dir(rollout_dir, number):
    return os.path.join(rollout_dir, 'attempt-%d' % number)


def attempts(rollout_dir):
    """The attempt numbers of a rollout, in the order they were made."""
    try:
        names = os.listdir(rollout_dir)
    except OSError:
        return []
    found = []
    for name in names:
        match = _ATTEMPT.match(name)
        if match and os.path.isdir(os.path.join(rollout_dir, name)):
            found.append(int(match.group(1)))
    return sorted(found)


def _process_start(pid):
    """The start time of process pid (clock ticks after boot), None when it
    does not exist: with it a process ID names one process, never a later
    one that reuses it."""
    try:
        with open('/proc/%d/stat' % pid, 'rb') as f:
            return int(f.read().rsplit(b')', 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def _cmdline(pid):
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return f.read().split(b'\0')
    except OSError:
        return []


def _controller():
    """The ansible-playbook process this module runs under (the outermost
    one among its ancestors: the workers are its forks), as (pid, start);
    None where /proc does not tell."""
    found = None
    pid = os.getppid()
    for _ in range(16):
        if pid <= 1:
            break
        words = _cmdline(pid)
        if any(os.path.basename(w) == b'ansible-playbook' for w in words[:2]):
            found = pid
        try:
            with open('/proc/%d/stat' % pid, 'rb') as f:
                pid = int(f.read().rsplit(b')', 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    start = _process_start(found) if found else None
    return (found, start) if start is not None else None


def claim_rollout(rollout_dir):
    """Makes this playbook run the one controller of the rollout in
    rollout_dir (rollouts/<rollout>/controller.json names it) while it
    lives; returns None, or why another run of the playbook has it."""
    me = _controller()
    if me is None:
        return None
    os.makedirs(rollout_dir, 0o755, exist_ok=True)
    path = os.path.join(rollout_dir, 'controller.json')
    mine = json.dumps({'pid': me[0], 'start': me[1]}) + '\n'
    fd, partial = tempfile.mkstemp(prefix='.controller.', dir=rollout_dir)
    with os.fdopen(fd, 'w') as f:
        f.write(mine)
    try:
        try:
            os.link(partial, path)
            return None
        except FileExistsError:
            pass
        data = read_plain(path, 4096)
        try:
            holder = json.loads(data.decode('utf-8')) if data else {}
            pid, start = int(holder.get('pid')), holder.get('start')
        except (ValueError, TypeError, AttributeError):
            pid, start = 0, None
        if (pid, start) != me and pid > 0 and start is not None and _process_start(pid) == start:
            return ('the rollout %s is being run by another controller (ansible-playbook process %d on this '
                    'machine); run it again once that one has ended' % (os.path.basename(rollout_dir), pid))
        # Ours already, or a controller's that has ended.
        os.rename(partial, path)
        return None
    finally:
        if os.path.lexists(partial):
            os.unlink(partial)


def new_attempt(rollout_dir):
    """Makes the directory of the rollout's next attempt and returns its
    number; two controllers starting the same rollout at once get two."""
    os.makedirs(rollout_dir, 0o755, exist_ok=True)
    number = (attempts(rollout_dir) or [0])[-1] + 1
    while True:
        try:
            os.mkdir(attempt_dir(rollout_dir, number), 0o755)
            return number
        except FileExistsError:
            number += 1


def host_records(rollout_dir, host):
    """(attempt, record directory, manifest) of every record of host in the
    rollout, earliest attempt first. The manifest's host and attempt are the
    controller's (the inventory name, the directory it is in), never what
    the server wrote. A record from before rollouts had attempts
    (rollouts/<rollout>/<host>/) counts as attempt 0, the earliest."""
    out = []
    for number in [0] + attempts(rollout_dir):
        record = os.path.join(attempt_dir(rollout_dir, number), host) if number else os.path.join(rollout_dir, host)
        data = read_plain(os.path.join(record, 'manifest.json'), RECORD_MAX_BYTES)
        if data is None:
            continue
        try:
            manifest = json.loads(data.decode('utf-8'))
        except ValueError:
            manifest = None
        if not isinstance(manifest, dict):
            manifest = {'exit_code': None, 'restore_points': [], 'changes': [], 'flashes': [],
                        'damaged': True}
        manifest['host'] = host
        manifest['attempt'] = number
        for key in ('changes', 'flashes'):
            items = manifest.get(key)
            manifest[key] = [dict(i, host=host, attempt=number) for i in items if isinstance(i, dict)] \
                if isinstance(items, list) else []
        out.append((number, record, manifest))
    return out


def same_mac(mac):
    return re.sub(r'[^0-9A-F]', '', str(mac).upper())


def first_flash_backups(records, taken):
    """The restore point of each adapter a run flashed: the backup given to
    the run's first flasher run on that adapter, in the history's order,
    which holds the adapter's NVRAM from before the run. records are the
    history records the run appended (other kinds than flasher runs are
    passed over); taken maps the names of the backups the run took to their
    SHA-1. Returns (points, problems)."""
    points = []
    problems = []
    seen = set()
    for r in records:
        if not isinstance(r, dict) or r.get('event') != 'flash':
            continue
        mac = r.get('mac')
        if not isinstance(mac, str) or not mac or same_mac(mac) in seen:
            continue
        seen.add(same_mac(mac))
        name = os.path.basename(str(r.get('backup') or ''))
        if name in taken:
            points.append({'mac': mac, 'file': name, 'sha1': taken[name]})
        else:
            problems.append('the backup %r of the first flasher run on %s is not among the backups the run took'
                            % (name, mac))
    return points, problems


def rollout_restore_points(rollout_dir, host):
    """The restore point of every adapter the rollout flashed on host: the
    first attempt's that flashed it (the state before the rollout), with
    the record directory holding the controller's copy."""
    points = []
    seen = set()
    for number, record, manifest in host_records(rollout_dir, host):
        for point in manifest.get('restore_points') or []:
            if not isinstance(point, dict) or same_mac(point.get('mac', '')) in seen:
                continue
            seen.add(same_mac(point.get('mac', '')))
            points.append(dict(point, attempt=number, record=record))
    return points


def write_whole(path, text):
    """Replaces path with text whole (mode 0644): a reader sees the old file or
    the new one."""
    fd, partial = tempfile.mkstemp(prefix='.' + os.path.basename(path) + '.', dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, 'w') as f:
            f.write(text)
        os.chmod(partial, 0o644)
        os.rename(partial, path)
    finally:
        if os.path.lexists(partial):
            os.unlink(partial)
