#!/usr/bin/env python3
"""Tests of scripts/lumo_link_bench.py: the peer turns and lifts the link at the times a run
reports. The peer program is the one named by MORVO_LUMO_PEER (the build's test sets it), else
the release build's."""

import argparse
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lumo_link_bench as llb  # noqa: E402

PEER = os.environ.get("MORVO_LUMO_PEER",
                      os.path.join(llb.ROOT, "build/release/tools/lumo_peer/lumo_peer"))


def run_args(cap_after, lift):
    return argparse.Namespace(peer_binary=PEER, seconds=30.0, queue=100, cap=321, loss=0,
                              jitter=0, cap_after=cap_after, lift=lift, cpus="")


def flag(cmd, name):
    return cmd[cmd.index(name) + 1] if name in cmd else None


class LinkTimesTest(unittest.TestCase):
    CASES = [(9.5, 20.25), (8.0, 0), (0.25, 12.75)]

    def test_the_peer_is_given_the_times_the_run_reports(self):
        for cap_after, lift in self.CASES:
            with self.subTest(cap_after=cap_after, lift=lift):
                cmd = llb.peer_command(run_args(cap_after, lift), "cap", "peer.au")
                self.assertEqual(float(flag(cmd, "--link-after")), cap_after)
                lift_flag = flag(cmd, "--lift-after")
                self.assertEqual(float(lift_flag) if lift_flag else 0, lift)
        start = llb.peer_command(run_args(9.5, 20.25), "start", "peer.au")
        self.assertIsNone(flag(start, "--link-after"))

    @unittest.skipUnless(os.access(PEER, os.X_OK), "needs tools/lumo_peer built")
    def test_the_peer_takes_those_times(self):
        for cap_after, lift in self.CASES:
            with self.subTest(cap_after=cap_after, lift=lift):
                # --help ends the parsing once the times before it were read.
                cmd = llb.peer_command(run_args(cap_after, lift), "cap", "peer.au") + ["--help"]
                done = subprocess.run(cmd, capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
        # Compared as given: a lift a quarter of a second before the turn is refused.
        done = subprocess.run([PEER, "--link-after", "9.5", "--lift-after", "9.25"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("--lift-after must come after --link-after", done.stderr)


if __name__ == "__main__":
    unittest.main()
