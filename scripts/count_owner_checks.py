#!/usr/bin/env python3
"""Owner checks per library: call sites of RTC_DCHECK_RUN_ON / _IF_SET / RTC_DCHECK_ONE_CALLER in a
library's non-test sources, and the libraries whose non-test sources create a thread or task queue
but hold no such check. A file belongs to the nearest directory declaring morvo_library();
TEST_ONLY libraries are left out. The second count takes every form of the check: also the
encoder's and the platform stand-ins' own forms, and the runtime's checks that a call is not on
the owner's thread (a join or wait that would wait for itself). --all-forms lists and judges the
libraries by that count; -v lists every library that checks or makes threads.

Usage: scripts/count_owner_checks.py [root] [--all-forms] [-v]"""
import os, re, sys
root = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith('-') else '.'
verbose = '-v' in sys.argv
CHECK = re.compile(r'\bRTC_DCHECK_(RUN_ON|RUN_ON_IF_SET|ONE_CALLER)\s*\(')
ALL_FORMS = re.compile(
    r'\b(RTC_DCHECK_(RUN_ON|RUN_ON_IF_SET|ONE_CALLER)|PIKE_DCHECK_ONE_CALLER|PLATFORM_DCHECK_(RUN_ON|OFF))\s*\(|'
    # "not on the owner's thread": RTC_(D)CHECK(... !x->IsCurrent() ...) or a thread id compared
    r'\bRTC_D?CHECK\((?:[^;()]|\([^;()]*\))*!\s*[\w.>\-]*IsCurrent\(\)|'
    r'\bRTC_D?CHECK\([^;]*get_id\(\)\s*!=\s*std::this_thread::get_id\(\)')
all_forms = '--all-forms' in sys.argv
MAKES = re.compile(r'std::thread\b(?!::)|std::jthread|pthread_create|std::async\b|Thread::Create\w*\(|'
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
checks, all_checks, makers = {}, {}, {}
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
        all_checks[lib] = all_checks.get(lib, 0) + sum(1 for _ in ALL_FORMS.finditer(src))
        if MAKES.search(src): makers.setdefault(lib, []).append(p)
def summary(counts, label):
    sites = sum(counts.values())
    with_checks = sorted(l for l, n in counts.items() if n)
    unchecked = sorted(l for l in makers if not counts.get(l))
    print(f'{label}: {sites} call sites in {len(with_checks)} libraries; '
          f'{len(unchecked)} of the {len(makers)} libraries creating a thread or task queue have none')
    return with_checks
rtc_libs = summary(checks, 'owner checks, RTC forms')
all_libs = summary(all_checks, 'owner checks, all forms')
if verbose:
    shown = all_checks if all_forms else checks
    for l in sorted(set(makers) | set(all_libs)):
        print(f'  {libs[l][0]:32} rtc={checks.get(l,0):3}  all={all_checks.get(l,0):3}  '
              f'makes={"yes" if l in makers else "no "}{"  NONE" if l in makers and not shown.get(l) else ""}  {l}')
