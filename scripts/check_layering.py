#!/usr/bin/env python3
"""Checks the one-way layering of the libraries under src/ without building anything.

The level of every source directory comes from scripts/layering.txt (the longest listed prefix
wins). Each directory with a CMakeLists.txt is one library; its morvo_library() call declares its
DEPS and TEST_DEPS. The check fails on:

  - an include in library code that runs upward (into a directory of a higher level);
  - an include that leaves a self-contained unit for anything above the base level;
  - an include into a self-contained unit from outside it that misses the unit's interface
    (when the table names one: "interface <unit> <path>...");
  - an include whose library is not among the including target's declared dependencies
    (followed transitively, as CMake propagates them; tests also see their TEST_DEPS);
  - library code that includes a test-only library;
  - code of libmorvo.so that includes, or a library in it that depends on, an unshipped one
    (marked UNSHIPPED: the kit's code for another process or for no shipped user yet, built and
    tested but kept out of libmorvo.so);
  - a declared DEPS entry that runs upward;
  - a circle of includes between libraries or between the table's directories;
  - a library directory that the table does not place;
  - an include written relative to the including file (with "..", or of a file beside it)
    instead of from src/: the rules would not see where it leads;
  - an include of a public header (include/) that the table does not place ("public" rows),
    or that runs upward or leaves a self-contained unit like any other include;
  - a public header that includes a header of src/, in either form of include: the public
    headers are installed without src/;
  - a header under src/ that no source includes;
  - a benchmark (*_bench.cc) that includes a test-only or unshipped library's code: a benchmark
    links only the libraries of libmorvo.so.

Test code sits above everything it tests, so only the dependency rule applies to it: the
*_test.cc and *_fuzz.cc files, the test-only libraries, and every header that only tests
include. Benchmarks link the whole kit: of the rules on includes, only the benchmarks' own and
the one on relative includes apply to them.

Usage: check_layering.py [--root DIR]   (DIR holds src/ and scripts/layering.txt)
Prints one line per finding and exits 1 when there is any.
"""

import argparse
import os
import re
import sys

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
LIBRARY_RE = re.compile(r'\bmorvo_library\s*\(([^)]*)\)', re.S)
SOURCE_SUFFIXES = ('.h', '.cc', '.c')
KEYWORDS = {'TEST_ONLY', 'UNSHIPPED', 'THREADED', 'TSAN_FILTER', 'DEPS', 'TEST_DEPS', 'SOURCES',
            'EXCLUDE'}


def is_test_source(name):
    return name.endswith(('_test.cc', '_fuzz.cc'))


def is_bench_file(name):
    return name.endswith('_bench.cc')


class Table:
    """Directory prefix -> (level, self-contained unit or None); base level for the units."""

    def __init__(self, path):
        self.entries = {}
        self.interfaces = {}  # unit -> path prefixes that code outside the unit may include
        self.public = {}  # path prefix under include/ -> level
        self.base_level = None
        with open(path, encoding='utf-8') as f:
            for number, raw in enumerate(f, 1):
                line = raw.split('#', 1)[0].split()
                if not line:
                    continue
                if line[0] == 'base-level':
                    self.base_level = int(line[1])
                    continue
                if line[0] == 'public':
                    if len(line) != 3 or not line[2].isdigit():
                        raise SystemExit(f'{path}:{number}: expected "public path level"')
                    self.public[line[1].strip('/')] = int(line[2])
                    continue
                if line[0] == 'interface':
                    if len(line) < 3:
                        raise SystemExit(f'{path}:{number}: expected "interface unit path..."')
                    self.interfaces.setdefault(line[1], []).extend(p.strip('/') for p in line[2:])
                    continue
                if len(line) not in (2, 3) or not line[1].isdigit():
                    raise SystemExit(f'{path}:{number}: expected "directory level [self:unit]"')
                unit = None
                if len(line) == 3:
                    if not line[2].startswith('self:'):
                        raise SystemExit(f'{path}:{number}: third column must be self:<unit>')
                    unit = line[2][len('self:'):]
                self.entries[line[0].strip('/')] = (int(line[1]), unit)
        if self.base_level is None:
            raise SystemExit(f'{path}: no base-level line')

    def row(self, directory):
        """The table row (prefix) that places `directory`, or None."""
        d = directory
        while d:
            if d in self.entries:
                return d
            d = os.path.dirname(d)
        return None

    def public_level(self, header):
        """The level of a public header (a path under include/), or None."""
        p = header
        while p:
            if p in self.public:
                return self.public[p]
            p = os.path.dirname(p)
        return None

    def level(self, row):
        return self.entries[row][0]

    def unit(self, row):
        return self.entries[row][1]


class Library:
    def __init__(self, directory, name, test_only, deps, test_deps, unshipped=False):
        self.directory = directory
        self.name = name
        self.test_only = test_only
        self.unshipped = unshipped
        self.shipped = not test_only and not unshipped  # linked into libmorvo.so
        self.deps = deps
        self.test_deps = test_deps


def parse_library(cmake_path, directory):
    with open(cmake_path, encoding='utf-8') as f:
        text = re.sub(r'#[^\n]*', '', f.read())
    m = LIBRARY_RE.search(text)
    if not m:
        return None
    words = m.group(1).split()
    name = 'morvo_' + words[0]
    test_only = 'TEST_ONLY' in words
    lists = {'DEPS': [], 'TEST_DEPS': []}
    current = None
    for w in words[1:]:
        if w in KEYWORDS:
            current = w if w in lists else None
        elif current and w.startswith('morvo_'):
            lists[current].append(w)
    # morvo_count_allocations() links the allocation counter into the tests.
    if re.search(r'\bmorvo_count_allocations\s*\(\s*' + name + r'_tests\s*\)', text):
        lists['TEST_DEPS'].append('morvo_allocation_counter')
    return Library(directory, name, test_only, lists['DEPS'], lists['TEST_DEPS'],
                   unshipped='UNSHIPPED' in words)


class Include:
    """An include that reaches the kit's own files: `header` is relative to src/, or to include/
    when `public`; `relative` holds the written text when it leaves from the including file."""

    def __init__(self, line, header, public, relative):
        self.line = line
        self.header = header
        self.public = public
        self.relative = relative


def read_includes(path, src, include_dir):
    """The includes of the file at `path` that resolve, as the compiler resolves them (a quoted
    one first beside the file), to a file under src/ or include/."""
    result = []
    with open(path, encoding='utf-8', errors='replace') as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            quote, text = m.groups()
            bases = ([os.path.dirname(path)] if quote == '"' else []) + [src, include_dir]
            for base in bases:
                full = os.path.normpath(os.path.join(base, text))
                if os.path.isfile(full):
                    break
            else:
                continue  # a system or dependency header
            relative = base == os.path.dirname(path) or '..' in text.split('/')
            for top, public in ((src, False), (include_dir, True)):
                if full.startswith(top + os.sep):
                    result.append(Include(number, os.path.relpath(full, top), public,
                                          text if relative else None))
                    break
    return result


def find_circles(graph):
    """Strongly connected components with more than one node (Tarjan, iterative)."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, ()))))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    component.append(top)
                    if top == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return sorted(result)


def closure(libraries_by_name, names):
    seen = set()
    todo = list(names)
    while todo:
        n = todo.pop()
        if n in seen:
            continue
        seen.add(n)
        lib = libraries_by_name.get(n)
        if lib:
            todo.extend(lib.deps)
    return seen


def check(root):
    src = os.path.join(root, 'src')
    table = Table(os.path.join(root, 'scripts', 'layering.txt'))
    findings = []

    libraries = {}
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        if dirpath == src or 'CMakeLists.txt' not in filenames:
            continue
        directory = os.path.relpath(dirpath, src)
        lib = parse_library(os.path.join(dirpath, 'CMakeLists.txt'), directory)
        if lib:
            libraries[directory] = lib
    by_name = {lib.name: lib for lib in libraries.values()}

    def owner(path):
        d = os.path.dirname(path)
        while d and d not in libraries:
            d = os.path.dirname(d)
        return d or None

    rows = {}
    for directory in sorted(libraries):
        row = table.row(directory)
        if row is None:
            findings.append(f'src/{directory}: no level in scripts/layering.txt')
        rows[directory] = row

    def describe(directory):
        row = rows.get(directory)
        return f'{directory} (level {table.level(row)})' if row else directory

    # Declared dependencies must not run upward or into test-only code.
    for directory, lib in sorted(libraries.items()):
        if rows[directory] is None:
            continue
        for dep in lib.deps:
            target = by_name.get(dep)
            if target is None or rows[target.directory] is None:
                continue
            if table.level(rows[target.directory]) > table.level(rows[directory]):
                findings.append(f'src/{directory}/CMakeLists.txt: {lib.name} depends upward on '
                                f'{dep}: {describe(directory)} -> {describe(target.directory)}')
            if target.test_only and not lib.test_only:
                findings.append(f'src/{directory}/CMakeLists.txt: {lib.name} depends on the '
                                f'test-only {dep}')
            elif target.unshipped and lib.shipped:
                findings.append(f'src/{directory}/CMakeLists.txt: {lib.name} of libmorvo.so '
                                f'depends on the unshipped {dep}')

    product_closure = {d: closure(by_name, [lib.name] + lib.deps) for d, lib in libraries.items()}
    test_closure = {
        d: closure(by_name, [lib.name] + lib.deps + lib.test_deps) for d, lib in libraries.items()
    }

    # Every source file of the libraries with the src-relative headers it includes, and the
    # public headers it includes; the benchmarks (in src/ and bench/) apart.
    include_dir = os.path.join(root, 'include')
    files = {}  # path relative to src -> (library directory, [(line, included)], [Include])
    benches = []  # (path relative to root, [Include])
    included_anywhere = set()
    for top in ('src', 'bench', 'tools'):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(dirpath, name)
                includes = read_includes(full, src, include_dir)
                included_anywhere.update(i.header for i in includes if not i.public)
                shown = os.path.relpath(full, root)
                path = os.path.relpath(full, src)
                directory = owner(path) if top == 'src' else None
                for i in includes:
                    if i.relative and top == 'src':
                        findings.append(f'{shown}:{i.line}: includes "{i.relative}" relative to '
                                        f'the file; write it as "{i.header}"')
                if is_bench_file(name):
                    benches.append((shown, includes))
                elif directory is not None:
                    files[path] = (directory,
                                   [(i.line, i.header) for i in includes if not i.public],
                                   [i for i in includes if i.public])
    for dirpath, dirnames, filenames in os.walk(include_dir):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            full = os.path.join(dirpath, name)
            for i in read_includes(full, src, include_dir):
                if not i.public:
                    findings.append(f'{os.path.relpath(full, root)}:{i.line}: the public header '
                                    f'includes {i.header} of src/, which is not installed')
    for path in sorted(files):
        if path.endswith('.h') and path not in included_anywhere:
            findings.append(f'src/{path}: no source includes this header')

    # Library code: the non-test sources of the libraries in libmorvo.so and every header they
    # reach. Everything else is test code.
    product = set()
    todo = [path for path, (directory, _, _) in files.items()
            if not path.endswith('.h') and not is_test_source(os.path.basename(path))
            and not libraries[directory].test_only]
    while todo:
        path = todo.pop()
        if path in product or path not in files:
            continue
        product.add(path)
        todo.extend(included for _, included in files[path][1])

    library_graph = {}
    row_graph = {}
    for path, (directory, includes, public_includes) in sorted(files.items()):
        lib = libraries[directory]
        test = path not in product
        row = rows[directory]
        for i in public_includes:
            where = f'src/{path}:{i.line}'
            level = table.public_level(i.header)
            if level is None:
                findings.append(f'{where}: includes the public {i.header}, which '
                                f'scripts/layering.txt does not place')
                continue
            if test or row is None:
                continue
            described = f'the public {i.header} (level {level})'
            if level > table.level(row):
                findings.append(f'{where}: includes {i.header}, upward: {describe(directory)} '
                                f'-> {described}')
            unit = table.unit(row)
            if unit and level > table.base_level:
                findings.append(f'{where}: includes {i.header}, which leaves the self-contained '
                                f'{unit} for {described}')
        for number, included in includes:
            target = owner(included)
            if target is None or target == directory:
                continue
            where = f'src/{path}:{number}'
            target_lib = libraries[target]
            allowed = test_closure[directory] if test else product_closure[directory]
            if target_lib.name not in allowed:
                findings.append(f'{where}: includes {included} of {target_lib.name}, which '
                                f'{lib.name} does not declare among its '
                                f'{"DEPS or TEST_DEPS" if test else "DEPS"}')
            if test:
                continue
            if target_lib.test_only:
                findings.append(f'{where}: library code includes the test-only {included}')
                continue
            if target_lib.unshipped and lib.shipped:
                findings.append(f'{where}: code of libmorvo.so includes {included} of the '
                                f'unshipped {target_lib.name}')
            target_row = rows[target]
            if row is None or target_row is None:
                continue
            library_graph.setdefault(directory, set()).add(target)
            if row != target_row:
                row_graph.setdefault(row, set()).add(target_row)
            level, target_level = table.level(row), table.level(target_row)
            if target_level > level:
                findings.append(f'{where}: includes {included}, upward: '
                                f'{describe(directory)} -> {describe(target)}')
            unit = table.unit(row)
            if unit and table.unit(target_row) != unit and target_level > table.base_level:
                findings.append(f'{where}: includes {included}, which leaves the '
                                f'self-contained {unit} for {describe(target)}')
            target_unit = table.unit(target_row)
            interface = table.interfaces.get(target_unit)
            if (target_unit and target_unit != unit and interface is not None
                    and not any(included == p or included.startswith(p + '/') for p in interface)):
                findings.append(f'{where}: includes {included}, which is private to the '
                                f'{target_unit} unit (its interface: {" ".join(interface)})')

    # A benchmark links the libraries of libmorvo.so, whatever their level, and nothing else.
    for shown, includes in benches:
        for i in includes:
            target = None if i.public else owner(i.header)
            if target is None:
                continue
            target_lib = libraries[target]
            if not target_lib.shipped:
                kind = 'test-only' if target_lib.test_only else 'unshipped'
                findings.append(f'{shown}:{i.line}: the benchmark includes {i.header} of the '
                                f'{kind} {target_lib.name}, which benchmarks do not link')

    for circle in find_circles(library_graph):
        findings.append('library circle: ' + ' <-> '.join(circle))
    for circle in find_circles(row_graph):
        findings.append('directory circle: ' + ' <-> '.join(circle))
    return findings


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(__file__), '..'))
    args = parser.parse_args(argv)
    findings = check(os.path.abspath(args.root))
    for finding in findings:
        print(finding)
    if findings:
        print(f'check_layering: {len(findings)} finding(s); levels are in scripts/layering.txt',
              file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
