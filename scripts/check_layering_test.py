#!/usr/bin/env python3
"""Tests of check_layering.py on small source trees written to a temporary directory."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402

TABLE = """\
base-level 1
platform      0
base          1
codec         2  self:codec
core          3
plugins       4
engine        5
testing       6
interface codec codec/encoder.h codec/api
public morvo         5
public morvo/size.h  0
"""

# A tree that keeps every rule: each library includes only its own level or below and declares
# what it includes; the test reaches upward through its TEST_DEPS.
CLEAN = {
    'platform/CMakeLists.txt': 'morvo_library(platform THREADED)',
    'platform/clock.h': '#include <cstdint>\n',
    'base/CMakeLists.txt': 'morvo_library(base DEPS morvo_platform)',
    'base/log.h': '#include "platform/clock.h"\n#include "morvo/size.h"\n',
    'codec/CMakeLists.txt': 'morvo_library(codec DEPS morvo_base)',
    'codec/encoder.cc': '#include "base/log.h"\n#include "codec/encoder.h"\n',
    'codec/encoder.h': '',
    'core/CMakeLists.txt': 'morvo_library(core DEPS morvo_base)',
    'core/plugin.h': '#include "base/log.h"\n',
    'core/plugin.cc': '#include "core/plugin.h"\n',
    'plugins/CMakeLists.txt': ('# The plugins.\n'
                               'morvo_library(plugins THREADED\n'
                               '              DEPS morvo_core morvo_codec PkgConfig::AV\n'
                               '              TEST_DEPS morvo_test_support)'),
    'plugins/encoder_plugin.cc': '#include "core/plugin.h"\n#include "codec/encoder.h"\n',
    'plugins/encoder_plugin_test.cc': ('#include "plugins/encoder_plugin.h"\n'
                                       '#include "testing/fixture.h"\n'),
    'plugins/encoder_plugin.h': '',
    'engine/CMakeLists.txt': 'morvo_library(engine DEPS morvo_plugins)',
    'engine/engine.cc': ('#include "plugins/encoder_plugin.h"\n#include "base/log.h"\n'
                         '#include "morvo/pusher.h"\n'),
    'testing/CMakeLists.txt': 'morvo_library(test_support TEST_ONLY DEPS morvo_engine)',
    'testing/fixture.h': '#include "engine/engine.h"\n',
    'engine/engine.h': '',
    # Paths from the root (not src/): the public headers and a benchmark outside src/.
    '/include/morvo/size.h': '',
    '/include/morvo/pusher.h': '#include "morvo/size.h"\n',
    '/bench/kit_bench.cc': '#include "engine/engine.h"\n',
}


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path[1:]) if path.startswith('/') else os.path.join(root, 'src', path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as f:
            f.write(text)
    os.makedirs(os.path.join(root, 'scripts'), exist_ok=True)
    with open(os.path.join(root, 'scripts', 'layering.txt'), 'w', encoding='utf-8') as f:
        f.write(TABLE)


def findings_for(changes):
    files = dict(CLEAN)
    files.update(changes)
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        return check_layering.check(root)


class CheckLayeringTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(findings_for({}), [])

    def test_faults_are_found(self):
        # (change to the clean tree, text that a finding must contain)
        cases = [
            # A deliberately upward include, declared so that only the level rule catches it.
            ({'core/CMakeLists.txt': 'morvo_library(core DEPS morvo_base morvo_engine)',
              'core/plugin.cc': '#include "core/plugin.h"\n#include "engine/engine.h"\n'},
             'src/core/plugin.cc:2: includes engine/engine.h, upward: core (level 3) -> '
             'engine (level 5)'),
            # The same upward include in a header that library code reaches.
            ({'core/plugin.h': '#include "plugins/encoder_plugin.h"\n',
              'core/CMakeLists.txt': 'morvo_library(core DEPS morvo_base morvo_plugins)'},
             'src/core/plugin.h:1: includes plugins/encoder_plugin.h, upward'),
            # An upward declared dependency.
            ({'base/CMakeLists.txt': 'morvo_library(base DEPS morvo_platform morvo_core)'},
             'morvo_base depends upward on morvo_core'),
            # An include the target does not declare (the level is fine).
            ({'plugins/CMakeLists.txt': 'morvo_library(plugins DEPS morvo_core)'},
             'src/plugins/encoder_plugin.cc:2: includes codec/encoder.h of morvo_codec, which '
             'morvo_plugins does not declare among its DEPS'),
            # A test that includes what its TEST_DEPS do not provide.
            ({'plugins/CMakeLists.txt': 'morvo_library(plugins DEPS morvo_core morvo_codec)'},
             'src/plugins/encoder_plugin_test.cc:2: includes testing/fixture.h of '
             'morvo_test_support, which morvo_plugins does not declare among its DEPS or '
             'TEST_DEPS'),
            # Library code that includes test support.
            ({'engine/CMakeLists.txt':
              'morvo_library(engine DEPS morvo_plugins morvo_test_support)',
              'engine/engine.cc': '#include "testing/fixture.h"\n'},
             'library code includes the test-only testing/fixture.h'),
            # A self-contained unit that reaches above the base.
            ({'codec/CMakeLists.txt': 'morvo_library(codec DEPS morvo_base morvo_core)',
              'codec/encoder.cc': '#include "core/plugin.h"\n'},
             'leaves the self-contained codec for core (level 3)'),
            # Code outside a self-contained unit that reaches past the unit's interface.
            ({'codec/internal.h': '',
              'engine/engine.cc': '#include "plugins/encoder_plugin.h"\n#include "codec/internal.h"\n',
              'engine/CMakeLists.txt': 'morvo_library(engine DEPS morvo_plugins morvo_codec)'},
             'src/engine/engine.cc:2: includes codec/internal.h, which is private to the codec unit '
             '(its interface: codec/encoder.h codec/api)'),
            # Two directories of one level that include each other.
            ({'engine/extra/CMakeLists.txt': 'morvo_library(extra DEPS morvo_engine)',
              'engine/extra/a.cc': '#include "engine/engine.h"\n',
              'engine/engine.cc': '#include "engine/extra/b.h"\n',
              'engine/extra/b.h': '',
              'engine/CMakeLists.txt': 'morvo_library(engine DEPS morvo_plugins morvo_extra)'},
             'library circle: engine <-> engine/extra'),
            # A library of libmorvo.so that depends on, and includes, an unshipped one.
            ({'codec/CMakeLists.txt': 'morvo_library(codec UNSHIPPED DEPS morvo_base)'},
             'src/plugins/CMakeLists.txt: morvo_plugins of libmorvo.so depends on the unshipped '
             'morvo_codec'),
            ({'codec/CMakeLists.txt': 'morvo_library(codec UNSHIPPED DEPS morvo_base)'},
             'src/plugins/encoder_plugin.cc:2: code of libmorvo.so includes codec/encoder.h of '
             'the unshipped morvo_codec'),
            # A library the table does not place.
            ({'tools/CMakeLists.txt': 'morvo_library(tools)', 'tools/x.cc': ''},
             'src/tools: no level in scripts/layering.txt'),
            # Includes written from the including file, which the other rules would not follow:
            # with "..", and of a file beside it; the upward one is still seen as upward.
            ({'core/plugin.cc': '#include "plugin.h"\n'},
             'src/core/plugin.cc:1: includes "plugin.h" relative to the file; write it as '
             '"core/plugin.h"'),
            ({'core/plugin.cc': '#include "core/plugin.h"\n#include "../engine/engine.h"\n'},
             'src/core/plugin.cc:2: includes "../engine/engine.h" relative to the file'),
            ({'core/plugin.cc': '#include "core/plugin.h"\n#include "../engine/engine.h"\n'},
             'src/core/plugin.cc:2: includes engine/engine.h, upward'),
            # A header that nothing includes, whatever it includes itself.
            ({'core/unused.h': '#include "engine/engine.h"\n'},
             'src/core/unused.h: no source includes this header'),
            # Benchmarks, in src/ or bench/, link only the libraries of libmorvo.so.
            ({'core/plugin_bench.cc': '#include "testing/fixture.h"\n'},
             'src/core/plugin_bench.cc:1: the benchmark includes testing/fixture.h of the '
             'test-only morvo_test_support, which benchmarks do not link'),
            ({'/bench/kit_bench.cc': '#include "codec/encoder.h"\n',
              'codec/CMakeLists.txt': 'morvo_library(codec UNSHIPPED DEPS morvo_base)'},
             'bench/kit_bench.cc:1: the benchmark includes codec/encoder.h of the unshipped '
             'morvo_codec'),
            # Public headers: placed by the table, and held to the levels and units like the rest.
            ({'/include/other/view.h': '',
              'engine/engine.cc': '#include "other/view.h"\n'},
             'src/engine/engine.cc:1: includes the public other/view.h, which '
             'scripts/layering.txt does not place'),
            ({'core/plugin.cc': '#include "core/plugin.h"\n#include "morvo/pusher.h"\n'},
             'src/core/plugin.cc:2: includes morvo/pusher.h, upward: core (level 3) -> the public '
             'morvo/pusher.h (level 5)'),
            ({'codec/encoder.cc': '#include "codec/encoder.h"\n#include <morvo/pusher.h>\n'},
             'src/codec/encoder.cc:2: includes morvo/pusher.h, which leaves the self-contained '
             'codec for the public morvo/pusher.h (level 5)'),
            # A public header is installed without src/: it includes only public headers, in
            # either form of include.
            ({'/include/morvo/pusher.h': '#include "morvo/size.h"\n#include "base/log.h"\n'},
             'include/morvo/pusher.h:2: the public header includes base/log.h of src/, which is '
             'not installed'),
            ({'/include/morvo/size.h': '#include <cstdint>\n#include <platform/clock.h>\n'},
             'include/morvo/size.h:2: the public header includes platform/clock.h of src/'),
        ]
        for changes, expected in cases:
            with self.subTest(expected=expected):
                found = findings_for(changes)
                self.assertTrue(any(expected in f for f in found), found)

    def test_directory_circle_between_table_rows(self):
        # engine/sub is a library of its own; with engine it forms one table row, and a
        # library of the plugins row that includes it closes a circle between the rows.
        found = findings_for({
            'plugins/CMakeLists.txt': 'morvo_library(plugins DEPS morvo_core morvo_codec '
                                      'morvo_engine_sub TEST_DEPS morvo_test_support)',
            'plugins/encoder_plugin.cc': '#include "engine/sub/records.h"\n',
            'engine/sub/CMakeLists.txt': 'morvo_library(engine_sub DEPS morvo_core)',
            'engine/sub/records.h': '#include "core/plugin.h"\n',
            'engine/sub/records.cc': '#include "engine/sub/records.h"\n',
        })
        self.assertIn('directory circle: engine <-> plugins', found)

    def test_tests_and_test_headers_may_reach_upward(self):
        # A header that only tests include is test code: it may include the engine, and so may
        # a benchmark, which links the whole kit; both may include any public header.
        found = findings_for({
            'core/plugin_bench.cc': '#include "engine/engine.h"\n',
            'core/plugin_test.cc': '#include "core/fake_engine.h"\n#include "morvo/pusher.h"\n',
            'core/fake_engine.h': '#include "engine/engine.h"\n',
            'core/CMakeLists.txt': 'morvo_library(core DEPS morvo_base TEST_DEPS morvo_engine)',
        })
        self.assertEqual(found, [])

    def test_an_unshipped_library_is_checked_like_library_code(self):
        # Kept out of libmorvo.so, the codec may still be used by tests and other unshipped
        # code, but its own code keeps the layering.
        unshipped = {'codec/CMakeLists.txt': 'morvo_library(codec UNSHIPPED DEPS morvo_base)',
                     'plugins/CMakeLists.txt': ('morvo_library(plugins DEPS morvo_core '
                                                'TEST_DEPS morvo_codec morvo_test_support)'),
                     'plugins/encoder_plugin.cc': '#include "core/plugin.h"\n',
                     'plugins/encoder_plugin_test.cc': ('#include "codec/encoder.h"\n'
                                                        '#include "testing/fixture.h"\n')}
        self.assertEqual(findings_for(unshipped), [])
        unshipped['codec/encoder.cc'] = '#include "core/plugin.h"\n'
        unshipped['codec/CMakeLists.txt'] = 'morvo_library(codec UNSHIPPED DEPS morvo_core)'
        self.assertTrue(any('leaves the self-contained codec' in f
                            for f in findings_for(unshipped)))

    def test_command_exits_nonzero_on_a_finding(self):
        files = dict(CLEAN)
        files['base/log.cc'] = '#include "engine/engine.h"\n'
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                self.assertEqual(check_layering.main(['--root', root]), 1)
            self.assertIn('src/base/log.cc:1: includes engine/engine.h, upward', out.getvalue())
            os.remove(os.path.join(root, 'src', 'base', 'log.cc'))
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                self.assertEqual(check_layering.main(['--root', root]), 0)


if __name__ == '__main__':
    unittest.main()
