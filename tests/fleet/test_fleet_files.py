#!/usr/bin/env python3
# The fleet role's checks of what comes from outside: the firmware
# repository's manifest as sha256sum writes it, the repository tree against
# it, and archives unpacked on a server or on the controller. The routines
# are those of the collection telvar.fleet as a fleet installs it: built
# from the checkout and installed from the built file (collection.sh) into a
# temporary directory, imported through Ansible's collection loader. Also
# the upgrade's controller half where it reads what a server sends: the
# record brought with one command after the network restart, and the
# verdict on a host.
#
#   test_fleet_files.py SOURCE_DIR       exit 0 passed, 1 failed, 77 skipped
import atexit
import base64
import hashlib
import io
import json
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest


def install_collection(top):
    """The collections directory the collection was installed into."""
    if not shutil.which('ansible-galaxy'):
        print('SKIP: ansible-galaxy is not installed (apt-get install ansible-core)')
        sys.exit(77)
    work = tempfile.mkdtemp(prefix='telvar-fleet-files.')
    atexit.register(shutil.rmtree, work, True)
    subprocess.run(['bash', '-c', 'set -e; source "$1"; install_collection "$2" "$3"', 'install',
                    os.path.join(top, 'tests/fleet/collection.sh'), top, work],
                   check=True, env=dict(os.environ, ANSIBLE_HOME=work, ANSIBLE_LOCAL_TEMP=os.path.join(work, 'tmp')))
    return os.path.join(work, 'collections')


from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder  # noqa: E402
_AnsibleCollectionFinder(paths=[install_collection(os.path.abspath(sys.argv.pop(1)))])._install()
from ansible_collections.telvar.fleet.plugins.module_utils import (  # noqa: E402
    telvar_archive, telvar_files, telvar_manifest, telvar_rollouts)
from ansible_collections.telvar.fleet.plugins.action import telvar_upgrade as upgrade_action  # noqa: E402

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
                got, found = telvar_manifest.parse_manifest(text)
                self.assertEqual(got, entries)
                self.assertEqual(len(found), problems, found)

    def test_names_sha256sum_escapes(self):
        # sha256sum escapes a backslash or a line break in a name and marks
        # the line with a leading backslash.
        with tempfile.TemporaryDirectory() as top:
            for name in ('back\\slash.bin', 'line\nbreak.bin', 'plain.bin'):
                write(os.path.join(top, 'bootcode', name), name.encode())
            sha256sum_manifest(top)
            self.assertEqual(telvar_manifest.check_tree(top), [])
            with open(os.path.join(top, telvar_manifest.MANIFEST)) as f:
                entries, problems = telvar_manifest.parse_manifest(f.read())
            self.assertEqual(problems, [])
            self.assertEqual(sorted(entries), ['bootcode/back\\slash.bin', 'bootcode/line\nbreak.bin',
                                               'bootcode/plain.bin'])


class CheckTree(unittest.TestCase):
    def make(self, top):
        write(os.path.join(top, 'bootcode/a.bin'), b'boot code')
        write(os.path.join(top, 'pxe/pxe.info'), b'1A2B-1660-1A2B-7051 p.bin\n')
        sha256sum_manifest(top)
        write(os.path.join(top, telvar_manifest.SIGNATURE), b'signature, not listed')

    def test_faults_named(self):
        # fault, what a problem must name (None: no problem)
        cases = [
            (lambda t: None, None),
            (lambda t: write(os.path.join(t, 'bootcode/a.bin'), b'boot codf'), 'bootcode/a.bin does not match'),
            (lambda t: write(os.path.join(t, 'pxe/extra.bin'), b''), 'pxe/extra.bin is not listed'),
            (lambda t: os.unlink(os.path.join(t, 'pxe/pxe.info')), 'pxe/pxe.info is listed in SHA256SUMS but missing'),
            (lambda t: os.symlink('/etc/passwd', os.path.join(t, 'pxe/link.bin')),
             'pxe/link.bin is a symbolic link, not a regular file'),
            (lambda t: os.symlink('/etc', os.path.join(t, 'ipmi')), 'ipmi is a symbolic link, not a regular file'),
            (lambda t: os.unlink(os.path.join(t, telvar_manifest.MANIFEST)), 'SHA256SUMS is missing'),
        ]
        for fault, named in cases:
            with self.subTest(named=named), tempfile.TemporaryDirectory() as top:
                self.make(top)
                fault(top)
                problems = telvar_manifest.check_tree(top)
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
            names, problems = telvar_archive.unpack(path, dest, accept, 0o600, 0o700)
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
            names, problems = telvar_archive.unpack(path, dest, lambda name, is_dir: True, 0o600, 0o700)
            self.assertEqual((problems, sorted(names)), ([], ['backups/a.bin', 'run.log']))
            self.assertEqual([os.stat(os.path.join(dest, n)).st_mode & 0o7777 for n in ('backups', 'backups/a.bin', 'run.log')],
                             [0o700, 0o600, 0o600])


class CopyVerified(unittest.TestCase):
    """The repository that ships is a private copy checked against the
    manifest bytes read once, not the repository as it is later."""

    @staticmethod
    def signed_repository(scratch):
        """A repository of two files and its manifest: (top, manifest bytes)."""
        top = os.path.join(scratch, 'repo')
        write(os.path.join(top, 'bootcode/a.bin'), b'boot code')
        write(os.path.join(top, 'pxe/pxe.info'), b'info')
        sha256sum_manifest(top)
        with open(os.path.join(top, telvar_manifest.MANIFEST), 'rb') as f:
            return top, f.read()

    def test_copy_holds_what_the_manifest_vouches_for(self):
        with tempfile.TemporaryDirectory() as scratch:
            top, manifest = self.signed_repository(scratch)
            # After the manifest was read (and its signature checked), an
            # image and a matching manifest are swapped in.
            write(os.path.join(top, 'bootcode/a.bin'), b'evil code')
            sha256sum_manifest(top)
            dest = os.path.join(scratch, 'copy')
            os.mkdir(dest)
            problems = telvar_manifest.copy_verified(top, manifest, b'sig', dest)
            self.assertTrue(any('bootcode/a.bin does not match' in p for p in problems), problems)
            with open(os.path.join(dest, telvar_manifest.MANIFEST), 'rb') as f:
                self.assertEqual(f.read(), manifest)

    def test_special_files_refused_one_line_each(self):
        # Where the manifest lists a file: what stands there instead, and
        # the one line that must say so. Nothing may block (a FIFO is
        # never waited on) or end in a traceback.
        def directory(path):
            os.unlink(path)
            os.mkdir(path)
            write(os.path.join(path, 'inner.bin'), b'x')

        def fifo(path):
            os.unlink(path)
            os.mkfifo(path)

        def device(path):
            if os.geteuid() != 0:
                raise unittest.SkipTest('making a device needs root')
            os.unlink(path)
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # /dev/null's numbers

        def symlink(path):
            os.rename(path, path + '.real')
            os.symlink(os.path.basename(path) + '.real', path)

        def hard_link(path):
            os.link(path, os.path.join(os.path.dirname(os.path.dirname(path)), 'elsewhere.bin'))

        cases = [
            (directory, 'bootcode/a.bin is a directory, not a regular file'),
            (fifo, 'bootcode/a.bin is a FIFO, not a regular file'),
            (device, 'bootcode/a.bin is a character device, not a regular file'),
            (symlink, 'bootcode/a.bin is a symbolic link, not a regular file'),
            (hard_link, 'bootcode/a.bin is a hard link (one of 2 names of one file), not a regular file'),
        ]
        for make, line in cases:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as scratch:
                top, manifest = self.signed_repository(scratch)
                make(os.path.join(top, 'bootcode/a.bin'))
                dest = os.path.join(scratch, 'copy')
                os.mkdir(dest)
                signal.alarm(10)
                try:
                    problems = telvar_manifest.copy_verified(top, manifest, b'sig', dest)
                finally:
                    signal.alarm(0)
                self.assertIn(line, problems)
                self.assertEqual([p for p in problems if p.startswith('bootcode/a.bin ')], [line])
                self.assertTrue(all('\n' not in p for p in problems), problems)
                self.assertFalse(os.path.exists(os.path.join(dest, 'bootcode/a.bin')))

    def test_special_manifest_refused_with_its_reason(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, telvar_manifest.MANIFEST)
            self.assertEqual(telvar_files.read_plain_why(path), (None, None))
            os.mkfifo(path)
            signal.alarm(10)
            try:
                self.assertEqual(telvar_files.read_plain_why(path), (None, 'is a FIFO, not a regular file'))
            finally:
                signal.alarm(0)
            os.unlink(path)
            os.mkdir(path)
            self.assertEqual(telvar_files.read_plain_why(path), (None, 'is a directory, not a regular file'))

    def test_pack_gives_the_digest_of_the_bytes_it_wrote(self):
        with tempfile.TemporaryDirectory() as scratch:
            top, manifest = self.signed_repository(scratch)
            archive = os.path.join(scratch, 'firmware.tar.gz')
            digest = telvar_archive.pack(top, ['bootcode/a.bin', 'pxe/pxe.info', telvar_manifest.MANIFEST], archive)
            with open(archive, 'rb') as f:
                self.assertEqual(digest, hashlib.sha256(f.read()).hexdigest())
            with tarfile.open(archive) as tar:
                self.assertEqual(tar.extractfile('bootcode/a.bin').read(), b'boot code')

    def test_good_copy_is_byte_for_byte(self):
        with tempfile.TemporaryDirectory() as scratch:
            top, manifest = self.signed_repository(scratch)
            dest = os.path.join(scratch, 'copy')
            os.mkdir(dest)
            self.assertEqual(telvar_manifest.copy_verified(top, manifest, b'sig', dest), [])
            self.assertEqual(telvar_manifest.check_tree(dest), [])
            with open(os.path.join(dest, 'bootcode/a.bin'), 'rb') as f:
                self.assertEqual(f.read(), b'boot code')


class SignatureFault(unittest.TestCase):
    def test_status_lines(self):
        good = ('[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 0123 release\n'
                '[GNUPG:] VALIDSIG 0123ABCD 2026-12-14 0 0 4 0 22 8 00 0123ABCD\n')
        valid = '[GNUPG:] VALIDSIG 0123ABCD 2026-12-14 0 0 4 0 22 8 00 0123ABCD\n'
        # exit status, status text, what the reason names (None: accepted)
        cases = [
            (0, good, None),
            (0, good + good, None),
            (0, '[GNUPG:] NEWSIG\n[GNUPG:] KEYEXPIRED 1577923200\n[GNUPG:] EXPKEYSIG 0123 old\n' + valid,
             'expired key'),
            (0, '[GNUPG:] NEWSIG\n[GNUPG:] REVKEYSIG 0123 rev\n' + valid, 'revoked key'),
            (0, '[GNUPG:] NEWSIG\n[GNUPG:] EXPSIG 0123 rel\n' + valid, 'signature has expired'),
            (0, good + '[GNUPG:] NEWSIG\n[GNUPG:] REVKEYSIG 0123 rev\n' + valid, 'revoked key'),
            (1, '[GNUPG:] NEWSIG\n[GNUPG:] BADSIG 0123 release\n', 'is bad'),
            (2, '[GNUPG:] NEWSIG\n[GNUPG:] ERRSIG 0123 22 8 00 0 9\n[GNUPG:] NO_PUBKEY 0123\n', 'no key'),
            (0, valid, 'find a good signature'),
            (2, good, 'find a good signature'),
            (0, '', 'find a good signature'),
        ]
        for rc, status, named in cases:
            with self.subTest(status=status, rc=rc):
                fault = telvar_manifest.signature_fault(rc, status)
                if named is None:
                    self.assertIsNone(fault)
                else:
                    self.assertIn(named, fault or 'accepted')


class FirstFlashBackups(unittest.TestCase):
    def test_first_flasher_run_in_history_order(self):
        history = [
            {'event': 'start', 'run': 'r'},
            {'event': 'flash_begin', 'mac': '02AB00010001', 'backup': '/b/later-name.bin'},
            {'event': 'flash', 'mac': '02AB00010001', 'component': 'boot_code', 'backup': '/b/z-first.bin'},
            {'event': 'flash', 'mac': '02ab0001-0002', 'component': 'boot_code', 'backup': '/b/y.bin'},
            {'event': 'flash', 'mac': '02AB00010001', 'component': 'pxe', 'backup': '/b/a-second.bin'},
            {'event': 'flash', 'mac': '02AB00010002', 'component': 'pxe', 'backup': '/b/x.bin'},
            'not a record',
            {'event': 'end', 'exit_code': 0},
        ]
        taken = {'z-first.bin': '1', 'a-second.bin': '2', 'y.bin': '3', 'x.bin': '4', 'later-name.bin': '5'}
        points, problems = telvar_rollouts.first_flash_backups(history, taken)
        self.assertEqual(problems, [])
        self.assertEqual([(p['mac'], p['file'], p['sha1']) for p in points],
                         [('02AB00010001', 'z-first.bin', '1'), ('02ab0001-0002', 'y.bin', '3')])

    def test_missing_backup_is_a_problem(self):
        points, problems = telvar_rollouts.first_flash_backups(
            [{'event': 'flash', 'mac': 'M1', 'backup': '/b/gone.bin'}], {'other.bin': '1'})
        self.assertEqual(points, [])
        self.assertIn('gone.bin', problems[0])

    def test_rollout_restore_points_come_from_the_first_attempt(self):
        with tempfile.TemporaryDirectory() as rollout:
            def record(attempt, host, points, claimed):
                write(os.path.join(rollout, 'attempt-%d' % attempt, host, 'manifest.json'),
                      json.dumps({'host': claimed, 'exit_code': 0, 'restore_points': points,
                                  'flashes': [{'host': claimed, 'mac': p['mac']} for p in points]}).encode())
            record(1, 'srv1', [{'mac': 'M1', 'file': 'a1', 'sha1': 's1'}], 'srv1')
            record(2, 'srv1', [{'mac': 'M1', 'file': 'b1', 'sha1': 't1'},
                               {'mac': 'M2', 'file': 'b2', 'sha1': 't2'}], 'srv1')
            record(10, 'srv1', [], 'srv1')
            # A record from before rollouts had attempts is the earliest.
            write(os.path.join(rollout, 'srv3', 'manifest.json'),
                  json.dumps({'host': 'srv3', 'restore_points': [{'mac': 'M4', 'file': 'd', 'sha1': 'v'}]}).encode())
            record(1, 'srv3', [{'mac': 'M4', 'file': 'e', 'sha1': 'w'}], 'srv3')
            self.assertEqual([(p['file'], p['attempt'], os.path.relpath(p['record'], rollout))
                              for p in telvar_rollouts.rollout_restore_points(rollout, 'srv3')], [('d', 0, 'srv3')])
            record(2, 'srv2', [{'mac': 'M3', 'file': 'c', 'sha1': 'u'}], 'srv1')
            self.assertEqual([(p['mac'], p['file'], p['attempt'])
                              for p in telvar_rollouts.rollout_restore_points(rollout, 'srv1')],
                             [('M1', 'a1', 1), ('M2', 'b2', 2)])
            records = telvar_rollouts.host_records(rollout, 'srv2')
            # srv2's record claims to be srv1's: it counts as srv2's.
            self.assertEqual([(m['host'], m['attempt'], [f['host'] for f in m['flashes']]) for _, _, m in records],
                             [('srv2', 2, ['srv2'])])
            self.assertEqual([n for n, _, _ in telvar_rollouts.host_records(rollout, 'srv1')], [1, 2, 10])
            self.assertEqual(telvar_rollouts.new_attempt(rollout), 11)


class UnpackRecord(unittest.TestCase):
    accept = staticmethod(lambda name, is_dir: name in ('manifest.json', 'backups') or name.startswith('backups/'))

    def test_bounds(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, 'a.tar.gz')
            # Many small files, and one file that unpacks far beyond its
            # archive's size.
            with tarfile.open(path, 'w:gz') as tar:
                for i in range(telvar_archive.RECORD_MAX_FILES + 1):
                    tar.addfile(tarfile.TarInfo('backups/%d.bin' % i), io.BytesIO(b''))
            names, problems = telvar_archive.unpack_record(path, os.path.join(scratch, 'r1'), self.accept)
            self.assertIn('more than %d files' % telvar_archive.RECORD_MAX_FILES, problems[0])
            big = os.path.join(scratch, 'big.tar.gz')
            with tarfile.open(big, 'w:gz') as tar:
                info = tarfile.TarInfo('backups/zeros.bin')
                info.size = 2 << 20
                tar.addfile(info, io.BytesIO(bytes(info.size)))
            names, problems = telvar_archive.unpack(big, scratch, lambda n, d: True, 0o600, 0o700, max_bytes=1 << 20)
            self.assertIn('more than %d bytes' % (1 << 20), problems[0])
            self.assertEqual(sorted(os.listdir(scratch)), ['a.tar.gz', 'big.tar.gz'])

    def test_whole_or_not_at_all(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, 'a.tar.gz')
            write(path, archive_with([({'name': 'manifest.json'}, b'{"new": 1}'),
                                      ({'name': 'backups/a.bin'}, bytes(1 << 20))]))
            dest = os.path.join(scratch, 'record')
            write(os.path.join(dest, 'manifest.json'), b'{"old": 1}')
            # An existing record is never written over.
            names, problems = telvar_archive.unpack_record(path, dest, self.accept)
            self.assertIn('exists already', problems[0])
            # A full disk (here a file size limit) part-way: the old record
            # stays whole, nothing half-written is left beside it.
            limits = resource.getrlimit(resource.RLIMIT_FSIZE)
            handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, limits[1]))
            try:
                with self.assertRaises(OSError):
                    telvar_archive.unpack_record(path, dest, self.accept, replace=True)
                with self.assertRaises(OSError):
                    telvar_archive.unpack_record(path, os.path.join(scratch, 'new'), self.accept)
            finally:
                resource.setrlimit(resource.RLIMIT_FSIZE, limits)
                signal.signal(signal.SIGXFSZ, handler)
            self.assertEqual(sorted(os.listdir(scratch)), ['a.tar.gz', 'record'])
            self.assertEqual(os.listdir(dest), ['manifest.json'])
            with open(os.path.join(dest, 'manifest.json'), 'rb') as f:
                self.assertEqual(f.read(), b'{"old": 1}')
            names, problems = telvar_archive.unpack_record(path, dest, self.accept, replace=True)
            self.assertEqual((problems, sorted(names)), ([], ['backups/a.bin', 'manifest.json']))
            self.assertEqual(sorted(os.listdir(scratch)), ['a.tar.gz', 'record'])


class RecordFetch(unittest.TestCase):
    """The command that brings a run's record after the network restart,
    as sh runs it on a server, and what the controller takes of its output."""

    def fetch(self, work, wait=40):
        started = time.monotonic()
        done = subprocess.run(['sh', '-c', upgrade_action.RECORD_FETCH, 'sh', work, 'web1', 'r.2',
                               os.path.join(work, 'tmp'), str(wait)], capture_output=True, text=True, check=True)
        return done.stdout, time.monotonic() - started

    def layout(self, work, step_pid):
        run = os.path.join(work, 'fleet-runs', 'web1', 'r.2')
        write(os.path.join(run, 'state.json'), b'{}')
        write(os.path.join(run, upgrade_action.STEP_PID), b'%d\n' % step_pid)
        os.makedirs(os.path.join(work, 'tmp'))
        os.makedirs(os.path.join(work, 'fleet-records', 'web1'))
        return os.path.join(work, 'fleet-records', 'web1', 'r.2.tar.gz')

    def test_waits_for_the_record_while_the_step_lives(self):
        with tempfile.TemporaryDirectory() as work:
            step = subprocess.Popen(['sleep', '30'])
            try:
                record = self.layout(work, step.pid)
                write(os.path.join(work, 'fleet-records', 'web1', 'old.1.tar.gz'), b'old')
                write(os.path.join(work, 'fleet-records', 'legacy.3.tar.gz'), b'legacy')
                os.symlink('/etc/passwd', os.path.join(work, 'fleet-records', 'web1', 'link.1.tar.gz'))
                writer = subprocess.Popen(['sh', '-c', 'sleep 0.3; printf rec > "$1.part"; mv "$1.part" "$1"',
                                           'sh', record])
                out, took = self.fetch(work)
                writer.wait()
            finally:
                step.kill()
                step.wait()
            self.assertGreaterEqual(took, 0.3)
            lines = sorted(out.splitlines())
            self.assertEqual(lines, sorted('%s %s' % (n, base64.b64encode(d).decode()) for n, d in
                                           (('old.1.tar.gz', b'old'), ('r.2.tar.gz', b'rec'),
                                            ('legacy.3.tar.gz', b'legacy'))))
            self.assertFalse(os.path.exists(os.path.join(work, 'tmp')))
            # Over SSH with a terminal, lines end in CR LF.
            for output in (out, out.replace('\n', '\r\n')):
                sent = upgrade_action.fetched_records(output, 'r.2', ['old.1'])
                self.assertEqual([(r['rollout'], r['attempt'], base64.b64decode(r['data'])) for r in sent],
                                 [('legacy', 3, b'legacy'), ('r', 2, b'rec')])

    def test_a_step_that_is_gone_is_not_waited_for(self):
        with tempfile.TemporaryDirectory() as work:
            gone = subprocess.Popen(['true'])
            gone.wait()
            self.layout(work, gone.pid)
            out, took = self.fetch(work, wait=400)
            self.assertLess(took, 5)
            self.assertEqual(out, '')
            # Without this run's record the module is asked instead.
            self.assertIsNone(upgrade_action.fetched_records(out, 'r.2', []))

    def test_damaged_output_is_refused(self):
        good = base64.b64encode(b'x').decode()
        for output in ('r.2.tar.gz %s\n' % good[:-1] + '!', 'other.1.tar.gz ###\nr.2.tar.gz %s\n' % good):
            self.assertIsNone(upgrade_action.fetched_records(output, 'r.2', []), output)
        # Names that are no record's are passed over.
        sent = upgrade_action.fetched_records('../x.1.tar.gz %s\nr.2.tar.gz %s\n' % (good, good), 'r.2', [])
        self.assertEqual([(r['rollout'], r['attempt']) for r in sent], [('r', 2)])


class Judge(unittest.TestCase):
    def test_first_reason_that_applies(self):
        cases = [
            ({'came_back': False, 'failed': True, 'msg': 'm'},
             'web1 did not come back after the network restart (no answer for 300 s); what its run did is unknown '
             'here; the host keeps its record until a later run or telvar.fleet.fleet_collect brings it to the '
             'controller'),
            ({'failed': True, 'msg': 'No space left', 'exit_code': 0}, 'No space left'),
            ({'failed': True}, 'the step failed'),
            ({'exit_code': 3, 'record': '/r/web1', 'stderr': ''},
             'telvarnicfwupg -s ended with exit code 3 (errors occurred); its log is in /r/web1/run.log'),
            ({'exit_code': 2, 'record': '/r/web1', 'stderr': 'another firmware run is in progress'},
             'telvarnicfwupg -s ended with exit code 2 (it did not run); its log is in /r/web1/run.log '
             'another firmware run is in progress'),
            ({'exit_code': None, 'record': '/r/web1'},
             'telvarnicfwupg -s ended with exit code None (it did not run); its log is in /r/web1/run.log'),
            ({'exit_code': 0, 'errors': ['no report after', 'a backup is missing']},
             'no report after; a backup is missing'),
            ({'exit_code': 0, 'errors': []}, ''),
            ({'exit_code': 2, 'stderr': '', 'errors': []}, ''),
        ]
        for result, reason in cases:
            self.assertEqual(upgrade_action.judge(result, 'web1', 300), reason, result)


if __name__ == '__main__':
    unittest.main(verbosity=1)
