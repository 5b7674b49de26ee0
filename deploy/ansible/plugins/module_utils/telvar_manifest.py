# -*- coding: utf-8 -*-
# The firmware repository's manifest, SHA256SUMS as sha256sum writes it:
# parsing it, checking a tree against it, copying a repository checked
# against it, and what gpgv says of its signature.
#
# GPL-2.0-or-later

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import hashlib
import os
import re

from ansible_collections.telvar.fleet.plugins.module_utils.telvar_files import (
    clean_name, file_digest, open_plain, special_kind)

MANIFEST = 'SHA256SUMS'
SIGNATURE = 'SHA256SUMS.sig'
# The manifest does not list itself nor its signature.
UNLISTED = (MANIFEST, SIGNATURE)

_LINE = re.compile(r'^(\\?)([0-9a-fA-F]{64}) ([ *])(.+)$')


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
    fd, reason = open_plain(source)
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
