#!/usr/bin/env python3
"""What a live push costs: CPU, memory and GL work of morvo_push against ffmpeg's push.

  scripts/push_cost_bench.py [--seconds S] [--runs N] [--binary PATH] [--profile N]

Both pushers send the same fixed YUV4MPEG2 picture (544x960, 25 fps) and the same 440 Hz tone
to one nginx with its RTMP module on loopback, one after the other in the same run: ffmpeg
with libx264 (veryfast, zerolatency, 800 kbit/s) and AAC at 64 kbit/s, morvo_push at the same
size, rate and bitrate. Per pusher it prints the CPU seconds (user + system, from the process's
own accounting), the peak RSS and the peak anonymous RSS (RssAnon in /proc, sampled), and for
morvo_push the GL draws and read-backs per pushed frame, from the render loop's own report in
the kit's log, and its CPU by thread (threads of one name, numbered, taken together). Then
the ratio of the two CPU figures, also without the CPU of GL's rasteriser threads, and, where
perf can sample the process, without the CPU spent in GL's libraries on any thread (Mesa, LLVM
and the code they generate: one more push of morvo_push under perf, with call stacks, gives that
share), also without what GL's calls run in the C library, the kernel and the loader, and the
audio capture chain's cost per 10 ms frame (noise suppression alone and with AGC and echo
cancellation, from the release build's benchmarks). The machine's load is printed
with every figure: the figures of one run compare; figures of runs on a busy and an idle
machine do not.

MORVO_BENCH_CPUS sets the CPUs all of them run on (a taskset list; 2-7 by default).

Needs nginx with its RTMP module, ffmpeg and a release build (build/release); says what is
missing and exits 0 otherwise.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NGINX_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
WIDTH, HEIGHT, FPS = 544, 960, 25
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
RENDER_WORK = re.compile(r"render work: (\d+) output frames, (\d+) draws, (\d+) read-backs")


def load():
    with open("/proc/loadavg") as f:
        return "load " + " ".join(f.read().split()[:3])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_inputs(workdir, seconds):
    """The picture (a moving test card with noise, costly enough to code) and the tone."""
    video = os.path.join(workdir, "picture.y4m")
    audio = os.path.join(workdir, "tone.wav")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"testsrc2=size={WIDTH}x{HEIGHT}:rate={FPS},noise=alls=12:allf=t",
                    "-t", str(seconds), "-pix_fmt", "yuv420p", "-y", video], check=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-ac", "1",
                    "-c:a", "pcm_s16le", "-y", audio], check=True)
    return video, audio


def start_nginx(workdir, port):
    prefix = os.path.join(workdir, "nginx")
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"daemon off;\nmaster_process off;\n"
                f"error_log {prefix}/logs/error.log info;\npid {prefix}/logs/nginx.pid;\n"
                f"load_module {NGINX_MODULE};\nevents {{ worker_connections 64; }}\n"
                "rtmp {\n  server {\n"
                f"    listen 127.0.0.1:{port};\n"
                "    application live {\n      live on;\n    }\n  }\n}\n")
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
                        return tuple(int(g) for g in m.groups())
    return None


def push_morvo(args, video, audio, url, workdir, index):
    log_dir = os.path.join(workdir, f"kit{index}")
    os.makedirs(log_dir)
    env = dict(os.environ, MORVO_CACHE_DIR=log_dir, MORVO_APP_DIR=log_dir, MORVO_RT_PRIORITY="0")
    library_path = os.path.dirname(os.path.abspath(args.binary))
    env["LD_LIBRARY_PATH"] = library_path
    cmd = ["taskset", "-c", CPUS, args.binary, "--url", url, "--seconds", str(args.seconds),
           "--size", f"{WIDTH}x{HEIGHT}", "--fps", str(FPS), "--bitrate", str(VIDEO_KBPS),
           "--video", video, "--audio", audio, "--log-dir", log_dir]
    code, cpu, rss, anon, out, gl_cpu, threads, switches = measure(cmd, env, args.seconds + 40)
    if code != 0 or "push started" not in out:
        raise RuntimeError("morvo_push failed:\n" + out[-2000:])
    return cpu, rss, anon, render_work(log_dir), gl_cpu, threads, switches


def gl_shares(args, video, audio, url, workdir):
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
           "--size", f"{WIDTH}x{HEIGHT}", "--fps", str(FPS), "--bitrate", str(VIDEO_KBPS),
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


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--runs", type=int, default=1, help="pushes by each pusher")
    p.add_argument("--binary",
                   default=os.path.join(ROOT, "build/release/tools/morvo_push/morvo_push"))
    p.add_argument("--no-audio", action="store_true", help="skip the audio chain's figures")
    p.add_argument("--profile", type=int, default=0, metavar="N",
                   help="from the push under perf, also print the shares by thread and library "
                   "and the N costliest functions outside GL's libraries")
    args = p.parse_args()
    missing = [tool for tool in ("nginx", "ffmpeg", "taskset") if shutil.which(tool) is None]
    if not os.access(NGINX_MODULE, os.R_OK):
        missing.append("the nginx RTMP module")
    if not os.access(args.binary, os.X_OK):
        missing.append("a release build of morvo_push (scripts/test.sh --release)")
    if missing:
        print("push cost bench: skipped, needs " + ", ".join(missing))
        return 0
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.binary))))
    workdir = tempfile.mkdtemp(prefix="morvo_push_cost_")
    nginx = None
    try:
        video, audio = make_inputs(workdir, args.seconds)
        port = free_port()
        nginx = start_nginx(workdir, port)
        print(f"push cost bench: {WIDTH}x{HEIGHT} {FPS} fps {VIDEO_KBPS} kbit/s + tone, "
              f"{args.seconds} s, nginx on 127.0.0.1:{port}, CPUs {CPUS}")
        morvo_cpu, morvo_gl_cpu, ffmpeg_cpu = [], [], []
        # Context switches (all threads, voluntary or not) are given per frame of the input.
        pushed = args.seconds * FPS
        for i in range(args.runs):
            cpu, rss, anon, switches = push_ffmpeg(args, video, audio,
                                                   f"rtmp://127.0.0.1:{port}/live/f{i}")
            ffmpeg_cpu.append(cpu)
            print(f"  ffmpeg      CPU {cpu:6.2f} s  peak RSS {rss:6.1f} MB  "
                  f"anonymous {anon:6.1f} MB  context switches {switches / pushed:.1f} per "
                  f"frame  ({load()})")
            sys.stdout.flush()
            cpu, rss, anon, work, gl_cpu, threads, switches = push_morvo(
                args, video, audio, f"rtmp://127.0.0.1:{port}/live/m{i}", workdir, i)
            morvo_cpu.append(cpu)
            morvo_gl_cpu.append(gl_cpu)
            gl = "GL work not reported"
            if work and work[0] > 0:
                frames, draws, reads = work
                gl = (f"{frames} frames out, {draws / frames:.2f} draws and "
                      f"{reads / frames:.2f} read-backs per frame")
            gl += f"; context switches {switches / pushed:.1f} per frame"
            print(f"  morvo_push  CPU {cpu:6.2f} s  peak RSS {rss:6.1f} MB  "
                  f"anonymous {anon:6.1f} MB  {gl}; GL's rasteriser threads CPU {gl_cpu:.2f} s  "
                  f"({load()})")
            print("              by thread (CPU s): " +
                  ", ".join(f"{name} {seconds:.2f}" for name, seconds in threads[:8]))
            sys.stdout.flush()
        ratio = sum(morvo_cpu) / sum(ffmpeg_cpu) if sum(ffmpeg_cpu) > 0 else float("nan")
        outside = ((sum(morvo_cpu) - sum(morvo_gl_cpu)) / sum(ffmpeg_cpu)
                   if sum(ffmpeg_cpu) > 0 else float("nan"))
        print(f"  CPU ratio morvo_push / ffmpeg: {ratio:.2f}; outside GL's rasteriser threads: "
              f"{outside:.2f}")
        shares = gl_shares(args, video, audio, f"rtmp://127.0.0.1:{port}/live/p", workdir)
        if shares is None:
            print("  outside GL's libraries: not measured (perf missing or not allowed)")
        elif sum(ffmpeg_cpu) > 0:
            in_gl, for_gl = shares
            print(f"  outside GL's libraries on any thread ({in_gl * 100:.1f} % of a push under "
                  f"perf): {sum(morvo_cpu) * (1 - in_gl) / sum(ffmpeg_cpu):.2f}; outside GL and "
                  f"what its calls run ({for_gl * 100:.1f} %): "
                  f"{sum(morvo_cpu) * (1 - for_gl) / sum(ffmpeg_cpu):.2f}  ({load()})")
        if not args.no_audio:
            for label, us in audio_chain(build):
                figure = "not built" if us is None else f"{us:6.1f} us per 10 ms frame"
                print(f"  audio {label:32s} {figure}  ({load()})")
    except RuntimeError as e:
        print(f"push cost bench: {e}")
        return 1
    finally:
        if nginx is not None:
            nginx.terminate()
            try:
                nginx.wait(5)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
