#!/usr/bin/python3
"""The layer check: every quoted #include of a project header must name a
folder the including file's layer may use (layers.txt, beside this file).

Usage: check_layers.py [--root <tree>] [--table <layers.txt>]
Prints one line per fault and exits 1 when there is any, 0 otherwise.
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = ('.h', '.hpp', '.c', '.cc', '.cpp')
SKIPPED_FOLDERS = {'.git', '.ci', 'cmake', 'scripts/bootstrap'}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class TableError(Exception):
    pass


def read_table(path):
    """Returns (uses, test_uses, test_code): folder -> named folders."""
    uses, test_uses, test_code = {}, {}, set()
    with open(path, encoding='utf-8') as table:
        for number, raw in enumerate(table, 1):
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            head, sep, tail = line.partition(':')
            if not sep:
                raise TableError(f'{path}:{number}: no colon')
            named = tail.split()
            head = head.strip()
            if head == 'test-code':
                test_code.update(named)
            elif head.startswith('tests '):
                test_uses.setdefault(head[len('tests '):].strip(), []).extend(named)
            elif head in uses:
                raise TableError(f'{path}:{number}: {head} is listed twice')
            else:
                uses[head] = named
    for folder, named in list(uses.items()) + list(test_uses.items()):
        for other in named:
            if other not in uses:
                raise TableError(f'{path}: {folder} names {other}, which is not listed')
    for folder in test_uses:
        if folder not in uses:
            raise TableError(f'{path}: tests of {folder}, which is not listed')
    for folder in test_code:
        if folder not in uses:
            raise TableError(f'{path}: test-code names {folder}, which is not listed')
    return uses, test_uses, test_code


def find_cycle(uses):
    """A list of folders forming a cycle through the table, or None."""
    state = {}
    stack = []

    def visit(folder):
        state[folder] = 'open'
        stack.append(folder)
        for other in uses[folder]:
            if state.get(other) == 'open':
                return stack[stack.index(other):] + [other]
            if other not in state:
                cycle = visit(other)
                if cycle:
                    return cycle
        stack.pop()
        state[folder] = 'done'
        return None

    for folder in sorted(uses):
        if folder not in state:
            cycle = visit(folder)
            if cycle:
                return cycle
    return None


def closure(uses, start):
    seen = set()
    pending = list(start)
    while pending:
        folder = pending.pop()
        if folder in seen:
            continue
        seen.add(folder)
        pending.extend(uses[folder])
    return seen


def place(path, folders, test_code):
    """(folder, is_test) of a path relative to the tree, or (None, False)."""
    parts = path.split('/')
    is_test = False
    if len(parts) > 2 and parts[0] == 'core' and parts[1] == 'tests':
        parts = ['core', parts[2]] + parts[3:]
        is_test = True
    best = None
    for end in range(len(parts) - 1, 0, -1):
        candidate = '/'.join(parts[:end])
        if candidate in folders:
            best = candidate
            break
    if best is None:
        return None, False
    rest = parts[len(best.split('/')):]
    if rest and rest[0] == 'tests':
        is_test = True
    if best in test_code:
        is_test = True
    return best, is_test


def sources(root):
    for directory, subfolders, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        relative = '' if relative == '.' else relative
        subfolders[:] = sorted(
            name for name in subfolders
            if os.path.join(relative, name) not in SKIPPED_FOLDERS
            and not name.startswith('build') and not name.startswith('.'))
        if relative == '' :
            continue  # files at the top of the tree belong to no layer
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(relative, name)


def check(root, table_path):
    faults = []
    try:
        uses, test_uses, test_code = read_table(table_path)
    except TableError as error:
        return [str(error)]
    cycle = find_cycle(uses)
    if cycle:
        return [f'{table_path}: cycle between folders: {" -> ".join(cycle)}']
    folders = set(uses)
    allowed = {folder: closure(uses, uses[folder]) for folder in folders}
    allowed_in_tests = {
        folder: closure(uses, uses[folder] + test_uses.get(folder, [])) for folder in folders}
    for path in sources(root):
        folder, is_test = place(path, folders, test_code)
        if folder is None:
            faults.append(f'{path}: its folder is not listed in {os.path.basename(table_path)}')
            continue
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = match.group(1)
                if '/' not in header:
                    continue  # a header beside the file
                if not os.path.exists(os.path.join(root, header)):
                    continue  # not one of ours (generated or a system header)
                target, target_is_test = place(header, folders, test_code)
                if target is None:
                    faults.append(f'{path}:{number}: includes {header}, in no listed folder')
                    continue
                usable = allowed_in_tests[folder] if is_test else allowed[folder]
                if target == folder:
                    ok = is_test or not target_is_test
                elif target in usable:
                    ok = is_test or not target_is_test
                elif is_test and target.endswith('/testing'):
                    # test support of the folder itself or of a folder it uses
                    ok = target[:-len('/testing')] in usable | {folder}
                else:
                    ok = False
                if not ok:
                    what = 'tests of ' + target if target_is_test else target
                    who = 'tests of ' + folder if is_test else folder
                    faults.append(f'{path}:{number}: includes {header}: {who} may not use {what}')
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.dirname(os.path.dirname(here)))
    parser.add_argument('--table', default=os.path.join(here, 'layers.txt'))
    arguments = parser.parse_args()
    faults = check(arguments.root, arguments.table)
    for fault in faults:
        print(fault)
    if faults:
        print(f'layer check: {len(faults)} fault(s); the allowed table is {arguments.table}')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
