#!/usr/bin/env python3
"""What a live push costs: CPU, memory and GL work of morvo_push against ffmpeg's push.

  scripts/push_cost_bench.py [--seconds S] [--runs N] [--sizes WxH,...] [--clips plain,noisy]
                             [--binary PATH] [--before PATH] [--no-watermark] [--latency]
                             [--perf] [--profile N] [--no-audio]

Both pushers send the same YUV4MPEG2 clip (25 fps; "plain": a moving test card, "noisy": the
same card under moving noise, costlier to code) and the same 440 Hz tone to one nginx with its
RTMP module on loopback: ffmpeg with libx264 (veryfast, zerolatency, 800 kbit/s) and AAC at
64 kbit/s, morvo_push at the same size, rate and bitrate, with no preview watched, and once more
with a watermark laid over the picture (--no-watermark leaves that out); --before names a second
morvo_push (another build, say the main branch's) pushed the same way without a watermark. For
each size and clip the pushers take turns, run after run, so that a change of the machine's load
falls on all of them. Per push it prints the CPU seconds (user + system, from the process's own
accounting), the peak RSS and the peak anonymous RSS (RssAnon in /proc, sampled), and for
morvo_push the GL draws and read-backs per pushed frame and the frames that went to the encoder
straight from the camera, from the render loop's own report in the kit's log, and its CPU by
thread (threads of one name, numbered, taken together). Then, per size and clip, the medians
and their ratios to ffmpeg's. A watermarked push whose GL drew nothing did not show the
watermark: the bench refuses it.

--perf adds, for the first size and clip, the share of morvo_push's CPU in GL's libraries on
any thread (Mesa, LLVM and the code they generate), from one more push under perf with call
stacks, also counting what GL's calls run in the C library, the kernel and the loader; --profile
N also prints the N costliest functions outside them. Unless --no-audio, the audio capture
chain's cost per 10 ms frame (noise suppression alone and with AGC and echo cancellation, from
the release build's benchmarks) closes the run.

--latency measures, per size, the time from a frame's offer to a player's decoding it from nginx
(loopback): the camera plays a named pipe that the bench writes at 25 frames a second in real
time, each frame carrying its number in a band of squares, and ffmpeg's push of the same pipe,
written the same way, through the same chain is the reference (ffmpeg reads it without -re:
the pipe already runs at the clip's pace, and -re would let it read frames ahead). It needs a camera that reads a pipe; a run whose player sees no
numbered frame is refused.

The machine's load is printed with every figure: the figures of one run compare; figures of
runs on a busy and an idle machine do not. MORVO_BENCH_CPUS sets the CPUs all of them run on
(a taskset list; 2-7 by default).

Needs nginx with its RTMP module, ffmpeg and a release build (build/release); says what is
missing and exits 0 otherwise.
"""

import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import random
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
FPS = 25
SIZES = "368x640,544x960,720x1280"
VIDEO_KBPS, AUDIO_KBPS = 800, 64
# The CPUs every process of the bench is pinned to (a taskset list), so runs compare.
CPUS = os.environ.get("MORVO_BENCH_CPUS", "2-7")
# Mesa's software rasteriser runs the draws on threads of its own, named after it.
GL_THREADS = "llvmpipe"
# Where GL's work runs when it is counted by library: Mesa's drivers, LLVM and the shader code
# it generates (perf names that code [JIT], or after the map file perf-PID.map), the EGL and GL
# dispatch libraries.
GL_LIBRARIES = re.compile(
    r"^\[JIT\]|^perf-\d+\.map$|swrast_dri|_dri\.so|libgallium|libLLVM|libEGL|libGLES|libglapi")
RENDER_WORK = re.compile(r"render work: (\d+) output frames, (\d+) draws, (\d+) read-backs"
                         r"(?:, (\d+) frames straight from the camera)?")


def load():
    with open("/proc/loadavg") as f:
        return "load " + " ".join(f.read().split()[:3])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_inputs(workdir, seconds, width, height, clip):
    """The picture (a moving test card, under moving noise for the noisy clip) and the tone."""
    video = os.path.join(workdir, f"{clip}_{width}x{height}.y4m")
    audio = os.path.join(workdir, "tone.wav")
    noise = ",noise=alls=12:allf=t" if clip == "noisy" else ""
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"testsrc2=size={width}x{height}:rate={FPS}{noise}",
                    "-t", str(seconds), "-pix_fmt", "yuv420p", "-y", video], check=True)
    if not os.path.exists(audio):
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-ac", "1",
                        "-c:a", "pcm_s16le", "-y", audio], check=True)
    return video, audio


def make_watermark(workdir):
    """A half-transparent PNG image for the watermarked pushes."""
    path = os.path.join(workdir, "watermark.png")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=128x64,format=rgba,colorchannelmixer=aa=0.6",
                    "-frames:v", "1", "-y", path], check=True)
    return path


def start_nginx(workdir, port):
    prefix = os.path.join(workdir, "nginx")
    conf = nlb.write_nginx_conf(prefix, f"127.0.0.1:{port}")
    proc = subprocess.Popen(["taskset", "-c", CPUS, shutil.which("nginx"), "-p", prefix + "/",
                             "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return proc
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("nginx did not listen")


class ProcSampler(threading.Thread):
    """Peak RssAnon of a process and the CPU time of each of its threads, sampled every 50 ms
    from /proc (a thread's last sample stands for it once it has ended)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_anon_kb = 0
        self.thread_cpu = {}  # tid -> (name, CPU seconds)
        self.done = threading.Event()

    def run(self):
        path = f"/proc/{self.pid}/status"
        tick = os.sysconf("SC_CLK_TCK")
        while not self.done.is_set():
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("RssAnon:"):
                            self.peak_anon_kb = max(self.peak_anon_kb, int(line.split()[1]))
                for tid in os.listdir(f"/proc/{self.pid}/task"):
                    with open(f"/proc/{self.pid}/task/{tid}/stat") as f:
                        stat = f.read()
                    # The name is in parentheses and may hold spaces; utime and stime are
                    # the 12th and 13th fields after it.
                    name = stat[stat.index("(") + 1:stat.rindex(")")]
                    fields = stat[stat.rindex(")") + 2:].split()
                    self.thread_cpu[tid] = (name, (int(fields[11]) + int(fields[12])) / tick)
            except (OSError, ValueError, IndexError):
                pass
            self.done.wait(0.05)

    def cpu_of_threads(self, prefix):
        return sum(cpu for name, cpu in self.thread_cpu.values() if name.startswith(prefix))

    def cpu_by_thread_name(self):
        """CPU seconds by thread name, numbered names (llvmpipe-0, ...) taken together."""
        total = {}
        for name, cpu in self.thread_cpu.values():
            key = re.sub(r"[-_]?\d+.*$", "", name) or name
            total[key] = total.get(key, 0) + cpu
        return sorted(total.items(), key=lambda item: -item[1])


def measure(cmd, env, timeout):
    """Runs cmd; returns (exit code, CPU seconds, peak RSS MB, peak RssAnon MB, output, CPU
    seconds of GL's rasterizer threads, CPU seconds by thread name, context switches of all
    its threads)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                            text=True)
    sampler = ProcSampler(proc.pid)
    sampler.start()
    out = []
    reader = threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True)
    reader.start()
    deadline = time.time() + timeout
    status, usage = 0, None
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.time() > deadline:
            proc.send_signal(signal.SIGINT)
            deadline = time.time() + 15
        time.sleep(0.05)
    proc.returncode = os.waitstatus_to_exitcode(status)
    sampler.done.set()
    sampler.join()
    reader.join(5)
    cpu = usage.ru_utime + usage.ru_stime
    return (proc.returncode, cpu, usage.ru_maxrss / 1024, sampler.peak_anon_kb / 1024,
            "".join(out), sampler.cpu_of_threads(GL_THREADS), sampler.cpu_by_thread_name(),
            usage.ru_nvcsw + usage.ru_nivcsw)


def render_work(log_dir):
    for dirpath, _, files in os.walk(log_dir):
        for name in files:
            with open(os.path.join(dirpath, name), errors="replace") as f:
                for line in f:
                    m = RENDER_WORK.search(line)
                    if m:
                        return tuple(None if g is None else int(g) for g in m.groups())
    return None


def push_morvo(args, binary, size, video, audio, url, workdir, tag, watermark=None):
    log_dir = os.path.join(workdir, f"kit_{tag}")
    os.makedirs(log_dir)
    env = dict(os.environ, MORVO_CACHE_DIR=log_dir, MORVO_APP_DIR=log_dir, MORVO_RT_PRIORITY="0")
    env["LD_LIBRARY_PATH"] = os.path.dirname(os.path.abspath(binary))
    cmd = ["taskset", "-c", CPUS, binary, "--url", url, "--seconds", str(args.seconds),
           "--size", size, "--fps", str(FPS), "--bitrate", str(VIDEO_KBPS),
           "--video", video, "--audio", audio, "--log-dir", log_dir]
    if watermark:
        cmd += ["--watermark", watermark]
    code, cpu, rss, anon, out, gl_cpu, threads, switches = measure(cmd, env, args.seconds + 40)
    if code != 0 or "push started" not in out:
        raise RuntimeError("morvo_push failed:\n" + out[-2000:])
    work = render_work(log_dir)
    if watermark and (not work or work[1] == 0):
        raise RuntimeError("a watermarked push drew nothing: the watermark was not shown")
    return cpu, rss, anon, work, gl_cpu, threads, switches


def gl_shares(args, size, video, audio, url, workdir):
    """The shares of morvo_push's CPU samples that GL takes, from one push under perf with call
    stacks: (in GL's libraries, in them or in what they call), or None where perf is missing or
    may not sample (the kernel's perf_event settings). The second share also counts the C
    library's copies and clears, the kernel's page faults and the dynamic loader's work done for
    a GL call (a read-back's copy, a texture's first touch, the driver's loading): a sample counts
    as GL's when any frame of its stack is in GL's libraries; where the unwinder loses a stack
    before such a frame, the sample counts outside GL."""
    perf = shutil.which("perf")
    if perf is None:
        return None
    data = os.path.join(workdir, "perf.data")
    log_dir = os.path.join(workdir, "kit_perf")
    os.makedirs(log_dir)
    env = dict(os.environ, MORVO_CACHE_DIR=log_dir, MORVO_APP_DIR=log_dir, MORVO_RT_PRIORITY="0",
               LD_LIBRARY_PATH=os.path.dirname(os.path.abspath(args.binary)))
    cmd = ["taskset", "-c", CPUS, perf, "record", "-q", "-F", "999", "--call-graph=dwarf,8192",
           "-o", data, "--",
           args.binary, "--url", url, "--seconds", str(args.seconds),
           "--size", size, "--fps", str(FPS), "--bitrate", str(VIDEO_KBPS),
           "--video", video, "--audio", audio, "--log-dir", log_dir]
    code = measure(cmd, env, args.seconds + 40)[0]
    if code != 0 or not os.path.exists(data):
        return None
    fields = "comm,ip,sym,dso" if args.profile else "comm,ip,dso"
    script = subprocess.Popen([perf, "script", "-i", data, "-F", fields],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              errors="replace")
    total = leaf_gl = any_gl = 0
    frames = []  # (library, symbol) of one sample's stack, leaf first
    comm = ""
    # With --profile: samples by thread name, by leaf library, and by leaf symbol outside GL's
    # libraries (with how many of those ran under a GL call).
    by_thread, by_library, by_symbol = {}, {}, {}

    def count():
        nonlocal total, leaf_gl, any_gl
        if not frames:
            return
        total += 1
        leaf_in_gl = bool(GL_LIBRARIES.search(frames[0][0]))
        under_gl = any(GL_LIBRARIES.search(f[0]) for f in frames)
        leaf_gl += leaf_in_gl
        any_gl += under_gl
        if args.profile:
            thread = re.sub(r"[-_]?\d+.*$", "", comm) or comm
            by_thread[thread] = by_thread.get(thread, 0) + 1
            by_library[frames[0][0]] = by_library.get(frames[0][0], 0) + 1
            if not leaf_in_gl:
                key = (frames[0][1], frames[0][0])
                n, n_gl = by_symbol.get(key, (0, 0))
                by_symbol[key] = (n + 1, n_gl + under_gl)
        frames.clear()

    for line in script.stdout:
        if line.startswith(("\t", " ")):
            m = re.match(r"\s*[0-9a-f]+\s+(.*?)\s*\(([^()]*)\)\s*$", line)
            if m and m.group(2) != "inlined":
                frames.append((os.path.basename(m.group(2)), m.group(1) or "[unknown]"))
        elif line.strip():
            count()
            comm = line.strip()
    count()
    script.wait()
    os.remove(data)
    if total > 0 and args.profile:
        def share(n):
            return f"{n * 100 / total:5.1f} %"
        print(f"  profile of the push under perf ({total} samples): by thread: " +
              ", ".join(f"{k} {share(n)}" for k, n in
                        sorted(by_thread.items(), key=lambda i: -i[1])[:8]))
        print("    by library: " + ", ".join(
            f"{k} {share(n)}" for k, n in sorted(by_library.items(), key=lambda i: -i[1])[:10]))
        print(f"    top {args.profile} functions outside GL's libraries (share of all samples; "
              "of it under a GL call):")
        for (sym, lib), (n, n_gl) in sorted(by_symbol.items(),
                                           key=lambda i: -i[1][0])[:args.profile]:
            print(f"    {share(n)} ({share(n_gl)})  {sym[:70]}  [{lib}]")
    return (leaf_gl / total, any_gl / total) if total > 0 else None


def push_ffmpeg(args, video, audio, url):
    cmd = ["taskset", "-c", CPUS, "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
           "-re", "-i", video, "-re", "-i", audio, "-map", "0:v", "-map", "1:a",
           "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
           "-b:v", f"{VIDEO_KBPS}k", "-maxrate", f"{VIDEO_KBPS}k", "-bufsize", f"{VIDEO_KBPS}k",
           "-g", str(FPS * 2), "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", f"{AUDIO_KBPS}k",
           "-t", str(args.seconds), "-f", "flv", url]
    code, cpu, rss, anon, out, _, _, switches = measure(cmd, dict(os.environ),
                                                         args.seconds + 40)
    if code != 0:
        raise RuntimeError("ffmpeg failed:\n" + out[-2000:])
    return cpu, rss, anon, switches


def audio_chain(build):
    """(name, microseconds of CPU per 10 ms frame) from the audio benchmarks."""
    rows = []
    benches = [("ns_bench", "BM_NoiseSuppression/48000", "NS core, 48 kHz mono"),
               ("pelmor_apm_bench", "BM_CaptureChainMono/0", "chain: NS, 48 kHz mono"),
               ("pelmor_apm_bench", "BM_CaptureChainMono/1", "chain: NS + AGC, 48 kHz mono"),
               ("pelmor_apm_bench", "BM_CaptureChainMono/2", "chain: NS + AGC + AEC, mono"),
               ("pelmor_apm_bench", "BM_CaptureChain/0", "chain: NS + AGC, 48 kHz stereo"),
               ("pelmor_apm_bench", "BM_CaptureChain/1", "chain: NS + AGC + AEC, stereo")]
    for exe, name, label in benches:
        path = os.path.join(build, "bench", exe)
        if not os.access(path, os.X_OK):
            rows.append((label, None))
            continue
        out = subprocess.run(["taskset", "-c", CPUS, path, f"--benchmark_filter=^{name}$",
                              "--benchmark_min_time=1", "--benchmark_format=json"],
                             check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True).stdout
        result = json.loads(out)["benchmarks"][0]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[result["time_unit"]]
        rows.append((label, result["cpu_time"] * scale))
    return rows


# The latency clip: frames at the push's size, scrolling noise under a band of squares that holds
# the frame number (16 bits) and a check byte.
BITS_PER_ROW = 8
BAND_ROWS = 3
BAND_TOP = 10
F_SETPIPE_SZ = 1031


def check_byte(n):
    return ((n & 0xFF) ^ (n >> 8) ^ 0x5A) & 0xFF


class NumberedClip:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.square = max(16, width // 12)
        self.texture = random.Random(1).randbytes(width * height * 2)
        self.chroma = bytes([128]) * (width * height // 2)

    def origin(self, i):
        row, col = divmod(i, BITS_PER_ROW)
        return ((self.width - BITS_PER_ROW * self.square) // 2 + col * self.square,
                BAND_TOP + row * self.square)

    def frame(self, n):
        w, sq = self.width, self.square
        start = (n % self.height) * w
        y_plane = bytearray(self.texture[start:start + w * self.height])
        band_bottom = BAND_TOP + BAND_ROWS * sq + 10
        y_plane[0:band_bottom * w] = bytes([128]) * (band_bottom * w)
        word = (n & 0xFFFF) | (check_byte(n & 0xFFFF) << 16)
        for i in range(BITS_PER_ROW * BAND_ROWS):
            x, y = self.origin(i)
            value = bytes([235 if (word >> i) & 1 else 16]) * sq
            for yy in range(y, y + sq):
                y_plane[yy * w + x:yy * w + x + sq] = value
        return b"FRAME\n" + bytes(y_plane) + self.chroma

    def number(self, gray):
        """The frame number of a decoded gray picture, or None when the check fails."""
        word, sq, margin = 0, self.square, self.square // 4
        for i in range(BITS_PER_ROW * BAND_ROWS):
            x, y = self.origin(i)
            total = 0
            for yy in range(y + margin, y + sq - margin):
                row = yy * self.width
                total += sum(gray[row + x + margin:row + x + sq - margin])
            if total / ((sq - 2 * margin) ** 2) > 128:
                word |= 1 << i
        n = word & 0xFFFF
        return n if (word >> 16) == check_byte(n) else None


class FrameWriter(threading.Thread):
    """Writes the clip into the camera's pipe at the clip's rate in real time, as a camera takes
    pictures; notes when each frame was offered (its turn came, or the last write ended if that
    was later) and when the reader had taken it. A reader that reads ahead cannot: the frames
    come no sooner than their turn."""

    def __init__(self, path, clip):
        super().__init__(daemon=True)
        self.path, self.clip = path, clip
        self.offer_times = []  # index = frame number
        self.read_times = []
        self.stop = False

    def run(self):
        try:
            fd = os.open(self.path, os.O_WRONLY)
        except OSError:
            return
        try:
            try:
                fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
            except OSError:
                pass
            os.write(fd, f"YUV4MPEG2 W{self.clip.width} H{self.clip.height} F{FPS}:1 Ip A1:1 "
                     "C420jpeg\n".encode())
            n = 0
            start = time.time()
            while not self.stop:
                data = memoryview(self.clip.frame(n))
                wait = start + n / FPS - time.time()
                if wait > 0:
                    time.sleep(wait)
                self.offer_times.append(time.time())
                while data:
                    data = data[os.write(fd, data):]
                # The pipe holds far less than a frame: the write ends as the reader takes it.
                self.read_times.append(time.time())
                n += 1
        except OSError:
            pass
        finally:
            os.close(fd)


class Player(threading.Thread):
    """Plays the stream from nginx with ffmpeg; notes each decoded frame's number and arrival."""

    def __init__(self, url, clip):
        super().__init__(daemon=True)
        self.clip = clip
        self.frames = []  # (arrival time, number or None)
        self.proc = subprocess.Popen(
            ["taskset", "-c", CPUS, "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
             "-fflags", "nobuffer", "-flags", "low_delay", "-i", url, "-an", "-vf",
             "format=gray", "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)

    def run(self):
        size = self.clip.width * self.clip.height
        buf = bytearray()
        while True:
            chunk = self.proc.stdout.read(size - len(buf))
            if not chunk:
                return
            buf += chunk
            if len(buf) == size:
                self.frames.append((time.time(), self.clip.number(bytes(buf))))
                buf = bytearray()

    def stop(self):
        stop_process(self.proc, signal.SIGINT)
        self.join(5)



def latency_run(args, kind, binary, size, clip, port, workdir, tag):
    """Median capture-to-player latency (ms) of one push of the numbered clip, and the frames
    the player numbered."""
    width, height = clip.width, clip.height
    fifo = os.path.join(workdir, f"camera_{tag}.y4m")
    os.mkfifo(fifo)
    writer = FrameWriter(fifo, clip)
    writer.start()
    url = f"rtmp://127.0.0.1:{port}/live/{tag}"
    log_dir = os.path.join(workdir, f"lat_{tag}")
    os.makedirs(log_dir)
    if kind == "ffmpeg":
        cmd = ["taskset", "-c", CPUS, "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
               "-f", "yuv4mpegpipe", "-i", fifo, "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000", "-map", "0:v", "-map", "1:a",
               "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
               "-b:v", f"{VIDEO_KBPS}k", "-maxrate", f"{VIDEO_KBPS}k", "-bufsize",
               f"{VIDEO_KBPS}k", "-g", str(FPS * 2), "-pix_fmt", "yuv420p", "-c:a", "aac",
               "-b:a", f"{AUDIO_KBPS}k", "-t", str(args.seconds + 5), "-f", "flv", url]
        env = dict(os.environ)
    else:
        cmd = ["taskset", "-c", CPUS, binary, "--url", url, "--seconds", str(args.seconds + 5),
               "--size", size, "--fps", str(FPS), "--bitrate", str(VIDEO_KBPS),
               "--log-dir", log_dir]
        env = dict(os.environ, MORVO_CACHE_DIR=log_dir, MORVO_APP_DIR=log_dir,
                   MORVO_RT_PRIORITY="0", MORVO_CAMERA_FILE=fifo,
                   LD_LIBRARY_PATH=os.path.dirname(os.path.abspath(binary)))
    pusher = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                              text=True)
    out = []
    started = threading.Event()

    def read_pusher():
        for line in pusher.stdout:
            out.append(line)
            if "push started" in line:
                started.set()

    reader = threading.Thread(target=read_pusher, daemon=True)
    reader.start()
    player = None
    try:
        if kind == "ffmpeg":
            time.sleep(1.0)  # ffmpeg says nothing when it has connected
        elif not started.wait(20):
            raise RuntimeError("the push did not start:\n" + "".join(out[-20:]))
        player = Player(f"rtmp://127.0.0.1:{port}/live/{tag}", clip)
        player.start()
        time.sleep(args.seconds)
    finally:
        if player is not None:
            player.stop()
        stop_process(pusher, signal.SIGINT, 15)
        reader.join(5)
        writer.stop = True
        try:  # a writer still waiting for its reader
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        except OSError:
            pass
        writer.join(5)
    # From the frame's offer: both pushers get the frames at the same pace, so this counts a
    # frame's wait in the pipe too, which a reader slower than the clip would add.
    reads = writer.offer_times[:len(writer.read_times)]
    numbered = [(t, n) for t, n in player.frames if n is not None and n < len(reads)]
    if not numbered:
        raise RuntimeError(f"{kind}: the player saw no numbered frame (a camera that cannot "
                           "read a pipe sees no stamps): run refused")
    # The first two seconds hold the player's start-up.
    first = numbered[0][0] + 2
    latencies = [(t - reads[n]) * 1000 for t, n in numbered if t >= first]
    return statistics.median(latencies) if latencies else float("nan"), len(numbered)


def median(values):
    """The median of the values that are numbers (a run without a figure gives NaN)."""
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--runs", type=int, default=3, help="pushes by each pusher, taking turns")
    p.add_argument("--sizes", default=SIZES, help="push sizes, WxH,...")
    p.add_argument("--clips", default="plain,noisy", help="plain, noisy or both")
    p.add_argument("--binary",
                   default=os.path.join(ROOT, "build/release/tools/morvo_push/morvo_push"))
    p.add_argument("--before", help="another morvo_push pushed in the same turns")
    p.add_argument("--no-watermark", action="store_true", help="no watermarked pushes")
    p.add_argument("--latency", action="store_true",
                   help="also the capture-to-player latency through nginx, per size")
    p.add_argument("--no-cost", action="store_true", help="skip the cost pushes")
    p.add_argument("--perf", action="store_true", help="GL's share of the CPU, under perf")
    p.add_argument("--no-audio", action="store_true", help="skip the audio chain's figures")
    p.add_argument("--profile", type=int, default=0, metavar="N",
                   help="from the push under perf, also print the shares by thread and library "
                   "and the N costliest functions outside GL's libraries")
    args = p.parse_args()
    missing = [tool for tool in ("nginx", "ffmpeg", "taskset") if shutil.which(tool) is None]
    if not os.access(NGINX_MODULE, os.R_OK):
        missing.append("the nginx RTMP module")
    for binary in [args.binary] + ([args.before] if args.before else []):
        if not os.access(binary, os.X_OK):
            missing.append(f"a release build of morvo_push at {binary} (scripts/test.sh --release)")
    if missing:
        print("push cost bench: skipped, needs " + ", ".join(missing))
        return 0
    sizes = [tuple(int(v) for v in size.split("x")) for size in args.sizes.split(",")]
    clips = args.clips.split(",")
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.binary))))
    workdir = tempfile.mkdtemp(prefix="morvo_push_cost_")
    nginx = None
    try:
        port = free_port()
        nginx = start_nginx(workdir, port)
        watermark = None if args.no_watermark else make_watermark(workdir)
        pushers = [("ffmpeg", None, None), ("morvo_push", args.binary, None)]
        if watermark:
            pushers.append(("+watermark", args.binary, watermark))
        if args.before:
            pushers.append(("before", args.before, None))
        print(f"push cost bench: {FPS} fps {VIDEO_KBPS} kbit/s + tone, {args.seconds} s, "
              f"{args.runs} runs in turns, nginx on 127.0.0.1:{port}, CPUs {CPUS}")
        summary = []
        pushed = args.seconds * FPS
        for width, height in ([] if args.no_cost else sizes):
            size = f"{width}x{height}"
            for clip in clips:
                video, audio = make_inputs(workdir, args.seconds, width, height, clip)
                print(f"{size} {clip}:")
                results = {name: [] for name, _, _ in pushers}
                for run in range(args.runs):
                    for name, binary, mark in pushers:
                        tag = f"{width}_{clip}_{run}_{name.strip('+')}"
                        url = f"rtmp://127.0.0.1:{port}/live/{tag}"
                        if binary is None:
                            cpu, rss, anon, switches = push_ffmpeg(args, video, audio, url)
                            results[name].append((cpu, anon, None))
                            print(f"  {name:11s} CPU {cpu:6.2f} s  peak RSS {rss:6.1f} MB  "
                                  f"anonymous {anon:6.1f} MB  ({load()})")
                            continue
                        cpu, rss, anon, work, gl_cpu, threads, switches = push_morvo(
                            args, binary, size, video, audio, url, workdir, tag, mark)
                        results[name].append((cpu, anon, work))
                        gl = "GL work not reported"
                        if work and work[0] > 0:
                            frames, draws, reads = work[:3]
                            straight = work[3] if len(work) > 3 and work[3] is not None else 0
                            gl = (f"{frames} frames out ({straight} straight from the camera), "
                                  f"{draws / frames:.2f} draws and {reads / frames:.2f} "
                                  "read-backs per frame")
                        print(f"  {name:11s} CPU {cpu:6.2f} s  peak RSS {rss:6.1f} MB  "
                              f"anonymous {anon:6.1f} MB  {gl}; GL's rasteriser threads CPU "
                              f"{gl_cpu:.2f} s; context switches {switches / pushed:.1f} per "
                              f"frame  ({load()})")
                        print("              by thread (CPU s): " +
                              ", ".join(f"{n} {sec:.2f}" for n, sec in threads[:8]))
                        sys.stdout.flush()
                reference = median([r[0] for r in results["ffmpeg"]])
                for name, _, _ in pushers:
                    cpu = median([r[0] for r in results[name]])
                    anon = max(r[1] for r in results[name])
                    works = [r[2] for r in results[name] if r[2] and r[2][0] > 0]
                    draws = max((w[1] / w[0] for w in works), default=float("nan"))
                    reads = max((w[2] / w[0] for w in works), default=float("nan"))
                    summary.append((size, clip, name, cpu, cpu / reference, anon, draws, reads))
        if summary:
            print("summary (medians of the runs; anonymous RSS, draws and read-backs per frame: "
                  "the largest of the runs):")
            print(f"  {'size':9s} {'clip':6s} {'pusher':11s} {'CPU s':>7s} {'x ffmpeg':>8s} "
                  f"{'anon MB':>8s} {'draws':>6s} {'reads':>6s}")
            for size, clip, name, cpu, ratio, anon, draws, reads in summary:
                gl = "" if name == "ffmpeg" else f"{draws:6.2f} {reads:6.2f}"
                print(f"  {size:9s} {clip:6s} {name:11s} {cpu:7.2f} {ratio:8.2f} {anon:8.1f} {gl}")
            print(f"  ({load()})")
        if args.latency:
            print("latency, capture to player through nginx (median ms after the first 2 s):")
            kinds = [("ffmpeg", None), ("morvo_push", args.binary)]
            if args.before:
                kinds.append(("before", args.before))
            for width, height in sizes:
                clip = NumberedClip(width, height)
                found = {name: [] for name, _ in kinds}
                for run in range(args.runs):
                    for name, binary in kinds:
                        tag = f"lat{width}_{run}_{name}"
                        ms, frames = latency_run(args, name if binary is None else "morvo",
                                                 binary, f"{width}x{height}", clip, port,
                                                 workdir, tag)
                        found[name].append(ms)
                        print(f"  {width}x{height} {name:11s} {ms:7.1f} ms ({frames} frames "
                              f"numbered)  ({load()})")
                        sys.stdout.flush()
                reference = median(found["ffmpeg"])
                print(f"  {width}x{height} medians: " + ", ".join(
                    f"{name} {median(v):.1f} ms ({median(v) - reference:+.1f})"
                    for name, v in found.items()))
        if args.perf or args.profile:
            width, height = sizes[0]
            video, audio = make_inputs(workdir, args.seconds, width, height, clips[0])
            shares = gl_shares(args, f"{width}x{height}", video, audio,
                               f"rtmp://127.0.0.1:{port}/live/p", workdir)
            if shares is None:
                print("  GL's libraries: not measured (perf missing or not allowed)")
            else:
                in_gl, for_gl = shares
                print(f"  {width}x{height} {clips[0]}: {in_gl * 100:.1f} % of a push under perf "
                      f"in GL's libraries, {for_gl * 100:.1f} % with what its calls run  "
                      f"({load()})")
        if not args.no_audio:
            for label, us in audio_chain(build):
                figure = "not built" if us is None else f"{us:6.1f} us per 10 ms frame"
                print(f"  audio {label:32s} {figure}  ({load()})")
    except RuntimeError as e:
        print(f"push cost bench: {e}")
        return 1
    finally:
        if nginx is not None:
            stop_process(nginx, signal.SIGTERM, 5)
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
