#!/usr/bin/env python3
"""Live push under a narrow link: how the bitrate, the drops and the latency follow a cap.

  scripts/narrow_link_bench.py [--runs N] [--pusher morvo|ffmpeg|both] [--seconds S]

Needs root (private network namespaces, a veth pair, tc), nginx with its RTMP module, ffmpeg
and a release build of tools/morvo_push (build/release). Without root it prints why it skips
and exits 0.

Set-up: the pusher runs in one namespace, nginx in another; the pusher's side of the veth pair
gets a token-bucket cap `--cap-after` seconds after the push starts, lifted `--lift-after`
seconds after it. The camera plays a YUV4MPEG2 stream from a named pipe that this script
writes: every frame carries its number as a band of black and white squares, and the time
the pusher read each frame is noted, so a reader that plays the stream from nginx (inside the
server's namespace, not behind the cap) gives each frame's capture-to-player latency. ffmpeg's
own push of the same stream through the same chain is the reference that does not adapt.

Per second it prints the encoder's target (from the kit's log), the bitrate crossing the link,
the frames that never reached the player, the key frames the player saw and the latency; then
the five figures the push must meet under a cap of a third of its video bitrate.

A run whose input the script cannot see is refused with the reason, never measured: when the
player read no stamp (or the camera did not take the stamped frames from its pipe), no latency
or key-frame figure means anything. `--camera-file` points the camera at another input (an
unstamped or absent file) to show the refusal.
"""

import argparse
import fcntl
import os
import random
import re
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
NGINX_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
F_SETPIPE_SZ = 1031

# The picture source: a small frame the camera scales up, noise below a band of squares that
# holds the frame number (16 bits) and a check byte.
SRC_W, SRC_H = 180, 320
SQUARE = 20
BITS_PER_ROW = 8
BAND_ROWS = 3
BAND_TOP = 10
FRAME_BYTES = SRC_W * SRC_H * 3 // 2


def check_byte(n):
    return ((n & 0xFF) ^ (n >> 8) ^ 0x5A) & 0xFF


def band_bits(n):
    word = (n & 0xFFFF) | (check_byte(n) << 16)
    return [(word >> i) & 1 for i in range(BITS_PER_ROW * BAND_ROWS)]


def square_origin(i):
    row, col = divmod(i, BITS_PER_ROW)
    x = (SRC_W - BITS_PER_ROW * SQUARE) // 2 + col * SQUARE
    y = BAND_TOP + row * SQUARE
    return x, y


# A noise texture twice the frame's height that scrolls by one row a frame: detail that costs
# bits in every frame, and motion the encoder can predict, as from a camera panning a scene.
_TEXTURE = None


def make_frame(n):
    global _TEXTURE
    if _TEXTURE is None:
        rng = random.Random(1)
        _TEXTURE = bytes(rng.getrandbits(8) for _ in range(SRC_W * SRC_H * 2))
    start = (n % SRC_H) * SRC_W
    y_plane = bytearray(_TEXTURE[start:start + SRC_W * SRC_H])
    band_bottom = BAND_TOP + BAND_ROWS * SQUARE + 10
    y_plane[0:band_bottom * SRC_W] = bytes([128]) * (band_bottom * SRC_W)
    for i, bit in enumerate(band_bits(n)):
        x, y = square_origin(i)
        value = bytes([235 if bit else 16]) * SQUARE
        for yy in range(y, y + SQUARE):
            y_plane[yy * SRC_W + x:yy * SRC_W + x + SQUARE] = value
    chroma = bytes([128]) * (SRC_W * SRC_H // 2)
    return b"FRAME\n" + bytes(y_plane) + chroma


def read_number(gray):
    """The frame number from a SRC_W x SRC_H gray picture, or None when the check fails."""
    word = 0
    for i in range(BITS_PER_ROW * BAND_ROWS):
        x, y = square_origin(i)
        total = 0
        for yy in range(y + 6, y + SQUARE - 6):
            row = yy * SRC_W
            total += sum(gray[row + x + 6:row + x + SQUARE - 6])
        mean = total / ((SQUARE - 12) * (SQUARE - 12))
        if mean > 128:
            word |= 1 << i
    n = word & 0xFFFF
    return n if (word >> 16) == check_byte(n) else None


class FrameWriter(threading.Thread):
    """Writes frames into the camera's pipe at the frame rate in real time, as a camera takes
    pictures (the camera reads a pipe as fast as its frames come, so an unpaced writer would
    feed it faster than the push's rate); notes when each one was taken by the reader."""

    def __init__(self, path, fps):
        super().__init__(daemon=True)
        self.path = path
        self.fps = fps
        self.read_times = []  # index = frame number
        self.stop = False

    def run(self):
        try:
            fd = os.open(self.path, os.O_WRONLY)
        except OSError:
            return
        try:
            fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
        except OSError:
            pass
        try:
            header = f"YUV4MPEG2 W{SRC_W} H{SRC_H} F{self.fps}:1 Ip A1:1 C420jpeg\n".encode()
            os.write(fd, header)
            n = 0
            start = time.time()
            while not self.stop:
                data = memoryview(make_frame(n))
                wait = start + n / self.fps - time.time()
                if wait > 0:
                    time.sleep(wait)
                while data:
                    written = os.write(fd, data)
                    data = data[written:]
                # The pipe holds far less than a frame: the write ends while the reader takes
                # this frame.
                self.read_times.append(time.time())
                n += 1
        except OSError:
            pass
        finally:
            os.close(fd)


class Player(threading.Thread):
    """Plays the stream from nginx with ffmpeg; notes each decoded frame's number and arrival."""

    def __init__(self, netns, url, log_path):
        super().__init__(daemon=True)
        self.frames = []  # (arrival time, number or None, key)
        self.keys = {}
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", netns, "taskset", "-c", "2-7", "ffmpeg", "-hide_banner",
             "-nostdin", "-loglevel", "info", "-fflags", "nobuffer", "-flags", "low_delay",
             "-i", url, "-an", "-vf",
             f"showinfo,scale={SRC_W}:{SRC_H}:flags=bilinear,format=gray",
             "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.log = open(log_path, "w")
        self.stderr_thread = threading.Thread(target=self.read_stderr, daemon=True)
        self.stderr_thread.start()

    def read_stderr(self):
        pattern = re.compile(r"\bn:\s*(\d+).*\biskey:(\d)")
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace")
            self.log.write(line)
            m = pattern.search(line)
            if m:
                self.keys[int(m.group(1))] = m.group(2) == "1"

    def run(self):
        size = SRC_W * SRC_H
        buf = bytearray()
        index = 0
        while True:
            chunk = self.proc.stdout.read(size - len(buf))
            if not chunk:
                return
            buf += chunk
            if len(buf) < size:
                continue
            now = time.time()
            self.frames.append((now, read_number(bytes(buf)), index))
            index += 1
            buf = bytearray()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.join(5)
        self.stderr_thread.join(5)
        self.log.close()


def run(cmd, check=True):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)


class Link:
    """Two private namespaces joined by a veth pair; the pusher side can be capped."""

    def __init__(self, tag):
        self.push_ns = f"mvbp{tag}"
        self.server_ns = f"mvbs{tag}"
        self.push_if = f"vp{tag}"
        self.server_if = f"vs{tag}"
        self.push_ip = "10.231.0.1"
        self.server_ip = "10.231.0.2"
        self.up = False

    def create(self):
        self.up = True
        run(["ip", "netns", "add", self.push_ns])
        run(["ip", "netns", "add", self.server_ns])
        run(["ip", "link", "add", self.push_if, "netns", self.push_ns, "type", "veth",
             "peer", "name", self.server_if, "netns", self.server_ns])
        for ns, dev, ip in ((self.push_ns, self.push_if, self.push_ip),
                            (self.server_ns, self.server_if, self.server_ip)):
            run(["ip", "-n", ns, "addr", "add", ip + "/30", "dev", dev])
            run(["ip", "-n", ns, "link", "set", dev, "up"])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])

    def cap(self, kbit):
        # A small bucket and a short queue, as on a real narrow uplink.
        run(["ip", "netns", "exec", self.push_ns, "tc", "qdisc", "replace", "dev", self.push_if,
             "root", "tbf", "rate", f"{kbit}kbit", "burst", "8kb", "latency", "100ms"])

    def lift(self):
        # The bucket is opened in place: deleting the qdisc would drop the packets queued in
        # it, which a link whose cap goes away does not do, and TCP's retransmission after
        # that loss would show as latency at the lift.
        run(["ip", "netns", "exec", self.push_ns, "tc", "qdisc", "change", "dev", self.push_if,
             "root", "tbf", "rate", "1gbit", "burst", "4mb", "latency", "100ms"])

    def rx_bytes(self):
        out = run(["ip", "netns", "exec", self.server_ns, "cat",
                   f"/sys/class/net/{self.server_if}/statistics/rx_bytes"], check=False)
        try:
            return int(out.stdout.strip())
        except ValueError:
            return None

    def destroy(self):
        if not self.up:
            return
        self.up = False
        run(["ip", "netns", "del", self.push_ns], check=False)
        run(["ip", "netns", "del", self.server_ns], check=False)


def write_nginx_conf(prefix, listen, live="live on;"):
    """Writes prefix/nginx.conf: one RTMP server on `listen` whose application "live" holds the
    directives `live`, logging into prefix/logs; returns the file's path."""
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"daemon off;\nmaster_process off;\n"
                f"error_log {prefix}/logs/error.log info;\npid {prefix}/logs/nginx.pid;\n"
                f"load_module {NGINX_MODULE};\nevents {{ worker_connections 64; }}\n"
                f"rtmp {{\n  server {{\n    listen {listen};\n"
                f"    application live {{\n      {live}\n    }}\n  }}\n}}\n")
    return conf


def start_nginx(link, workdir):
    prefix = os.path.join(workdir, "nginx")
    conf = write_nginx_conf(prefix, "1935")
    proc = subprocess.Popen(["ip", "netns", "exec", link.server_ns, "taskset", "-c", "2-7",
                             shutil.which("nginx"), "-p", prefix + "/", "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        out = run(["ip", "netns", "exec", link.server_ns, "ss", "-ltn", "sport = :1935"],
                  check=False)
        if ":1935" in out.stdout:
            return proc
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("nginx did not listen")


def stop_process(proc, sig=signal.SIGTERM, wait=10):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(wait)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def morvo_command(args, link, fifo, url, log_dir):
    # A copied build (--binary) takes the kit from its own directory.
    library_path = os.path.dirname(os.path.abspath(args.binary))
    return ["ip", "netns", "exec", link.push_ns, "taskset", "-c", "2-7", "env",
            f"MORVO_CAMERA_FILE={args.camera_file or fifo}", f"LD_LIBRARY_PATH={library_path}",
            args.binary,
            "--url", url, "--seconds",
            str(int(args.seconds) + 5), "--size", args.size, "--fps", str(args.fps), "--bitrate",
            str(args.bitrate), "--log-dir", log_dir]


def ffmpeg_command(args, link, fifo, url, log_dir):
    width, height = args.size.split("x")
    gop = args.fps * 2
    return ["ip", "netns", "exec", link.push_ns, "taskset", "-c", "2-7", "ffmpeg",
            "-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "yuv4mpegpipe",
            "-i", args.camera_file or fifo, "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100",
            "-map", "0:v", "-map", "1:a", "-vf", f"scale={width}:{height}", "-c:v", "libx264",
            "-preset", "veryfast", "-tune", "zerolatency", "-b:v", f"{args.bitrate}k",
            "-maxrate", f"{args.bitrate}k", "-bufsize", f"{args.bitrate}k", "-g", str(gop),
            "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-t",
            str(args.seconds + 5), "-f", "flv", url]


STATS = re.compile(r"\[\s*(\d+)s\] video (-?\d+) kbit/s enc (-?\d+) kbit/s (-?\d+) fps .*"
                   r"dropped video (-?\d+)")
TARGET = re.compile(r"update bitrate to (\d+)")
SENT = re.compile(r"\| sent (\d+) bytes \|")
KEY_REQUEST = re.compile(r"video queue emptied by a drop, key frame requested")
LOG_TIME = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d{3}) ")
# The kit's log stamps the time of day in UTC+8.
LOG_ZONE_SECONDS = 8 * 3600


def read_targets(cache_dir):
    """(time, kbps) of every bitrate the kit's bitrate control applied, from its log files."""
    return [(t, int(m.group(1))) for t, m in read_log(cache_dir, TARGET)]


def read_log(cache_dir, pattern):
    """(time, match) of every line of the kit's log files that `pattern` finds."""
    out = []
    now = time.time()
    for dirpath, _, files in os.walk(cache_dir):
        for name in files:
            if not name.endswith(".log"):
                continue
            with open(os.path.join(dirpath, name), errors="replace") as f:
                for line in f:
                    m = pattern.search(line)
                    t = LOG_TIME.search(line)
                    if not (m and t):
                        continue
                    h, mi, sec, ms = (int(g) for g in t.groups())
                    of_day = h * 3600 + mi * 60 + sec + ms / 1000 - LOG_ZONE_SECONDS
                    day = (now // 86400) * 86400
                    stamp = min((day + k * 86400 + of_day for k in (-1, 0, 1)),
                                key=lambda x: abs(x - now + 60))
                    out.append((stamp, m))
    return sorted(out, key=lambda x: x[0])


def one_run(args, kind, run_index, workdir):
    tag = f"{os.getpid() % 10000}{run_index}"
    link = Link(tag)
    procs = []
    writer = None
    player = None
    try:
        link.create()
        procs.append(start_nginx(link, workdir))
        fifo = os.path.join(workdir, f"camera{run_index}.y4m")
        os.mkfifo(fifo)
        writer = FrameWriter(fifo, args.fps)
        if not args.camera_file:
            writer.start()
        url = f"rtmp://{link.server_ip}:1935/live/s{run_index}"
        cache_dir = os.path.join(workdir, f"cache{run_index}")
        os.makedirs(cache_dir)
        env = dict(os.environ, MORVO_CACHE_DIR=cache_dir, MORVO_APP_DIR=cache_dir,
                   MORVO_RT_PRIORITY="0")
        make = morvo_command if kind == "morvo" else ffmpeg_command
        cmd = make(args, link, fifo, url, cache_dir)
        pusher = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  env=env, text=True, bufsize=1)
        procs.append(pusher)
        stats = {}
        sent = []
        started = threading.Event()
        out_lines = []

        def read_pusher():
            for line in pusher.stdout:
                out_lines.append(line)
                if "push started" in line:
                    started.set()
                m = STATS.search(line)
                if m:
                    stats[time.time()] = tuple(int(g) for g in m.groups()[1:])
                m = SENT.search(line)
                if m:
                    sent.append((time.time(), int(m.group(1))))

        reader_thread = threading.Thread(target=read_pusher, daemon=True)
        reader_thread.start()
        if kind == "morvo":
            if not started.wait(20):
                raise RuntimeError("the push did not start:\n" + "".join(out_lines))
        else:
            # ffmpeg says nothing when it has connected; the player's connect waits for it.
            time.sleep(1.0)
        t0 = time.time()
        player = Player(link.server_ns, f"rtmp://127.0.0.1:1935/live/s{run_index}",
                        os.path.join(workdir, f"player{run_index}.log"))
        player.start()
        link_bytes = []
        capped = lifted = False
        while time.time() < t0 + args.seconds:
            link_bytes.append((time.time(), link.rx_bytes()))
            elapsed = time.time() - t0
            if not capped and elapsed >= args.cap_after:
                link.cap(args.cap)
                cap_time = time.time()
                capped = True
            if not lifted and elapsed >= args.lift_after:
                link.lift()
                lift_time = time.time()
                lifted = True
            if pusher.poll() is not None:
                raise RuntimeError("the pusher ended early:\n" + "".join(out_lines[-20:]))
            time.sleep(0.25)
        player.stop()
        stop_process(pusher, signal.SIGINT, 15)
        reader_thread.join(5)
        writer.stop = True
        return analyse(args, kind, t0, cap_time, lift_time, writer.read_times, player,
                       link_bytes, stats, read_targets(cache_dir) if kind == "morvo" else [],
                       [t for t, _ in read_log(cache_dir, KEY_REQUEST)] if kind == "morvo" else [],
                       sent)
    finally:
        if player is not None and player.proc.poll() is None:
            player.proc.kill()
        for proc in reversed(procs):
            stop_process(proc)
        if writer is not None:
            writer.stop = True
            # Unblock a writer still waiting for its reader.
            try:
                fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                os.close(fd)
            except (OSError, UnboundLocalError):
                pass
        link.destroy()


def analyse(args, kind, t0, cap_time, lift_time, read_times, player, link_bytes, stats,
            targets, key_requests, sent):
    period = 1.0 / args.fps
    # The camera takes frame n at t_first + n * period; a read can only be late.
    offset = min((t - n * period for n, t in enumerate(read_times)), default=t0)
    def capture(n):
        return offset + n * period

    # Frame numbers are 16 bits: unwrap them in arrival order.
    arrivals = []
    last = None
    keys_seen = []
    for arrival, number, index in player.frames:
        if number is None:
            continue
        if last is not None:
            base = last - (last & 0xFFFF)
            number = base + number
            if number < last - 0x8000:
                number += 0x10000
        last = number
        arrivals.append((arrival, number, player.keys.get(index, False)))
    received = {n for _, n, _ in arrivals}
    latencies = [(a, a - capture(n)) for a, n, _ in arrivals]

    seconds = int(args.seconds)
    rows = []
    tgt = args.bitrate
    ti = 0
    first_n = min(received) if received else 0
    prev_bytes = None
    for s in range(seconds):
        lo, hi = t0 + s, t0 + s + 1
        while ti < len(targets) and targets[ti][0] < hi:
            tgt = targets[ti][1]
            ti += 1
        lat = [l for a, l in latencies if lo <= a < hi]
        keys = sum(1 for a, _, k in arrivals if k and lo <= a < hi)
        captured = [n for n, t in enumerate(read_times) if lo <= capture(n) < hi and n >= first_n]
        lost = sum(1 for n in captured if n not in received)
        in_window = [(t, b) for t, b in link_bytes if b is not None and lo - 0.2 <= t < hi + 0.3]
        kbps = None
        if len(in_window) >= 2:
            (ta, ba), (tb, bb) = in_window[0], in_window[-1]
            if tb > ta:
                kbps = (bb - ba) * 8 / (tb - ta) / 1000
        st = [v for t, v in stats.items() if lo <= t < hi]
        rows.append(dict(s=s, target=tgt if kind == "morvo" else None, link=kbps, lost=lost,
                         captured=len(captured), keys=keys, decoded=len(lat),
                         lat_med=statistics.median(lat) if lat else None,
                         lat_max=max(lat) if lat else None,
                         kit=st[-1] if st else None))

    cap_s = cap_time - t0
    lift_s = lift_time - t0
    # 1: the encoder's target at or below the cap.
    def target_at(t):
        value = args.bitrate
        for when, kbps in targets:
            if when <= t:
                value = kbps
        return value
    t_target = None
    if kind == "morvo":
        for when, kbps in [(cap_time, target_at(cap_time))] + [x for x in targets
                                                              if x[0] >= cap_time]:
            if kbps <= args.cap:
                t_target = when - cap_time
                break
    # 2: the link's average from cap + 10 s to the lift, as a share of the cap.
    def link_avg(a, b):
        pts = [(t, v) for t, v in link_bytes if v is not None and a <= t <= b]
        if len(pts) < 2:
            return None
        return (pts[-1][1] - pts[0][1]) * 8 / (pts[-1][0] - pts[0][0]) / 1000
    # The bytes crossing the link (IP and TCP headers included) against what the kit says it
    # sent, before the cap.
    link_over_kit = None
    kit_before = [(t, b) for t, b in sent if t0 + 2 <= t <= cap_time]
    if len(kit_before) >= 2:
        ta, tb = kit_before[0][0], kit_before[-1][0]
        near = lambda t: min((x for x in link_bytes if x[1] is not None),
                             key=lambda x: abs(x[0] - t), default=None)
        la, lb = near(ta), near(tb)
        kit_delta = kit_before[-1][1] - kit_before[0][1]
        if la and lb and kit_delta > 0:
            link_over_kit = (lb[1] - la[1]) / kit_delta
    sent = link_avg(cap_time + 10, lift_time)
    frames_capped = sum(1 for a, _, _ in arrivals if cap_time + 10 <= a < lift_time)
    # 3: latency from cap + 10 s on.
    lat_after = [l for a, l in latencies if a >= cap_time + 10]
    last_over_1 = max([a - cap_time for a, l in latencies if cap_time <= a < lift_time
                       and l >= 1.0], default=0.0)
    # 4: back at the configured bitrate after the lift; key frames from the lift on.
    t_back = None
    if kind == "morvo":
        if target_at(lift_time) >= args.bitrate:
            t_back = 0.0
        for when, kbps in targets:
            if when >= lift_time and kbps >= args.bitrate:
                t_back = when - lift_time
                break
    # Key frames that come sooner than the regular interval (the commonest gap) after the
    # previous one.
    key_frames = [(a, n) for a, n, k in arrivals if k]
    gaps = [(a2, n2 - n1) for (_, n1), (a2, n2) in zip(key_frames, key_frames[1:])]
    regular = statistics.mode([g for _, g in gaps]) if gaps else 0
    early = [a for a, g in gaps if g < regular * 0.9]
    # A drop that empties the video queue asks for a key frame (the kit logs it): such a key
    # frame reaches the player within two seconds and is not one a bitrate change caused.
    asked = [a for a in early if any(r <= a <= r + 2 for r in key_requests)]
    early = [a for a in early if a not in asked]
    early_total = len(early)
    early_after_lift = sum(1 for a in early if a >= lift_time)
    key_times = key_frames
    return dict(kind=kind, rows=rows, cap_s=cap_s, lift_s=lift_s, t_target=t_target, sent=sent,
                frames_capped=frames_capped,
                lat_at_10=max([l for a, l in latencies if cap_time + 10 <= a < cap_time + 11],
                              default=None),
                last_over_1=last_over_1, lat_max_after=max(lat_after, default=None),
                lat_med_last10=statistics.median([l for a, l in latencies
                                                  if lift_time - 10 <= a < lift_time])
                if any(lift_time - 10 <= a < lift_time for a, _ in latencies) else None,
                t_back=t_back, keys=len(key_times), key_interval=regular,
                early_keys=early_total, early_keys_after_lift=early_after_lift,
                drop_keys=len(asked), drop_requests=len(key_requests),
                link_over_kit=link_over_kit,
                decoded=len(player.frames), stamped=len(arrivals),
                camera_frames=len(read_times), run_s=link_bytes[-1][0] - t0 if link_bytes else 0,
                lost=sum(r["lost"] for r in rows),
                uncapped_latency=statistics.median([l for a, l in latencies
                                                    if t0 + 2 <= a < cap_time])
                if any(t0 + 2 <= a < cap_time for a, _ in latencies) else None,
                period_fit=((read_times[-1] - read_times[0]) / (len(read_times) - 1))
                if len(read_times) > 1 else None)


def fmt(v, pattern="{:.0f}"):
    return "-" if v is None else pattern.format(v)


def print_trace(result):
    print(f"  {'s':>3} {'target':>6} {'link':>6} {'kit-up':>6} {'kit-enc':>7} {'kfps':>4} "
          f"{'fps':>3} "
          f"{'lost':>4} {'keys':>4} {'lat-med':>7} {'lat-max':>7}")
    for r in result["rows"]:
        kit = r["kit"] or (None, None, None, None)
        print(f"  {r['s']:>3} {fmt(r['target']):>6} {fmt(r['link']):>6} {fmt(kit[0]):>6} "
              f"{fmt(kit[1]):>7} {fmt(kit[2]):>4} {r['decoded']:>3} {r['lost']:>4} {r['keys']:>4} "
              f"{fmt(r['lat_med'], '{:.2f}'):>7} {fmt(r['lat_max'], '{:.2f}'):>7}")


def refusal(args, r):
    """Why the run's input cannot be seen (its figures would mean nothing), or None."""
    reasons = []
    if r["decoded"] == 0:
        reasons.append("the player decoded no picture")
    elif r["stamped"] == 0:
        reasons.append(f"the player read no stamp: none of the {r['decoded']} pictures it "
                       "decoded carried a frame number")
    elif r["stamped"] < r["decoded"] // 2:
        reasons.append(f"the player read a stamp in only {r['stamped']} of the {r['decoded']} "
                       "pictures it decoded")
    expected = args.fps * r["run_s"]
    if args.camera_file:
        reasons.append(f"the camera played {args.camera_file}, not the stamped pipe")
    elif r["camera_frames"] < expected / 2:
        reasons.append(f"the camera took {r['camera_frames']} stamped frames from its pipe in "
                       f"{r['run_s']:.0f} s, not about {expected:.0f}: it does not read its input")
    return "; ".join(reasons) if reasons else None


def print_figures(args, result):
    """Prints the run's figures; False when the run is refused."""
    r = result
    reason = refusal(args, r)
    if reason:
        print(f"  [{r['kind']}] REFUSED, its input cannot be seen: {reason}")
        return False
    if r["period_fit"] and abs(r["period_fit"] * args.fps - 1) > 0.03:
        print(f"  [{r['kind']}] NOT VALID: the camera took a frame every "
              f"{r['period_fit'] * 1000:.1f} ms instead of {1000 / args.fps:.1f} ms: frames "
              "are counted at the camera's rate, so this run's figures mean nothing")
    print(f"  [{r['kind']}] cap at {r['cap_s']:.1f} s, lift at {r['lift_s']:.1f} s; "
          f"uncapped latency median {fmt(r['uncapped_latency'], '{:.3f}')} s; "
          f"camera period {fmt(r['period_fit'], '{:.4f}')} s")
    print(f"    1 target <= cap after      {fmt(r['t_target'], '{:.1f}')} s   (goal <= 3)")
    share = None if r["sent"] is None else 100 * r["sent"] / args.cap
    print(f"    2 link from cap+10 s       {fmt(r['sent'])} kbit/s = {fmt(share)} % of cap "
          f"(goal 70-100), {r['frames_capped']} frames decoded")
    print(f"    3 latency at cap+10 s      {fmt(r['lat_at_10'], '{:.2f}')} s (goal < 1.0), "
          f"last >= 1.0 s at cap+{r['last_over_1']:.1f} s, max after cap+10 s "
          f"{fmt(r['lat_max_after'], '{:.2f}')} s (goal < 1.5), median of last capped 10 s "
          f"{fmt(r['lat_med_last10'], '{:.2f}')} s")
    print(f"    4 configured again after   {fmt(r['t_back'], '{:.1f}')} s after the lift "
          f"(goal <= 30); early key frames after the lift {r['early_keys_after_lift']} "
          f"(goal <= 1)")
    print(f"    5 key frames {r['keys']}, regular interval {r['key_interval']} frames, "
          f"early ones {r['early_keys']} (goal 0) besides {r['drop_keys']} asked for by "
          f"{r['drop_requests']} drops that emptied the queue; frames lost {r['lost']}")
    if r["link_over_kit"] is not None:
        print(f"    bytes crossing the link over the kit's own sent bytes, before the cap: "
              f"{r['link_over_kit']:.3f}")
    return True


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--pusher", choices=["morvo", "ffmpeg", "both"], default="both")
    p.add_argument("--seconds", type=float, default=75)
    p.add_argument("--cap-after", type=float, default=10)
    p.add_argument("--lift-after", type=float, default=40)
    p.add_argument("--size", default="544x960")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--bitrate", type=int, default=900)
    p.add_argument("--cap", type=int, default=0, help="kbit/s; default a third of video+audio")
    p.add_argument("--trace", choices=["first", "all", "none"], default="first")
    p.add_argument("--keep", action="store_true", help="keep the logs (nginx, kit, player)")
    p.add_argument("--camera-file", default="",
                   help="the camera plays this file instead of the stamped pipe (the run is "
                   "refused: it shows the check of the input)")
    p.add_argument("--binary",
                   default=os.path.join(ROOT, "build/release/tools/morvo_push/morvo_push"),
                   help="the morvo_push to run")
    args = p.parse_args()
    if args.cap == 0:
        args.cap = (args.bitrate + 64) // 3
    missing = []
    if os.geteuid() != 0:
        missing.append("root (network namespaces, veth, tc)")
    for tool in ("ip", "tc", "nginx", "ffmpeg", "taskset"):
        if shutil.which(tool) is None:
            missing.append(tool)
    if not os.access(NGINX_MODULE, os.R_OK):
        missing.append("the nginx RTMP module")
    if args.pusher != "ffmpeg" and not os.access(args.binary, os.X_OK):
        missing.append("a release build of morvo_push (scripts/test.sh --release)")
    if missing:
        print("narrow link bench: skipped, needs " + ", ".join(missing))
        return 0
    kinds = ["morvo", "ffmpeg"] if args.pusher == "both" else [args.pusher]
    workdir = tempfile.mkdtemp(prefix="morvo_narrow_link_")
    print(f"narrow link bench: {args.size} {args.fps} fps, {args.bitrate} kbit/s video + "
          f"64 kbit/s audio, cap {args.cap} kbit/s from {args.cap_after:.0f} s to "
          f"{args.lift_after:.0f} s")
    failed = False
    try:
        for kind in kinds:
            runs = args.runs if kind == "morvo" else 1
            for i in range(runs):
                try:
                    result = one_run(args, kind, i + (0 if kind == "morvo" else 50), workdir)
                except RuntimeError as e:
                    print(f"  [{kind}] run {i + 1} failed: {e}")
                    failed = True
                    continue
                if args.trace == "all" or (args.trace == "first" and i == 0):
                    print(f"  [{kind}] run {i + 1} per second (link = kbit/s crossing the cap, "
                          "kit-up/kit-enc/kfps = the kit's upload and encoded video kbit/s "
                          "and upload frame rate, fps = "
                          "frames decoded, lost = frames captured that second never decoded, "
                          "latency s):")
                    print_trace(result)
                if not print_figures(args, result):
                    failed = True
                sys.stdout.flush()
    finally:
        if args.keep:
            print(f"narrow link bench: logs kept in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
