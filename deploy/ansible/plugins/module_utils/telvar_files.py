# -*- coding: utf-8 -*-
# Regular files read safely, on the controller and on the servers: never
# through a link, never waiting on a FIFO, one name per file; their digests;
# names inside a tree.
#
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import errno
import hashlib
import os
import stat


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


def read_plain(path, limit=1 << 20):
    """The bytes of the regular file path (never through a link), or None
    when it is missing, not a regular file or larger than limit."""
    data, _ = read_plain_why(path, limit)
    return data


def open_plain(path):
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
    fd, reason = open_plain(path)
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
