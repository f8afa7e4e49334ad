#!/usr/bin/env python3
"""Tests of scripts/unity-compile's precompiled headers, with clang on a small source."""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "unity-compile")
_loader = importlib.machinery.SourceFileLoader("unity_compile", LAUNCHER)
_spec = importlib.util.spec_from_loader("unity_compile", _loader)
unity_compile = importlib.util.module_from_spec(_spec)
_loader.exec_module(unity_compile)

SOURCE = "#include <vector>\nint Size() { return static_cast<int>(std::vector<int>(3).size()); }\n"


@unittest.skipUnless(shutil.which("clang++"), "needs clang++")
class PrecompiledHeaderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.pch_dir = os.path.join(self.dir, "pch")
        self.src = os.path.join(self.dir, "a.cc")
        with open(self.src, "w") as f:
            f.write(SOURCE)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def compile(self, *flags, obj="a.o"):
        cmd = [LAUNCHER, "--pch", self.pch_dir, "clang++", "-std=c++17", *flags, "-c", self.src,
               "-o", os.path.join(self.dir, obj)]
        return subprocess.run(cmd, capture_output=True, text=True)

    def pchs(self):
        return sorted(f for f in os.listdir(self.pch_dir) if f.endswith(".pch"))

    def test_one_header_per_set_of_flags_whatever_the_include_directories(self):
        for flags in (["-I/a"], ["-I", "/b", "-isystem", "/c"], ["-DX=1"]):
            result = self.compile(*flags)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, "")
        self.assertEqual(len(self.pchs()), 2)
        # A test executable's sources get the header with the test framework.
        os.mkdir(os.path.join(self.dir, "x_tests.dir"))
        self.assertEqual(self.compile(obj="x_tests.dir/a.o").returncode, 0)
        self.assertEqual(len(self.pchs()), 3)

    def test_a_header_newer_than_the_precompiled_one_rebuilds_it(self):
        self.assertEqual(self.compile().returncode, 0)
        pch = os.path.join(self.pch_dir, self.pchs()[0])
        self.assertTrue(unity_compile.pch_is_fresh(pch, pch + ".d"))
        # Older than every header it holds, however old the checkout is.
        os.utime(pch, (1, 1))
        self.assertFalse(unity_compile.pch_is_fresh(pch, pch + ".d"))
        self.assertEqual(self.compile().returncode, 0)
        self.assertGreater(os.stat(pch).st_mtime, time.time() - 600)

if __name__ == "__main__":
    unittest.main()
