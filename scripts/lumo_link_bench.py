#!/usr/bin/env python3
"""Real-time (lumo) push under a narrow link: what crosses the link, what is repaired, what decodes.

  scripts/lumo_link_bench.py [--runs N] [--case start|cap|both] [--seconds S] [--cap KBPS]
                             [--lift S] [--loss PCT] [--jitter MS]
  scripts/lumo_link_bench.py --matrix [LINK ...] [--runs N]

A LINK is a comma-separated list of cap=KBPS (0: no cap), lift=S, loss=PCT, jitter=MS and at=S
(when the link turns, default --cap-after), for example cap=321,lift=30 or loss=5. --matrix runs
each link (by default MATRIX below) --runs times as case "cap" and prints one row per link.

Needs root (a private network namespace and a packet socket on its loopback), ffmpeg and a
release build of tools/morvo_push and tools/lumo_peer (build/release). Without root it prints
why it skips and exits 0.

Set-up, all inside a private network namespace: tools/lumo_peer runs its link shim in front
of the test peer and writes every video access unit the peer pulled (with the peer's pull
time); morvo_push pushes to the shim. The shim's pusher-to-peer direction is capped (`--cap`,
default a third of video + audio; 0: none) with a short queue, with `--loss` random loss and
`--jitter` of delay if asked: from the start (case "start") or from `--cap-after` seconds on
(case "cap"), the cap lifted again at `--lift` seconds (counted as `--cap-after` is, from the
pusher's first datagram). The camera plays the numbered frames of
scripts/narrow_link_bench.py from a named pipe and the time the pusher read each frame is
noted; the peer's access units are decoded with ffmpeg and their numbers read back. Each
access unit is also known by the RTP timestamp of its last packet (the peer's picture id), which
the read numbers tie to the camera's clock: a frame the encoder starved of bits still counts as
decoded when its number cannot be read. That gives each frame's capture-to-peer-decode
latency. A packet socket on the namespace's loopback sees every datagram on both hops of the
shim, so media, padding and repair (resent packets) are counted as sent by the pusher and as
crossing the cap, and NACKs are matched with the resends that answer them.

A run whose decoded frames carry no readable number is refused with that reason (the camera
did not play the pipe), and so is one whose frames match no video packet seen, or where the
RTP timestamps disagree with more than a tenth of the numbers read.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import narrow_link_bench as nlb  # noqa: E402  (frames with their number, the frame writer)

ROOT = nlb.ROOT
IN_NAMESPACE = "MORVO_LUMO_BENCH_NAMESPACE"
# The bitrate the network controller hands the engine (bps), besides the encoder's target.
QOS_TARGET = re.compile(r"Update bitrate to native live pusher\. birate=(\d+)")
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
UDP_IP_OVERHEAD = 28
# The links --matrix runs by default.
MATRIX = ["cap=200", "cap=321", "cap=321,lift=30", "cap=150,loss=2", "cap=600,at=9",
          "cap=500,loss=2", "loss=5", "jitter=20,loss=1"]
LINK_KEYS = {"cap": int, "lift": float, "loss": float, "jitter": int, "at": float}


class Sniffer(threading.Thread):
    """Every UDP datagram on loopback: (monotonic time, source port, destination port, bytes)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.packets = []
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                frame, addr = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            now = time.monotonic()
            # Loopback shows each datagram leaving and arriving: keep one of the two.
            if addr[2] != PACKET_OUTGOING or len(frame) < 14 + 28:
                continue
            ip = frame[14:]
            if ip[0] >> 4 != 4 or ip[9] != 17:
                continue
            ihl = (ip[0] & 0x0F) * 4
            sport, dport, length = struct.unpack("!HHH", ip[ihl:ihl + 6])
            self.packets.append((now, sport, dport, bytes(ip[ihl + 8:ihl + length])))


def rtp_fields(data):
    """(ssrc, sequence, payload length) of an RTP packet, or None for anything else."""
    if len(data) < 12 or data[0] >> 6 != 2 or 192 <= data[1] <= 223:
        return None
    header = 12 + 4 * (data[0] & 0x0F)
    if data[0] & 0x10:
        if header + 4 > len(data):
            return None
        header += 4 + 4 * struct.unpack("!H", data[header + 2:header + 4])[0]
    padding = data[-1] if data[0] & 0x20 else 0
    if header + padding > len(data):
        return None
    ssrc = struct.unpack("!I", data[8:12])[0]
    sequence = struct.unpack("!H", data[2:4])[0]
    return ssrc, sequence, len(data) - header - padding


def nacks_of(data):
    """(media ssrc, sequence) of every NACK in a compound RTCP packet."""
    out = []
    pos = 0
    while pos + 4 <= len(data):
        if data[pos] >> 6 != 2:
            break
        fmt = data[pos] & 0x1F
        pt = data[pos + 1]
        words = struct.unpack("!H", data[pos + 2:pos + 4])[0]
        end = pos + 4 * (words + 1)
        if end > len(data):
            break
        if pt == 205 and fmt == 1 and end - pos >= 12:
            media_ssrc = struct.unpack("!I", data[pos + 8:pos + 12])[0]
            for fci in range(pos + 12, end - 3, 4):
                pid, blp = struct.unpack("!HH", data[fci:fci + 4])
                out.append((media_ssrc, pid))
                for bit in range(16):
                    if blp >> bit & 1:
                        out.append((media_ssrc, (pid + bit + 1) & 0xFFFF))
        pos = end
    return out


def read_access_units(path):
    """(pulled s, decoded, key, Annex B bytes, picture id) of every access unit the peer pulled
    (for H.264 the picture id is the RTP sequence number of the frame's last packet)."""
    units = []
    with open(path, "rb") as f:
        while True:
            line = f.readline()
            if not line:
                break
            fields = line.split()
            if len(fields) != 6 or fields[0] != b"au":
                raise RuntimeError(f"REFUSED: {path} has an access unit line without a picture "
                                   f"id ({line[:60]!r}): rebuild tools/lumo_peer")
            _, pulled, decoded, key, size, picture_id = fields
            data = f.read(int(size))
            units.append((int(pulled) / 1000, decoded == b"1", key == b"1", data,
                          int(picture_id)))
    return units


def frame_numbers(units, workdir):
    """The number each decoded access unit shows, in order (None where unreadable)."""
    stream = os.path.join(workdir, "peer.h264")
    with open(stream, "wb") as f:
        for _, _, _, data, _ in units:
            f.write(data)
    out = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "h264", "-i", stream,
         "-vf", f"scale={nlb.SRC_W}:{nlb.SRC_H}:flags=bilinear,format=gray",
         "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    size = nlb.SRC_W * nlb.SRC_H
    return [nlb.read_number(out.stdout[i:i + size])
            for i in range(0, len(out.stdout) - size + 1, size)]


def peer_command(args, case, frames):
    """The peer's command line for one run; the link turns and lifts at the times the run reports,
    fractions of a second included."""
    cmd = [args.peer_binary, "--seconds", str(int(args.seconds) + 30), "--frames", frames,
           "--queue", str(args.queue)]
    if args.cap:
        cmd += ["--rate", str(args.cap)]
    if args.loss:
        cmd += ["--loss", str(args.loss)]
    if args.jitter:
        cmd += ["--jitter", str(args.jitter)]
    if case == "cap":
        cmd += ["--link-after", str(args.cap_after)]
        if args.lift:
            cmd += ["--lift-after", str(args.lift)]
    if args.cpus:
        cmd = ["taskset", "-c", args.cpus] + cmd
    return cmd


def start_peer(args, case, workdir, run_index):
    frames = os.path.join(workdir, f"peer{run_index}.au")
    cmd = peer_command(args, case, frames)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            bufsize=1)
    first = proc.stdout.readline()
    second = proc.stdout.readline()
    try:
        shim_port = int(first.split("127.0.0.1:")[1].split()[0])
        peer_port = int(first.rsplit(":", 1)[1])
        url = second.split()[2]
    except (IndexError, ValueError):
        proc.kill()
        raise RuntimeError("lumo_peer did not start: " + first + second)
    lines = []
    spoilt = []
    lifted = []

    def read():
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("link spoilt"):
                spoilt.append(time.monotonic())
            elif line.startswith("link lifted"):
                lifted.append(time.monotonic())

    threading.Thread(target=read, daemon=True).start()
    return proc, shim_port, peer_port, url, frames, lines, spoilt, lifted


def one_run(args, case, run_index, workdir):
    load = os.getloadavg()
    sniffer = Sniffer()
    sniffer.start()
    peer = pusher = writer = None
    fifo = os.path.join(workdir, f"camera{run_index}.y4m")
    try:
        peer, shim_port, peer_port, url, frames_path, peer_lines, spoilt, lifted = start_peer(
            args, case, workdir, run_index)
        t_peer = time.monotonic()
        os.mkfifo(fifo)
        writer = nlb.FrameWriter(fifo, args.fps)
        clock_offset = time.time() - time.monotonic()
        writer.start()
        cache_dir = os.path.join(workdir, f"cache{run_index}")
        os.makedirs(cache_dir)
        env = dict(os.environ, MORVO_CACHE_DIR=cache_dir, MORVO_APP_DIR=cache_dir,
                   MORVO_RT_PRIORITY="0", MORVO_CAMERA_FILE=fifo,
                   LD_LIBRARY_PATH=os.path.dirname(os.path.abspath(args.binary)))
        cmd = [args.binary, "--url", url, "--seconds", str(int(args.seconds) + 5), "--size",
               args.size, "--fps", str(args.fps), "--bitrate", str(args.bitrate), "--log-dir",
               cache_dir]
        if args.cpus:
            cmd = ["taskset", "-c", args.cpus] + cmd
        pusher = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  env=env, text=True, bufsize=1)
        out_lines = []
        started = threading.Event()

        def read_pusher():
            for line in pusher.stdout:
                out_lines.append(line)
                if "push started" in line:
                    started.set()

        reader = threading.Thread(target=read_pusher, daemon=True)
        reader.start()
        if not started.wait(20):
            raise RuntimeError("the push did not start:\n" + "".join(out_lines[-20:]))
        t_start = time.monotonic()
        while time.monotonic() < t_start + args.seconds:
            if pusher.poll() is not None:
                raise RuntimeError("the pusher ended early:\n" + "".join(out_lines[-20:]))
            time.sleep(0.1)
        nlb.stop_process(pusher, signal.SIGINT, 15)
        reader.join(5)
        time.sleep(0.5)
        nlb.stop_process(peer, signal.SIGINT, 15)
        sniffer.stop = True
        sniffer.join(2)
        writer.stop = True
        read_times = [t - clock_offset for t in writer.read_times]
        cap_time = t_peer - 1 if case == "start" else (spoilt[0] if spoilt else None)
        if cap_time is None:
            raise RuntimeError("the link was never capped")
        lift_time = None
        if case == "cap" and args.lift:
            if not lifted:
                raise RuntimeError("the cap was never lifted")
            lift_time = lifted[0]
        return analyse(args, case, load, workdir, t_start, cap_time, lift_time, read_times,
                       read_access_units(frames_path), sniffer.packets, shim_port, peer_port,
                       nlb.read_targets(cache_dir),
                       [(t, int(m.group(1)) // 1000)
                        for t, m in nlb.read_log(cache_dir, QOS_TARGET)])
    finally:
        sniffer.stop = True
        for proc in (pusher, peer):
            if proc is not None:
                nlb.stop_process(proc)
        if writer is not None:
            writer.stop = True
            try:
                fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                os.close(fd)
            except OSError:
                pass


def classify(packets, shim_port, peer_port):
    """Splits the datagrams by hop and kind.

    sent: pusher to shim; crossed: shim to peer (after the cap); nacks: peer's NACKs.
    A datagram is padding when its RTP payload is empty, repair when the pusher had sent its
    sequence number before with a payload, else media (audio, video, FEC, RTCP, signaling).
    """
    sent, crossed, nacks = [], [], []
    copies = {}  # (ssrc, seq) -> number of sends with a payload so far
    pending = {}  # datagram bytes -> kinds of the sends not yet seen crossing, oldest first
    for t, sport, dport, data in packets:
        size = len(data) + UDP_IP_OVERHEAD
        if dport == shim_port and sport != peer_port:
            fields = rtp_fields(data)
            kind, key = "media", None
            if fields is not None:
                ssrc, seq, payload = fields
                key = (ssrc, seq)
                if payload == 0:
                    kind = "padding"
                elif copies.get(key, 0) > 0:
                    kind = "repair"
                if payload > 0:
                    copies[key] = copies.get(key, 0) + 1
            sent.append((t, size, kind, key))
            pending.setdefault(data, []).append((t, kind))
        elif dport == peer_port:
            kinds = pending.get(data)
            # The shim's queue is first in, first out: the oldest send still waiting (within
            # the longest time a datagram can stay in the shim) is the one that crossed.
            while kinds and kinds[0][0] < t - 2.0:
                kinds.pop(0)
            kind = kinds.pop(0)[1] if kinds else "media"
            fields = rtp_fields(data)
            crossed.append((t, size, kind, fields[:2] if fields else None))
        elif sport == peer_port:
            for key in nacks_of(data):
                nacks.append((t, key))
    return sent, crossed, nacks


def video_timestamps(packets, shim_port, peer_port):
    """Sequence number -> [(send time, RTP timestamp)] of the pusher's video packets (the SSRC
    that sent the most payload)."""
    by_ssrc = {}
    for t, sport, dport, data in packets:
        if dport != shim_port or sport == peer_port:
            continue
        fields = rtp_fields(data)
        if fields is None or fields[2] == 0:
            continue
        ssrc, seq, payload = fields
        entry = by_ssrc.setdefault(ssrc, [0, {}])
        entry[0] += payload
        entry[1].setdefault(seq, []).append((t, struct.unpack("!I", data[4:8])[0]))
    return max(by_ssrc.values(), key=lambda e: e[0])[1] if by_ssrc else {}


def analyse(args, case, load, workdir, t0, cap_time, lift_time, read_times, units, packets,
            shim_port, peer_port, targets, qos):
    if len(read_times) < 2:
        raise RuntimeError("the camera never read the pipe")
    period = 1.0 / args.fps
    # Latency and loss count frames by their number at the camera's rate: a camera that took
    # them at another pace (a writer it outran, a reader that stalled) leaves nothing to count by.
    taken = (read_times[-1] - read_times[0]) / (len(read_times) - 1)
    if abs(taken - period) > 0.1 * period:
        raise RuntimeError(f"REFUSED: the camera took a frame every {1000 * taken:.1f} ms, not "
                           f"every {1000 * period:.1f} ms")
    offset = min(t - n * period for n, t in enumerate(read_times))

    def capture(n):
        return offset + n * period

    decoded = [u for u in units if u[1]]
    numbers = frame_numbers(decoded, workdir)
    readable = [n for n in numbers if n is not None]
    if not readable:
        raise RuntimeError(f"REFUSED: none of the {len(decoded)} frames the peer decoded carries "
                           "a readable number (the camera did not play the pipe)")
    if len(numbers) != len(decoded):
        raise RuntimeError(f"REFUSED: ffmpeg decoded {len(numbers)} frames of the "
                           f"{len(decoded)} the peer decoded; frames cannot be matched")
    # Numbers are 16 bits: unwrap them in order.
    unwrapped = []
    last = None
    for number in numbers:
        if number is not None:
            if last is not None:
                number += last - (last & 0xFFFF)
                if number < last - 0x8000:
                    number += 0x10000
            last = number
        unwrapped.append(number)

    # Targets are stamped by the kit's log on the wall clock.
    wall = time.time() - time.monotonic()
    targets = [(t - wall, k) for t, k in targets]
    qos = [(t - wall, k) for t, k in qos]
    sent, crossed, nacks = classify(packets, shim_port, peer_port)
    # Each decoded frame is known by the RTP timestamp of its last packet, once the frames whose
    # number was read have fixed the offset between the two clocks: a picture the encoder starved
    # of bits may show no readable number, or the last frame's.
    stamps = video_timestamps(packets, shim_port, peer_port)

    def rtp_time(unit):
        found = [(t, ts) for t, ts in stamps.get(unit[4], []) if t <= unit[0]]
        return max(found)[1] if found else None

    times = [rtp_time(u) for u in decoded]
    base = next((ts for ts in times if ts is not None), 0)
    seconds = [None if ts is None else ((ts - base + 2**31) % 2**32 - 2**31) / 90000
               for ts in times]
    shifts = sorted(capture(n) - t for t, n in zip(seconds, unwrapped)
                    if n is not None and t is not None)
    if not shifts:
        raise RuntimeError("REFUSED: no frame whose number was read matches a video packet the "
                           "packet socket saw; frames cannot be known by their RTP time")
    shift = shifts[len(shifts) // 2]

    def by_time(t):
        if t is None:
            return None
        slot = (t + shift - capture(0)) / period
        return round(slot) if abs(slot - round(slot)) < 0.25 else None

    timed = [by_time(t) for t in seconds]
    disagree = sum(1 for t, n in zip(timed, unwrapped) if n is not None and t != n)
    if disagree > len(shifts) // 10:
        raise RuntimeError(f"REFUSED: the RTP timestamps disagree with the read numbers for "
                           f"{disagree} of {len(shifts)} frames")
    arrivals = [(u[0], t if t is not None else n) for u, n, t in zip(decoded, unwrapped, timed)
                if n is not None or t is not None]
    received = {n for _, n in arrivals}
    latencies = [(a, a - capture(n)) for a, n in arrivals]
    rtp_sent = [t for t, _, _, key in sent if key is not None]
    t_media = rtp_sent[0] if rtp_sent else t0
    # Frames the pusher captured once media flowed, up to a second before it stopped.
    t_end = t0 + args.seconds
    expected = [n for n in range(len(read_times)) if t_media <= capture(n) < t_end - 1.0]

    # NACKs and their answers: a repair of the number crossing after the NACK.
    repairs = {}
    for t, _, kind, key in crossed:
        if kind == "repair" and key is not None:
            repairs.setdefault(key, []).append(t)
    asked = {}
    for t, key in nacks:
        asked.setdefault(key, []).append(t)
    # A packet the link held back (jitter reorders) may be NACKed before it crosses: the packet
    # itself answers that NACK.
    originals = {}
    for t, _, kind, key in crossed:
        if kind == "media" and key is not None:
            originals.setdefault(key, []).append(t)
    def after(times, t):
        return any(x > t for x in times)

    late = {key for key, ts in asked.items()
            if after(originals.get(key, []), min(ts)) and not after(repairs.get(key, []), min(ts))}
    # A NACK from a second before the pusher stopped on may go unanswered as it stops.
    unanswered = sorted(min(ts) for key, ts in asked.items()
                        if min(ts) < t_end - 1.0 and not after(repairs.get(key, []), min(ts))
                        and not after(originals.get(key, []), min(ts)))
    first_nack = {key: min(ts) for key, ts in asked.items()}
    unasked = [t for t, _, kind, key in sent
               if kind == "repair" and not (key in first_nack and first_nack[key] < t)]

    seconds = int(args.seconds)
    rows = []
    target = args.bitrate
    ti = 0
    for s in range(seconds):
        lo, hi = t0 + s, t0 + s + 1
        while ti < len(targets) and targets[ti][0] < hi:
            target = targets[ti][1]
            ti += 1

        def kbps(items, kinds):
            return sum(size for t, size, kind, _ in items
                       if lo <= t < hi and kind in kinds) * 8 / 1000

        lat = [l for a, l in latencies if lo <= a < hi]
        qos_now = [k for t, k in qos if t < hi]
        captured = [n for n in expected if lo <= capture(n) < hi]
        rows.append(dict(
            s=s, target=target, qos=qos_now[-1] if qos_now else None,
            sent=kbps(sent, ("media", "padding", "repair")),
            sent_pad=kbps(sent, ("padding",)), sent_repair=kbps(sent, ("repair",)),
            media=kbps(crossed, ("media",)), padding=kbps(crossed, ("padding",)),
            repair=kbps(crossed, ("repair",)),
            nacks=sum(1 for t, _ in nacks if lo <= t < hi),
            unanswered=sum(1 for t in unanswered if lo <= t < hi),
            unasked=sum(1 for t in unasked if lo <= t < hi),
            decoded=sum(1 for a, _ in arrivals if lo <= a < hi),
            lost=sum(1 for n in captured if n not in received),
            lat_med=statistics.median(lat) if lat else None, lat_max=max(lat) if lat else None))

    def target_at(t):
        value = args.bitrate
        for when, k in targets:
            if when <= t:
                value = k
        return value

    def rate(items, kinds, a, b):
        return sum(size for t, size, kind, _ in items
                   if a <= t < b and kind in kinds) * 8 / 1000 / (b - a) if b > a else None

    result = dict(case=case, load=load, rows=rows, cap_s=cap_time - t0,
                  expected=len(expected), decoded=len([n for n in expected if n in received]),
                  nacked=len(asked), unanswered=len(unanswered), unasked=len(unasked),
                  late=len(late),
                  peer_units=len(units), peer_decoded=len(decoded),
                  unreadable=numbers.count(None),
                  timed=sum(1 for t, n in zip(timed, unwrapped) if n is None and t is not None),
                  disagree=disagree)
    all_kinds = ("media", "padding", "repair")
    result["sent_from_2"] = rate(sent, all_kinds, t0 + 2, t_end)
    result["padding_share"] = None
    crossed_total = rate(crossed, all_kinds, t0 + 2, t_end)
    if crossed_total:
        result["padding_share"] = rate(crossed, ("padding",), t0 + 2, t_end) / crossed_total
    clean = [l for a, l in latencies if t0 + 2 <= a < min(cap_time, t_end)]
    result["lat_clean"] = statistics.median(clean) if clean else None
    if case == "cap":
        # The capped time ends at the lift; without a cap the link's loss and jitter run to the end.
        capped_end = lift_time if lift_time is not None else t_end
        t_target = None
        if args.cap:
            for when, k in ([(cap_time, target_at(cap_time))] +
                            [x for x in targets if x[0] >= cap_time]):
                if k <= args.cap:
                    t_target = when - cap_time
                    break
        result["t_target"] = t_target
        result["media_after"] = rate(crossed, ("media",), cap_time + 10, capped_end)
        result["padding_after"] = rate(crossed, ("padding",), cap_time + 10, capped_end)
        result["repair_after"] = rate(crossed, ("repair",), cap_time + 10, capped_end)
        onset = [n for n in expected if cap_time <= capture(n) < cap_time + 5]
        result["onset_lost_s"] = sum(1 for n in onset if n not in received) * period
        after = [(a, l) for a, l in latencies if cap_time + 10 <= a < capped_end]
        result["lat_after_med"] = statistics.median([l for _, l in after]) if after else None
        result["lat_after_max"] = max(l for _, l in after) if after else None
        # Climbing: the median of the capped time's last 5 s less that of its first 5 s from
        # cap+10 s.
        first = [l for a, l in after if a < cap_time + 15]
        last = [l for a, l in after if a >= capped_end - 5]
        result["lat_climb"] = (statistics.median(last) - statistics.median(first)
                               if first and last and capped_end - cap_time >= 20 else None)
        in_cap = [k for t, k in targets if cap_time + 10 <= t < capped_end]
        result["target_min_after"] = min([target_at(cap_time + 10)] + in_cap)
        result["target_after"] = target_at(capped_end)
        result["padding_share_link"] = None
        spoilt_total = rate(crossed, all_kinds, cap_time, t_end)
        if spoilt_total:
            result["padding_share_link"] = rate(crossed, ("padding",), cap_time, t_end) / spoilt_total
        result["t_back"] = result["padding_share_lift"] = None
        if lift_time is not None:
            back = [t for t, k in targets if t >= lift_time and k >= args.bitrate]
            if back or target_at(lift_time) >= args.bitrate:
                result["t_back"] = back[0] - lift_time if back else 0.0
            total = rate(crossed, all_kinds, lift_time + 10, t_end)
            if total:
                result["padding_share_lift"] = rate(crossed, ("padding",), lift_time + 10,
                                                    t_end) / total
    return result


def fmt(v, pattern="{:.0f}"):
    return "-" if v is None else pattern.format(v)


def print_trace(result):
    print(f"  {'s':>3} {'target':>6} {'qos':>5} {'sent':>6} {'s-pad':>5} {'s-rep':>5} "
          f"{'media':>6} {'pad':>5} {'repair':>6} {'nacks':>5} {'unans':>5} {'unask':>5} "
          f"{'fps':>3} {'lost':>4} {'lat-med':>7} {'lat-max':>7}")
    for r in result["rows"]:
        print(f"  {r['s']:>3} {fmt(r['target']):>6} {fmt(r['qos']):>5} {fmt(r['sent']):>6} "
              f"{fmt(r['sent_pad']):>5} {fmt(r['sent_repair']):>5} {fmt(r['media']):>6} "
              f"{fmt(r['padding']):>5} {fmt(r['repair']):>6} {r['nacks']:>5} "
              f"{r['unanswered']:>5} {r['unasked']:>5} {r['decoded']:>3} {r['lost']:>4} "
              f"{fmt(r['lat_med'], '{:.3f}'):>7} {fmt(r['lat_max'], '{:.3f}'):>7}")


def print_figures(args, r):
    share = 100 * r["decoded"] / r["expected"] if r["expected"] else 0
    print(f"  [{r['case']}] load {r['load'][0]:.1f}; link {link_name(vars(args))} at "
          f"{r['cap_s']:.1f} s; frames decoded {r['decoded']} of {r['expected']} "
          f"({share:.1f} %, goal >= 99 % for start); peer pulled {r['peer_units']}, decoded "
          f"{r['peer_decoded']}; numbers unreadable {r['unreadable']} ({r['timed']} known by their "
          f"RTP time), read but not the RTP time's {r['disagree']}")
    ratio = None if r["sent_from_2"] is None or not args.cap else r["sent_from_2"] / args.cap
    print(f"    sent from 2 s {fmt(r['sent_from_2'])} kbit/s = {fmt(ratio, '{:.2f}')} x cap "
          f"(goal <= 1.2 for start); padding {fmt(r['padding_share'] and 100 * r['padding_share'])}"
          f" % of what crossed")
    print(f"    NACKed {r['nacked']}, unanswered {r['unanswered']} (goal 0), answered only by "
          f"the packet crossing late {r['late']}, resends nobody asked for {r['unasked']}; "
          f"clean-link latency median "
          f"{fmt(r['lat_clean'], '{:.3f}')} s (goal <= 0.100)")
    if r["case"] == "cap" and args.lift:
        print(f"    after the lift: configured again after {fmt(r['t_back'], '{:.1f}')} s (goal "
              f"<= 10), padding from lift+10 s {fmt(percent(r['padding_share_lift']))} % of what "
              f"crossed (goal <= 5)")
    if r["case"] == "cap" and not args.cap:
        print(f"    padding since the link turned {fmt(percent(r['padding_share_link']))} % of "
              f"what crossed (goal <= 5); media from +10 s {fmt(r['media_after'])} kbit/s, "
              f"repair {fmt(r['repair_after'])}; latency from +10 s median "
              f"{fmt(r['lat_after_med'], '{:.3f}')} s, max {fmt(r['lat_after_max'], '{:.3f}')} s")
    elif r["case"] == "cap":
        share = None if r["media_after"] is None else 100 * r["media_after"] / args.cap
        print(f"    target <= cap after {fmt(r['t_target'], '{:.1f}')} s (goal <= 3), "
              f"lowest from cap+10 s {r['target_min_after']} = "
              f"{100 * r['target_min_after'] / args.cap:.0f} % of cap (goal >= 70), at the "
              f"end {r['target_after']}")
        print(f"    from cap+10 s: media {fmt(r['media_after'])} kbit/s = {fmt(share)} % of cap "
              f"(goal >= 70), padding {fmt(r['padding_after'])}, repair "
              f"{fmt(r['repair_after'])}")
        print(f"    video lost at the onset {r['onset_lost_s']:.2f} s (goal <= 0.3); latency from "
              f"cap+10 s median {fmt(r['lat_after_med'], '{:.3f}')} s, max "
              f"{fmt(r['lat_after_max'], '{:.3f}')} s (goal < 1, < 1.5), last 5 s less first "
              f"5 s {fmt(r['lat_climb'], '{:+.3f}')} s")


def percent(share):
    return None if share is None else 100 * share


def link_name(link):
    return ",".join(f"{k}={link[k]:g}" for k in LINK_KEYS if link.get(k))


def parse_link(text, args):
    """The link a --matrix entry names, over the single link's options; refuses what cannot
    run."""
    link = dict(cap=0, lift=0, loss=0, jitter=0, at=args.cap_after)
    for item in text.split(","):
        key, _, value = item.partition("=")
        if key not in LINK_KEYS:
            raise ValueError(f"{text}: unknown key {key!r} (keys: {', '.join(LINK_KEYS)})")
        try:
            link[key] = LINK_KEYS[key](value)
        except ValueError:
            raise ValueError(f"{text}: {key} needs a number, not {value!r}") from None
    return link


def check_link(link):
    """Why the link cannot run, or None."""
    if link["cap"] < 0 or link["loss"] < 0 or link["loss"] >= 100 or link["jitter"] < 0:
        return "a cap, loss or jitter out of range"
    if not (link["cap"] or link["loss"] or link["jitter"]):
        return "no cap, loss or jitter: nothing turns"
    if link["lift"] and not link["cap"]:
        return "a lift without a cap"
    if link["lift"] and link["lift"] < link["at"] + 10:
        return "a lift less than 10 s after the cap (nothing from cap+10 s to measure)"
    if link["at"] < 2:
        return "a link turning before 2 s (the start is case \"start\")"
    return None


def link_args(args, link):
    """The options of one run on the link; the run lasts to 15 s past the lift."""
    out = argparse.Namespace(**vars(args))
    out.cap, out.lift, out.loss, out.jitter = link["cap"], link["lift"], link["loss"], link["jitter"]
    out.cap_after = link["at"]
    if link["lift"]:
        out.seconds = max(args.seconds, link["lift"] + 15)
    return out


def print_matrix(rows):
    print("lumo link bench: matrix, one row per link, each value run by run. lost: video lost at "
          "the onset (s); unans: NACKs unanswered/NACKed; dec: frames decoded (%); t<=cap: s to "
          "the target under the cap; tmin: lowest target from cap+10 s (% of the cap); media: "
          "from cap+10 s (% of the cap); lat: latency from cap+10 s, median/max/climb over the "
          "capped time (s); back: s to the configured rate after the lift; pad: padding (% of "
          "what crossed) from lift+10 s after a lift, else since the link turned")
    for name, link, results, loads in rows:
        def col(f):
            return " ".join(f(r) for r in results) if results else "-"

        def lat(r):
            return "/".join((fmt(r["lat_after_med"], "{:.2f}"), fmt(r["lat_after_max"], "{:.2f}"),
                             fmt(r["lat_climb"], "{:+.2f}")))

        def pad(r):
            share = r["padding_share_lift"] if link["lift"] else r["padding_share_link"]
            return fmt(percent(share), "{:.1f}")

        cap = link["cap"]
        print(f"  {name}: {len(results)} runs, load {' '.join(f'{x:.1f}' for x in loads)}")
        print(f"    lost {col(lambda r: format(r['onset_lost_s'], '.2f'))} | unans "
              f"{col(lambda r: str(r['unanswered']) + '/' + str(r['nacked']))} | dec "
              f"{col(lambda r: format(100 * r['decoded'] / max(r['expected'], 1), '.1f'))}")
        if cap:
            print(f"    t<=cap {col(lambda r: fmt(r['t_target'], '{:.1f}'))} | tmin "
                  f"{col(lambda r: format(100 * r['target_min_after'] / cap, '.0f'))} | media "
                  f"{col(lambda r: fmt(r['media_after'] and 100 * r['media_after'] / cap))}")
        print(f"    lat {col(lat)} | back {col(lambda r: fmt(r['t_back'], '{:.1f}'))} | pad "
              f"{col(pad)}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--case", choices=["start", "cap", "both"], default="both")
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--cap-after", type=float, default=8)
    p.add_argument("--size", default="544x960")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--bitrate", type=int, default=900)
    p.add_argument("--cap", type=int, default=None,
                   help="kbit/s, 0 for none; default a third of video+audio")
    p.add_argument("--lift", type=float, default=0, help="s: the cap lifts (case cap)")
    p.add_argument("--loss", type=float, default=0, help="%% of random loss on the link")
    p.add_argument("--jitter", type=int, default=0, help="ms of delay jitter on the link")
    p.add_argument("--matrix", nargs="*", metavar="LINK", default=None,
                   help="run each link as case cap; default " + " ".join(MATRIX))
    p.add_argument("--queue", type=int, default=100, help="the shim's queue at the cap, ms")
    p.add_argument("--cpus", default="", help="CPUs for the pusher and the peer (taskset)")
    p.add_argument("--trace", choices=["first", "all", "none"], default="first")
    p.add_argument("--keep", action="store_true", help="keep the logs and the peer's frames")
    p.add_argument("--binary",
                   default=os.path.join(ROOT, "build/release/tools/morvo_push/morvo_push"))
    p.add_argument("--peer-binary",
                   default=os.path.join(ROOT, "build/release/tools/lumo_peer/lumo_peer"))
    args = p.parse_args()
    if args.cap is None:
        args.cap = (args.bitrate + 64) // 3
    # The links to run: (name, link, the options of its runs, its cases).
    links = []
    try:
        if args.matrix is not None:
            for text in args.matrix or MATRIX:
                link = parse_link(text, args)
                links.append((link_name(link), link))
        else:
            link = dict(cap=args.cap, lift=args.lift, loss=args.loss, jitter=args.jitter,
                        at=args.cap_after)
            links.append((link_name(link), link))
    except ValueError as e:
        print(f"lumo link bench: refused: {e}")
        return 2
    for name, link in links:
        why = check_link(link)
        if why is None and args.matrix is None and link["lift"] and args.case != "cap":
            why = "a lift needs --case cap"
        if why is not None:
            print(f"lumo link bench: refused: {name}: {why}")
            return 2
    missing = []
    if os.geteuid() != 0:
        missing.append("root (a private network namespace, a packet socket)")
    for tool in ("ip", "unshare", "ffmpeg"):
        if shutil.which(tool) is None:
            missing.append(tool)
    for binary in (args.binary, args.peer_binary):
        if not os.access(binary, os.X_OK):
            missing.append(f"{binary} (scripts/test.sh --release)")
    if missing:
        print("lumo link bench: skipped, needs " + ", ".join(missing))
        return 0
    if os.environ.get(IN_NAMESPACE) != "1":
        # Everything runs in a namespace of its own: its loopback carries only this run.
        env = dict(os.environ, **{IN_NAMESPACE: "1"})
        return subprocess.call(["unshare", "-n", sys.executable] + sys.argv, env=env)
    nlb.run(["ip", "link", "set", "lo", "up"])
    if args.matrix is not None:
        cases = ["cap"]
    else:
        cases = ["start", "cap"] if args.case == "both" else [args.case]
    workdir = tempfile.mkdtemp(prefix="morvo_lumo_link_")
    failed = False
    matrix_rows = []
    try:
        index = 0
        for name, link in links:
            run_args = link_args(args, link)
            print(f"lumo link bench: {args.size} {args.fps} fps, {args.bitrate} kbit/s video, link "
                  f"{name} (cap with a {args.queue} ms queue) from {link['at']:g} s, "
                  f"{run_args.seconds:.0f} s")
            results, loads = [], []
            for case in cases:
                for i in range(args.runs):
                    index += 1
                    try:
                        result = one_run(run_args, case, index, workdir)
                    except RuntimeError as e:
                        print(f"  [{case}] run {i + 1} failed: {e}")
                        failed = True
                        continue
                    if args.trace == "all" or (args.trace == "first" and i == 0):
                        print(f"  [{case}] run {i + 1} per second (kbit/s with IP and UDP headers: "
                              "sent by the pusher, of it padding and repair; media, padding and "
                              "repair crossing the cap; "
                              "NACKed numbers, of those never answered, resends nobody asked "
                              "for; frames decoded at the peer, frames captured that second "
                              "never decoded; capture-to-decode latency s):")
                        print_trace(result)
                    print_figures(run_args, result)
                    sys.stdout.flush()
                    if case == "cap":
                        results.append(result)
                        loads.append(result["load"][0])
            matrix_rows.append((name, link, results, loads))
        if args.matrix is not None:
            print_matrix(matrix_rows)
    finally:
        if args.keep:
            print(f"lumo link bench: logs kept in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
