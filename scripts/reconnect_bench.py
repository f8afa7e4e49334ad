#!/usr/bin/env python3
"""How soon an RTMP push is recorded again after its server went away and came back.

  scripts/reconnect_bench.py [--push BINARY]... [--vs OTHER_BINARY] [--runs N]
                             [--before S] [--gap S] [--spread S] [--after S]

Per run: nginx with its RTMP module records the push of a morvo_push (test pattern and tone) on
a free loopback port; after --before seconds of push nginx is stopped (SIGTERM, its fast
shutdown: the push loses its connection), and --gap seconds later (2 s, inside the kit's default
retry policy of 5 tries 1 s apart) a new nginx on the same port records into a new folder. Run
after run the gap grows by --spread / N (1 s: the retry interval), the same for every binary, so
that the runs see the server return at every point between two tries. From the moment the new
nginx accepts a connection the bench watches its recording, read as it grows, and times the new
publish (nginx opens its recording), the first video frame (and whether it is a key frame), the
first key frame and the first AAC frame of it: the time to the publish is the retry timer's, the
time from the publish to the media the pipeline's; the host's events (connection lost,
reconnected, from morvo_push's output) give the outage as the host saw it (the kit tells of a
reconnection once the new connection has lasted 5 s). After --after more seconds the push is
interrupted and ffprobe checks the new recording: H.264 and AAC, and whether its first video
packet is a key frame.

Each --push (or --push and --vs, another build) is run --runs times, the binaries taking turns
run after run, so a change of the machine's load falls on all of them. Prints one line per run
and the median, min and max per binary. A run without input is refused with the reason: no push,
no reconnection, no recording after the return, no key frame or audio in it, streams ffprobe
does not see as H.264 and AAC, or ffprobe and the recording's own flags disagreeing on the first
video frame.

Needs nginx with its RTMP module, ffprobe and a release build of morvo_push
(build/release/tools/morvo_push/morvo_push by default); says what is missing and exits 0 otherwise.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import narrow_link_bench as nlb  # noqa: E402  (the nginx configuration)
from narrow_link_bench import stop_process  # noqa: E402

NGINX_MODULE = nlb.NGINX_MODULE
DEFAULT_PUSH = os.path.join(ROOT, "build/release/tools/morvo_push/morvo_push")
STREAM = "bench"
# How often the bench looks at the port and the recording: the figures' resolution.
POLL_S = 0.001
# How long the push may take to connect, and the new publish to show its first media.
WAIT_S = 20


class Refused(Exception):
    """A run whose input the bench cannot see."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def start_nginx(prefix, port):
    """nginx recording every publish of "live" into prefix/rec; returns (process, the time it
    first accepted a connection)."""
    os.makedirs(os.path.join(prefix, "rec"))
    conf = nlb.write_nginx_conf(prefix, f"127.0.0.1:{port}",
                                f"live on;\n      record all;\n      record_path {prefix}/rec;")
    proc = subprocess.Popen([shutil.which("nginx"), "-p", prefix + "/", "-c", conf,
                             "-e", f"{prefix}/logs/error.log"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if can_connect(port):
            return proc, time.monotonic()
        if proc.poll() is not None:
            break
        time.sleep(POLL_S)
    stop_process(proc, signal.SIGKILL)
    raise Refused(f"nginx did not listen on 127.0.0.1:{port}")



class Pusher:
    """morvo_push, its output lines kept with the time each arrived."""

    def __init__(self, binary, url, workdir):
        log_dir = os.path.join(workdir, "kit")
        env = dict(os.environ, MORVO_CACHE_DIR=log_dir, MORVO_APP_DIR=log_dir,
                   MORVO_RT_PRIORITY="0",
                   LD_LIBRARY_PATH=os.path.dirname(os.path.abspath(binary)))
        self.proc = subprocess.Popen([binary, "--url", url, "--seconds", "600",
                                      "--log-dir", log_dir],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     text=True)
        self.lines = []  # (time, line)
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, text, after=0.0, timeout=WAIT_S):
        """The time of the first line holding text that came at `after` or later, or None."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for t, line in self.lines:
                    if t >= after and text in line:
                        return t
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.reader.is_alive():
                    return None
                self.changed.wait(left)

    def stop(self):
        stop_process(self.proc, signal.SIGINT, 15)
        self.reader.join(5)

    def tail(self, n=15):
        return "\n".join(line for _, line in self.lines[-n:])


class Recording:
    """Reads an FLV recording as nginx writes it and notes when each kind of media first came:
    the first video frame (not the AVC header) and whether it was a key frame, the first key
    frame, the first AAC frame (not its header)."""

    def __init__(self, path):
        self.path = path
        self.data = b""
        self.at = 13  # after the header and the first previous-tag size
        self.opened = None
        self.video = None  # (time, key frame)
        self.key = None
        self.audio = None

    def poll(self, now):
        try:
            with open(self.path, "rb") as f:
                f.seek(len(self.data))
                self.data += f.read()
        except FileNotFoundError:
            return
        if self.opened is None:
            self.opened = now
        d = self.data
        while self.at + 11 <= len(d):
            size = int.from_bytes(d[self.at + 1:self.at + 4], "big")
            if self.at + 11 + size > len(d):
                break
            kind, body = d[self.at] & 0x1F, d[self.at + 11:self.at + 11 + size]
            # Video: frame type and codec, then the AVC packet type (1: coded frames).
            if kind == 9 and len(body) > 1 and body[1] == 1:
                key = body[0] >> 4 == 1
                if self.video is None:
                    self.video = (now, key)
                if key and self.key is None:
                    self.key = now
            # Audio: AAC's format byte, then the packet type (1: raw frames).
            if kind == 8 and len(body) > 1 and body[1] == 1 and self.audio is None:
                self.audio = now
            self.at += 11 + size + 4

    def complete(self):
        return self.key is not None and self.audio is not None


def probe(path):
    """Codec names of the recording's streams and the key-frame flag of its first video
    packet, from ffprobe."""
    streams = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path],
        capture_output=True, text=True).stdout.split()
    first = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v", "-read_intervals", "%+#1",
         "-show_entries", "packet=flags", "-of", "csv=p=0", path],
        capture_output=True, text=True).stdout.split()
    return sorted(set(streams)), bool(first) and first[0].startswith("K")


def run_once(binary, args, gap, workdir):
    """One push through a server's outage; returns the run's figures in seconds."""
    port = free_port()
    url = f"rtmp://127.0.0.1:{port}/live/{STREAM}"
    first, _ = start_nginx(os.path.join(workdir, "first"), port)
    pusher = None
    second = None
    try:
        pusher = Pusher(binary, url, workdir)
        started = pusher.wait_for("event: push started")
        if started is None:
            raise Refused("the push did not start:\n" + pusher.tail())
        time.sleep(args.before)
        down = time.monotonic()
        stop_process(first, signal.SIGTERM)
        lost = pusher.wait_for("event: connection lost", started, timeout=10)
        if lost is None:
            raise Refused("the push did not see the connection lost:\n" + pusher.tail())
        time.sleep(max(0.0, down + gap - time.monotonic()))
        second, back = start_nginx(os.path.join(workdir, "second"), port)
        recording = Recording(os.path.join(workdir, "second", "rec", STREAM + ".flv"))
        deadline = back + WAIT_S
        while not recording.complete() and time.monotonic() < deadline:
            if pusher.proc.poll() is not None:
                break
            recording.poll(time.monotonic())
            time.sleep(POLL_S)
        if recording.opened is None:
            raise Refused("no recording after the server's return:\n" + pusher.tail())
        if not recording.complete():
            missing = ("video" if recording.video is None else
                       "video key frame" if recording.key is None else "audio")
            raise Refused(f"no {missing} in the recording after the return:\n" + pusher.tail())
        # The host may hear of the reconnection after the server has the first media.
        reconnected = pusher.wait_for("event: reconnected", lost)
        if reconnected is None:
            raise Refused("media came back without a reconnected event:\n" + pusher.tail())
        time.sleep(args.after)
        pusher.stop()
        stop_process(second, signal.SIGQUIT)
        codecs, key_first = probe(recording.path)
        if codecs != ["aac", "h264"]:
            raise Refused(f"the recording after the return holds {codecs}, not H.264 and AAC")
        if key_first != recording.video[1]:
            raise Refused("ffprobe and the recording's own flag disagree on whether the first "
                          "video frame after the return is a key frame")
        return {
            "key_first": key_first,
            "video": recording.video[0] - back,
            "key": recording.key - back,
            "audio": recording.audio - back,
            "publish": recording.opened - back,
            "key_after_publish": recording.key - recording.opened,
            "audio_after_publish": recording.audio - recording.opened,
            "reconnected": reconnected - back,
            "outage": reconnected - lost,
            "media_outage": recording.key - down,
            "lost": lost - down,
        }
    finally:
        if pusher is not None:
            pusher.stop()
        stop_process(first, signal.SIGKILL)
        if second is not None:
            stop_process(second, signal.SIGQUIT)


FIGURES = [("key", "first key frame"), ("video", "first video frame"), ("audio", "first audio"),
           ("publish", "publish (recording opened)"),
           ("key_after_publish", "publish to first key frame"),
           ("audio_after_publish", "publish to first audio"),
           ("reconnected", "reconnected event"),
           ("outage", "outage seen by the host (lost to reconnected)"),
           ("media_outage", "server stopped to first key frame again")]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--push", action="append", help="a morvo_push binary (repeatable)")
    p.add_argument("--vs", help="another morvo_push run in the same turns")
    p.add_argument("--runs", type=int, default=5, help="runs of each binary, taking turns")
    p.add_argument("--before", type=float, default=3.0, help="seconds of push before the stop")
    p.add_argument("--gap", type=float, default=2.0, help="seconds without a server")
    p.add_argument("--spread", type=float, default=1.0,
                   help="seconds the gap grows by over the runs")
    p.add_argument("--after", type=float, default=2.0,
                   help="seconds of push after the first media came back")
    args = p.parse_args()
    binaries = (args.push or [DEFAULT_PUSH]) + ([args.vs] if args.vs else [])
    missing = [tool for tool in ("nginx", "ffprobe") if shutil.which(tool) is None]
    if not os.access(NGINX_MODULE, os.R_OK):
        missing.append("the nginx RTMP module")
    for binary in binaries:
        if not os.access(binary, os.X_OK):
            missing.append(f"morvo_push at {binary} (scripts/test.sh --release)")
    if missing:
        print("reconnect bench: skipped, needs " + ", ".join(missing))
        return 0
    names = [f"#{i + 1}" for i in range(len(binaries))]
    print(f"reconnect bench: {args.before:g} s of push, server gone for {args.gap:g} s (+ up to "
          f"{args.spread:g} s), {args.runs} runs in turns; times from the new server's first "
          "accepted connection")
    for name, binary in zip(names, binaries):
        print(f"  {name}: {binary}")
    results = {name: [] for name in names}
    try:
        for run in range(args.runs):
            gap = args.gap + args.spread * run / args.runs
            for name, binary in zip(names, binaries):
                workdir = tempfile.mkdtemp(prefix="morvo_reconnect_")
                try:
                    r = run_once(binary, args, gap, workdir)
                finally:
                    shutil.rmtree(workdir, ignore_errors=True)
                results[name].append(r)
                first = "a key frame" if r["key_first"] else "NOT a key frame"
                print(f"  run {run + 1} {name} (gap {gap:.2f} s): key frame {r['key']:.3f} s, "
                      f"first video frame {r['video']:.3f} s ({first}), audio {r['audio']:.3f} s, "
                      f"publish {r['publish']:.3f} s (then key frame +"
                      f"{r['key_after_publish']:.3f}, audio +{r['audio_after_publish']:.3f}), "
                      f"reconnected event {r['reconnected']:.3f} s; outage seen by the host "
                      f"{r['outage']:.3f} s (loss seen {r['lost']:.3f} s after the stop)")
                sys.stdout.flush()
    except Refused as e:
        print(f"reconnect bench: run refused: {e}")
        return 1
    print("summary (s; median [min, max]):")
    for name in names:
        print(f"  {name}:")
        for key, label in FIGURES:
            values = [r[key] for r in results[name]]
            print(f"    {label:46s} {statistics.median(values):6.3f} "
                  f"[{min(values):6.3f}, {max(values):6.3f}]")
        keys = sum(r["key_first"] for r in results[name])
        print(f"    first video frame after the return a key frame in {keys} of "
              f"{len(results[name])} runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
