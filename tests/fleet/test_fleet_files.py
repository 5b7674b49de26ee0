#!/usr/bin/env python3
# The fleet role's checks of what comes from outside: the firmware
# repository's manifest as sha256sum writes it, the repository tree against
# it, and archives unpacked on a server or on the controller.
#
#   test_fleet_files.py SOURCE_DIR
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(sys.argv.pop(1), 'deploy/ansible/roles/telvar_fleet/module_utils'))
import telvar_fleet_files as ff  # noqa: E402

H1 = 'a' * 64
H2 = 'B' * 64


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def sha256sum_manifest(top):
    """The manifest as the README makes it, with the real sha256sum."""
    subprocess.run(['sh', '-c', 'find . -type f ! -name SHA256SUMS ! -name SHA256SUMS.sig -print0 | sort -z'
                    ' | xargs -0 sha256sum > SHA256SUMS'], cwd=top, check=True)


class ParseManifest(unittest.TestCase):
    def test_lines(self):
        # text, expected entries, number of problems
        cases = [
            ('%s  bootcode/a.bin\n' % H1, {'bootcode/a.bin': H1}, 0),
            ('%s *./pxe/b.bin\n' % H2, {'pxe/b.bin': H2.lower()}, 0),
            ('%s  pxe//c.bin\n%s  ./d\n' % (H1, H1), {'pxe/c.bin': H1, 'd': H1}, 0),
            ('%s  ../etc/passwd\n' % H1, {}, 1),
            ('%s  /etc/passwd\n' % H1, {}, 1),
            ('%s  a/../../b\n' % H1, {}, 1),
            ('%s  a\n%s  ./a\n' % (H1, H2), {'a': H1}, 1),
            ('%s a\n' % H1[:63], {}, 1),
            ('not a line\n', {}, 1),
            ('%s\n' % H1, {}, 1),
        ]
        for text, entries, problems in cases:
            with self.subTest(text=text):
                got, found = ff.parse_manifest(text)
                self.assertEqual(got, entries)
                self.assertEqual(len(found), problems, found)

    def test_names_sha256sum_escapes(self):
        # sha256sum escapes a backslash or a line break in a name and marks
        # the line with a leading backslash.
        with tempfile.TemporaryDirectory() as top:
            for name in ('back\\slash.bin', 'line\nbreak.bin', 'plain.bin'):
                write(os.path.join(top, 'bootcode', name), name.encode())
            sha256sum_manifest(top)
            self.assertEqual(ff.check_tree(top), [])
            with open(os.path.join(top, ff.MANIFEST)) as f:
                entries, problems = ff.parse_manifest(f.read())
            self.assertEqual(problems, [])
            self.assertEqual(sorted(entries), ['bootcode/back\\slash.bin', 'bootcode/line\nbreak.bin',
                                               'bootcode/plain.bin'])


class CheckTree(unittest.TestCase):
    def make(self, top):
        write(os.path.join(top, 'bootcode/a.bin'), b'boot code')
        write(os.path.join(top, 'pxe/pxe.info'), b'1A2B-1660-1A2B-7051 p.bin\n')
        sha256sum_manifest(top)
        write(os.path.join(top, ff.SIGNATURE), b'signature, not listed')

    def test_faults_named(self):
        # fault, what a problem must name (None: no problem)
        cases = [
            (lambda t: None, None),
            (lambda t: write(os.path.join(t, 'bootcode/a.bin'), b'boot codf'), 'bootcode/a.bin does not match'),
            (lambda t: write(os.path.join(t, 'pxe/extra.bin'), b''), 'pxe/extra.bin is not listed'),
            (lambda t: os.unlink(os.path.join(t, 'pxe/pxe.info')), 'pxe/pxe.info is listed in SHA256SUMS but missing'),
            (lambda t: os.symlink('/etc/passwd', os.path.join(t, 'pxe/link.bin')), 'pxe/link.bin is not a regular file'),
            (lambda t: os.symlink('/etc', os.path.join(t, 'ipmi')), 'ipmi is a symbolic link'),
            (lambda t: os.unlink(os.path.join(t, ff.MANIFEST)), 'SHA256SUMS is missing'),
        ]
        for fault, named in cases:
            with self.subTest(named=named), tempfile.TemporaryDirectory() as top:
                self.make(top)
                fault(top)
                problems = ff.check_tree(top)
                if named is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any(named in p for p in problems), problems)


def archive_with(members):
    """A gzip'd tar archive of (TarInfo fields, data) pairs."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w:gz') as tar:
        for fields, data in members:
            info = tarfile.TarInfo(fields['name'])
            for k, v in fields.items():
                setattr(info, k, v)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class Unpack(unittest.TestCase):
    def unpack(self, members, accept=lambda name, is_dir: True, prepare=None):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, 'a.tar.gz')
            write(path, archive_with(members))
            dest = os.path.join(scratch, 'dest')
            outside = os.path.join(scratch, 'outside')
            os.mkdir(dest)
            os.mkdir(outside)
            if prepare:
                prepare(dest, outside)
            names, problems = ff.unpack(path, dest, accept, 0o600, 0o700)
            written = sorted(os.path.relpath(os.path.join(r, f), dest)
                             for r, _, fs in os.walk(dest) for f in fs)
            return names, problems, written, os.listdir(outside)

    def test_refused_archives_write_nothing(self):
        good = ({'name': 'backups/a.bin'}, b'nvram')
        cases = [
            ({'name': '../escape'}, b'x'),
            ({'name': '/etc/escape'}, b'x'),
            ({'name': 'backups/../../escape'}, b'x'),
            ({'name': 'backups/link', 'type': tarfile.SYMTYPE, 'linkname': '/etc/passwd'}, b''),
            ({'name': 'backups/hard', 'type': tarfile.LNKTYPE, 'linkname': 'backups/a.bin'}, b''),
            ({'name': 'backups/fifo', 'type': tarfile.FIFOTYPE}, b''),
        ]
        for bad in cases:
            with self.subTest(member=bad[0]['name']):
                names, problems, written, outside = self.unpack([good, bad])
                self.assertTrue(problems)
                self.assertEqual((names, written, outside), ([], [], []))

    def test_names_the_caller_does_not_take(self):
        accept = lambda name, is_dir: name in ('manifest.json', 'backups') or name.startswith('backups/')
        names, problems, written, _ = self.unpack(
            [({'name': 'manifest.json'}, b'{}'), ({'name': 'other.json'}, b'{}')], accept)
        self.assertEqual((names, written), ([], []))
        self.assertIn("'other.json'", problems[0])

    def test_never_through_a_link_in_dest(self):
        # A directory of the record replaced by a link must not carry the
        # archive's files elsewhere.
        def prepare(dest, outside):
            os.symlink(outside, os.path.join(dest, 'backups'))
        names, problems, _, outside = self.unpack([({'name': 'backups/a.bin'}, b'nvram')], prepare=prepare)
        self.assertTrue(problems)
        self.assertEqual(outside, [])

    def test_good_archive_private_modes(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, 'a.tar.gz')
            write(path, archive_with([({'name': './', 'type': tarfile.DIRTYPE}, b''),
                                      ({'name': 'backups/a.bin', 'mode': 0o4777}, b'x'),
                                      ({'name': 'run.log', 'mode': 0o666}, b'log')]))
            dest = os.path.join(scratch, 'dest')
            os.mkdir(dest)
            names, problems = ff.unpack(path, dest, lambda name, is_dir: True, 0o600, 0o700)
            self.assertEqual((problems, sorted(names)), ([], ['backups/a.bin', 'run.log']))
            self.assertEqual([os.stat(os.path.join(dest, n)).st_mode & 0o7777 for n in ('backups', 'backups/a.bin', 'run.log')],
                             [0o700, 0o600, 0o600])

if __name__ == '__main__':
    unittest.main(verbosity=1)
