#!/usr/bin/env python3
# Every module of the collection telvar.fleet, built and installed from the
# built file, is documented as ansible-doc shows it: ansible-doc
# telvar.fleet.NAME works and shows every option, the documentation has
# examples and return values, and its options are the module's own (the
# argument_spec it hands AnsibleModule: name, type, elements, required,
# choices, default). An option documented beyond them must be one its
# action plugin reads; a module that is documentation only (an action
# plugin's) documents exactly the options its action plugin reads.
#
#   check_module_docs.py SOURCE_DIR       exit 0 passed, 1 failed, 77 skipped
import glob
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

top = os.path.abspath(sys.argv[1])
for tool in ('ansible-doc', 'ansible-galaxy'):
    if not shutil.which(tool):
        print('SKIP: %s is not installed (apt-get install ansible-core)' % tool)
        sys.exit(77)


class Spec(Exception):
    pass


def argument_spec(path):
    """The argument_spec the module's main() hands AnsibleModule, or None
    for a module without main() (documentation only)."""
    spec = importlib.util.spec_from_file_location('telvar_doc_' + os.path.basename(path)[:-3], path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    if not hasattr(mod, 'main'):
        return None

    def capture(argument_spec=None, **_):
        raise Spec(argument_spec)
    mod.AnsibleModule = capture
    try:
        mod.main()
    except Spec as e:
        return e.args[0]
    raise AssertionError('%s: main() made no AnsibleModule' % path)


def check_option(problems, name, opt, want, doc):
    def fail(what):
        problems.append('%s: option %s: %s' % (name, opt, what))
    if opt not in doc:
        fail('not documented')
        return
    got = doc[opt]
    if got.get('type', 'str') != want.get('type', 'str'):
        fail('documented as %s, is %s' % (got.get('type', 'str'), want.get('type', 'str')))
    if got.get('elements') != want.get('elements'):
        fail('elements documented as %s, are %s' % (got.get('elements'), want.get('elements')))
    if bool(got.get('required')) != bool(want.get('required')):
        fail('required documented as %s, is %s' % (bool(got.get('required')), bool(want.get('required'))))
    if sorted(got.get('choices') or []) != sorted(want.get('choices') or []):
        fail('choices documented as %s, are %s' % (got.get('choices'), want.get('choices')))
    if want.get('default') is not None and got.get('default') != want['default']:
        fail('default documented as %r, is %r' % (got.get('default'), want['default']))
    if not got.get('description'):
        fail('no description')


def main():
    work = tempfile.mkdtemp(prefix='telvar-fleet-doc.')
    try:
        env = dict(os.environ, ANSIBLE_HOME=work, ANSIBLE_LOCAL_TEMP=os.path.join(work, 'tmp'), ANSIBLE_NOCOLOR='1')
        subprocess.run(['bash', '-c', 'set -e; source "$1"; install_collection "$2" "$3"', 'install',
                        os.path.join(top, 'tests/fleet/collection.sh'), top, work], check=True, env=env)
        colls = os.path.join(work, 'collections')
        env['ANSIBLE_COLLECTIONS_PATH'] = colls
        # The modules import their shared code as the collection's, through
        # Ansible's own collection loader.
        from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder
        _AnsibleCollectionFinder(paths=[colls])._install()
        collection = os.path.join(colls, 'ansible_collections/telvar/fleet')
        modules = sorted(glob.glob(os.path.join(collection, 'plugins/modules/*.py')))
        problems = []
        for path in modules:
            stem = os.path.basename(path)[:-3]
            name = 'telvar.fleet.' + stem
            shown = subprocess.run(['ansible-doc', name], env=env, capture_output=True, text=True)
            as_json = subprocess.run(['ansible-doc', '-j', name], env=env, capture_output=True, text=True)
            if shown.returncode != 0 or as_json.returncode != 0:
                problems.append('%s: ansible-doc fails: %s' % (name, (shown.stderr + as_json.stderr).strip()))
                continue
            entry = json.loads(as_json.stdout).get(name, {})
            doc = entry.get('doc', {})
            options = doc.get('options') or {}
            for part in ('examples', 'return'):
                if not entry.get(part):
                    problems.append('%s: no %s' % (name, part.upper()))
            if not doc.get('short_description') or not doc.get('description'):
                problems.append('%s: no description' % name)
            # The text ansible-doc shows: each option on a line of its own,
            # "= NAME" when required, "- NAME" otherwise.
            listed = set(re.findall(r'^[=-] (\w+)$', shown.stdout, re.M))
            for opt in options:
                if opt not in listed:
                    problems.append('%s: ansible-doc does not show the option %s' % (name, opt))
            action_path = os.path.join(collection, 'plugins/action', stem + '.py')
            action = open(action_path).read() if os.path.exists(action_path) else ''
            spec = argument_spec(path)
            if spec is None:
                if not action:
                    problems.append('%s: neither a module nor an action plugin' % name)
                    continue
                read = set(re.findall(r"_task\.args\['(\w+)'\]", action))
                if read != set(options):
                    problems.append('%s: documents %s, its action plugin reads %s'
                                    % (name, sorted(options), sorted(read)))
                print('%s: %d options (action plugin)' % (name, len(options)))
                continue
            for opt, want in spec.items():
                check_option(problems, name, opt, want, options)
            for opt in set(options) - set(spec):
                if "'%s'" % opt not in action:
                    problems.append('%s: documents %s, which neither it nor an action plugin takes' % (name, opt))
            print('%s: %d options' % (name, len(options)))
        if len(modules) != 9:
            problems.append('the installed collection has %d modules, not the nine' % len(modules))
        for p in problems:
            print('FAIL: ' + p)
        print('ok: every module documented' if not problems else '%d problem(s)' % len(problems))
        return 1 if problems else 0
    finally:
        shutil.rmtree(work)


if __name__ == '__main__':
    sys.exit(main())
