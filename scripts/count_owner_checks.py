#!/usr/bin/env python3
"""Owner checks per library: call sites of RTC_DCHECK_RUN_ON / _IF_SET / RTC_DCHECK_ONE_CALLER in a
library's non-test sources, and the libraries whose non-test sources create a thread or task queue
but hold no such check. A file belongs to the nearest directory declaring morvo_library();
TEST_ONLY libraries are left out. --all-forms also counts the encoder's and the platform
stand-ins' own forms of the check; -v lists every library that checks or makes threads.

Usage: scripts/count_owner_checks.py [root] [--all-forms] [-v]"""
import os, re, sys
root = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith('-') else '.'
verbose = '-v' in sys.argv
CHECK = re.compile(r'\bRTC_DCHECK_(RUN_ON|RUN_ON_IF_SET|ONE_CALLER)\s*\(')
if '--all-forms' in sys.argv:  # also the encoder's and the platform stand-ins' own forms
    CHECK = re.compile(r'\b(RTC_DCHECK_(RUN_ON|RUN_ON_IF_SET|ONE_CALLER)|PIKE_DCHECK_ONE_CALLER|PLATFORM_DCHECK_(RUN_ON|OFF))\s*\(')
MAKES = re.compile(r'std::thread\b|std::jthread|pthread_create|std::async\b|Thread::Create\w*\(|'
                   r'CreateTaskQueue|make_(unique|shared)<\s*(rtc::|avcore::)?(Thread|TaskQueue|SerialTaskQueue)\b|'
                   r'\bnew\s+(rtc::|avcore::)?(Thread|TaskQueue|SerialTaskQueue)\b')
libs = {}
for d, _, files in os.walk(os.path.join(root, 'src')):
    if 'CMakeLists.txt' in files:
        text = open(os.path.join(d, 'CMakeLists.txt')).read()
        m = re.search(r'morvo_library\((\w+)([^)]*)\)', text, re.S)
        if m:
            libs[os.path.relpath(d, root)] = (m.group(1), 'TEST_ONLY' in m.group(2).split())
def owner(path):
    d = os.path.dirname(path)
    while d and d not in libs: d = os.path.dirname(d)
    return d
checks, makers = {}, {}
for d, _, files in os.walk(os.path.join(root, 'src')):
    for f in files:
        if not f.endswith(('.cc', '.h', '.cpp')) or re.search(r'_(test|unittest|fuzz|bench)\.', f) or 'test_' in f[:5]:
            continue
        p = os.path.relpath(os.path.join(d, f), root)
        lib = owner(p)
        if not lib or libs[lib][1]: continue
        src = re.sub(r'//[^\n]*', '', open(os.path.join(root, p), errors='replace').read())
        src = re.sub(r'#define[^\n]*', '', src)
        checks[lib] = checks.get(lib, 0) + len(CHECK.findall(src))
        if MAKES.search(src): makers.setdefault(lib, []).append(p)
sites = sum(checks.values())
with_checks = sorted(l for l, n in checks.items() if n)
unchecked = sorted(l for l in makers if not checks.get(l))
print(f'owner-check call sites: {sites} in {len(with_checks)} libraries')
print(f'libraries creating a thread or task queue: {len(makers)}; with no owner check: {len(unchecked)}')
if verbose:
    for l in sorted(set(makers) | set(with_checks)):
        print(f'  {libs[l][0]:32} checks={checks.get(l,0):3}  makes={"yes" if l in makers else "no "}  {l}')
