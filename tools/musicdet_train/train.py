#!/usr/bin/env python3
"""Trains the two networks of the speech/music classifier and writes their int8 weights.

Usage (from the repository root, after building the feature extractor):
    cmake --build build/ci --target musicdet_features
    /usr/bin/python3 tools/musicdet_train/train.py \
        --features build/ci/tools/musicdet_train/musicdet_features \
        --out src/apm/rtc_engine/rtcore/modules/audio_processing/music_detector_weights.cc

Needs Debian's espeak-ng, ffmpeg and python3-numpy. Deterministic for a given seed.

Data, all made here:
- speech: sentences spoken by espeak-ng in several voices, variants, rates and pitches;
- music: synthesised chords (harmonic tones with envelopes), melodies with vibrato, bass
  lines, drum patterns (kick, snare, hats) and noise-like pads tuned to the chords;
- noise: white, pink, brown, mains hum and band-limited noise;
- mixtures: speech and music with noise at 0 to 20 dB SNR.
Segments of 3 to 8 s at random levels are joined into 40 s streams, so the networks see the
transitions too; the streams go through the C++ feature extractor (the same code as the
classifier) and every analysis is labelled by the segment its newest 10 ms belong to.

Networks (as the classifier runs them): dense 25 -> 32 tanh, GRU 32 -> 24, dense 24 -> 1
sigmoid; trained in float with truncated back-propagation through time (windows of 100
analyses, state carried along the stream) and Adam, weights kept within the int8 range of a
1/128 scale, then rounded. Network 0 gives the probability of music (music and music with
noise are positive); network 1 the probability of voice (speech and speech with noise are
positive).
"""
import argparse
import os
import subprocess
import sys
import tempfile
from multiprocessing import Pool

import numpy as np

RATE = 16000
NFEAT = 25
NHID = 32
NGRU = 24

SENTENCES = [
    "The weather turned cold overnight and the lake froze near the shore.",
    "Please remember to bring the documents to the meeting tomorrow morning.",
    "She walked along the river, counting the boats that passed under the bridge.",
    "Our team finished the project two days ahead of the schedule.",
    "Could you tell me how to get to the train station from here?",
    "The children laughed as the puppy chased its own tail around the garden.",
    "Every evening he reads a chapter of an old adventure novel.",
    "The market opens at seven and closes shortly after noon.",
    "We should plant the tomatoes before the first warm week of spring.",
    "A loud knock on the door woke everyone in the house.",
    "The museum has a new exhibition about ancient maps and navigation.",
    "I think the printer on the second floor is out of paper again.",
    "They drove through the mountains and stopped at a small village for lunch.",
    "The recipe calls for two cups of flour, three eggs and a pinch of salt.",
    "Thank you for calling, your question is important to us.",
    "My brother repairs bicycles in a workshop behind the bakery.",
    "The pilot announced that we would land twenty minutes early.",
    "Numbers like forty two and seventeen appear in the report several times.",
    "Turn left at the second traffic light and then keep going straight.",
    "The orchestra rehearsed for hours before the opening night.",
    "Hello everyone, welcome to the live stream, thanks for joining today.",
    "Let me show you how this camera handles low light in the evening.",
    "If you have any questions, write them in the chat and I will answer.",
    "Today we are going to cook a simple dinner with fresh vegetables.",
    "The library will be closed on Monday because of the holiday.",
    "He said he would call back, but the phone never rang.",
    "Strong winds are expected along the coast during the night.",
    "Our neighbours built a wooden fence around their vegetable patch.",
    "The students asked the teacher to explain the experiment once more.",
    "A cup of hot tea is the best thing on a rainy afternoon.",
    "The software update fixed the problem with the battery indicator.",
    "Wait a moment, I need to find my keys before we leave.",
    "The old clock in the hall strikes twelve every night at midnight.",
    "Many birds fly south when the days grow shorter in autumn.",
    "Can you believe how quickly this year has gone by?",
    "The doctor recommended a short walk after every meal.",
    "We found a quiet table in the corner of the busy restaurant.",
    "The bus was late, so we shared a taxi to the concert hall.",
    "Write your name at the top of the page and begin when you are ready.",
    "The farmer checked the fences after the storm had passed.",
]
FOREIGN = [
    ("de", "Das Wetter ist heute schön und wir gehen im Park spazieren."),
    ("de", "Bitte schließen Sie die Tür, wenn Sie den Raum verlassen."),
    ("fr", "Nous avons visité le musée et ensuite nous avons mangé au restaurant."),
    ("fr", "Le train partira dans dix minutes du quai numéro trois."),
    ("es", "Mañana por la mañana vamos a la playa con toda la familia."),
    ("es", "El libro que me prestaste es muy interesante y divertido."),
    ("it", "La cena è pronta, venite a tavola prima che si raffreddi."),
    ("pt", "O mercado abre cedo e fecha ao meio dia aos domingos."),
]
VOICES = ["en", "en-us", "en-gb-scotland", "en-029", "en-gb-x-rp"]
VARIANTS = ["", "+f1", "+f2", "+f3", "+f4", "+m1", "+m2", "+m3", "+m4", "+klatt", "+Annie",
            "+david", "+belinda", "+Andy", "+aunty", "+Mike"]


def espeak(args):
    voice, rate, pitch, text = args
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "s.wav")
        r = subprocess.run(["espeak-ng", "-v", voice, "-s", str(rate), "-p", str(pitch), "-w",
                            wav, text], capture_output=True)
        if r.returncode != 0:
            return None
        raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", wav, "-ar", str(RATE),
                              "-ac", "1", "-f", "s16le", "-"], capture_output=True).stdout
    x = np.frombuffer(raw, dtype=np.int16).astype(np.float64) / 32768
    # Trim the leading and trailing silence espeak-ng adds.
    idx = np.nonzero(np.abs(x) > 1e-3)[0]
    return x[idx[0]:idx[-1] + 1] if len(idx) else None


def make_speech_pool(rng):
    jobs = []
    for s in SENTENCES:
        for _ in range(4):
            v = VOICES[rng.integers(len(VOICES))] + VARIANTS[rng.integers(len(VARIANTS))]
            jobs.append((v, int(rng.integers(110, 230)), int(rng.integers(20, 80)), s))
    for lang, s in FOREIGN:
        for _ in range(3):
            v = lang + VARIANTS[rng.integers(len(VARIANTS))]
            jobs.append((v, int(rng.integers(110, 200)), int(rng.integers(25, 75)), s))
    with Pool(3) as pool:
        clips = pool.map(espeak, jobs)
    return [c for c in clips if c is not None and len(c) > RATE // 2]


# --- music -----------------------------------------------------------------------------------

def note_freq(midi):
    return 440.0 * 2 ** ((midi - 69) / 12)


def envelope(n, attack, release, rng):
    t = np.arange(n) / RATE
    env = np.minimum(1.0, t / max(attack, 1e-3))
    decay = rng.uniform(0.5, 4.0)
    env *= np.exp(-t * decay) * 0.7 + 0.3
    tail = int(release * RATE)
    if 0 < tail < n:
        env[-tail:] *= np.linspace(1, 0, tail)
    return env


def tone(freq, n, rng, harmonics=None, vibrato=0.0):
    t = np.arange(n) / RATE
    if harmonics is None:
        k = int(rng.integers(1, 12))
        slope = rng.uniform(0.6, 2.0)
        harmonics = [(h, 1.0 / h ** slope) for h in range(1, k + 1)]
    phase_mod = 0.0
    if vibrato > 0:
        rate = rng.uniform(4, 7)
        phase_mod = vibrato / rate * np.sin(2 * np.pi * rate * t)
    out = np.zeros(n)
    for h, a in harmonics:
        f = freq * h
        if f >= RATE / 2 - 200:
            break
        out += a * np.sin(2 * np.pi * f * t + h * phase_mod * 2 * np.pi + rng.uniform(0, 6.28))
    return out


def chords(n, rng, key, beat):
    out = np.zeros(n)
    pos = 0
    prog = [0, 5, 7, 9, 4, 2]
    while pos < n:
        dur = int(beat * rng.choice([2, 4, 8]))
        root = key + prog[rng.integers(len(prog))]
        notes = [root, root + (3 if rng.random() < 0.4 else 4), root + 7]
        if rng.random() < 0.4:
            notes.append(root + 10 + (rng.random() < 0.5))
        m = min(dur, n - pos)
        arp = rng.random() < 0.3
        for i, note in enumerate(notes):
            start = int(i * beat / 2) if arp else 0
            if start >= m:
                continue
            seg = tone(note_freq(note + 12 * int(rng.integers(-1, 2))), m - start, rng)
            out[pos + start:pos + m] += seg * envelope(m - start, rng.uniform(0.005, 0.2),
                                                       0.05, rng)
        pos += dur
    return out


def melody(n, rng, key, beat):
    out = np.zeros(n)
    pos = 0
    scale = [0, 2, 4, 5, 7, 9, 11, 12]
    note = key + 12
    while pos < n:
        dur = int(beat * rng.choice([0.5, 1, 1, 2]))
        note = key + 12 + scale[rng.integers(len(scale))]
        m = min(dur, n - pos)
        out[pos:pos + m] += tone(note_freq(note), m, rng, vibrato=rng.uniform(0, 0.02)) * \
            envelope(m, rng.uniform(0.005, 0.08), 0.03, rng)
        pos += dur
    return out


def bass(n, rng, key, beat):
    out = np.zeros(n)
    pos = 0
    while pos < n:
        dur = int(beat * rng.choice([1, 2]))
        m = min(dur, n - pos)
        note = key - 12 + [0, 5, 7, 0][rng.integers(4)]
        out[pos:pos + m] += tone(note_freq(note), m, rng, [(1, 1), (2, .5), (3, .25)]) * \
            envelope(m, 0.01, 0.03, rng)
        pos += dur
    return out


def drums(n, rng, beat):
    out = np.zeros(n)
    kick_len = int(0.15 * RATE)
    t = np.arange(kick_len) / RATE
    kick = np.sin(2 * np.pi * (50 + 100 * np.exp(-t * 30)) * t) * np.exp(-t * 20)
    snare_len = int(0.12 * RATE)
    snare = rng.standard_normal(snare_len) * np.exp(-np.arange(snare_len) / RATE * 30) * 0.5
    hat_len = int(0.04 * RATE)
    hat = np.diff(rng.standard_normal(hat_len + 1)) * np.exp(-np.arange(hat_len) / RATE * 80) * .2
    step = int(beat / 2)
    pattern = rng.integers(0, 3)
    for i, pos in enumerate(range(0, n, step)):
        hits = [hat] if rng.random() < 0.9 else []
        if i % 4 == 0 or (pattern == 1 and i % 8 == 5):
            hits.append(kick)
        if i % 4 == 2 or (pattern == 2 and i % 8 == 7):
            hits.append(snare)
        for h in hits:
            m = min(len(h), n - pos)
            out[pos:pos + m] += h[:m]
    return out


def pad(n, rng, key):
    # Noise shaped by resonances at the chord's harmonics: a breathy, noise-like texture.
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / RATE)
    shape = np.zeros_like(f)
    for note in [key, key + 4, key + 7, key + 12]:
        for h in range(1, 6):
            shape += np.exp(-0.5 * ((f - note_freq(note) * h) / rng.uniform(3, 15)) ** 2) / h
    return np.fft.irfft(spectrum * shape, n)


def music(n, rng):
    key = int(rng.integers(45, 60))
    beat = RATE * 60 / rng.uniform(70, 160)
    kind = rng.integers(6)
    parts = []
    if kind in (0, 2, 3, 5):
        parts.append(chords(n, rng, key, beat))
    if kind in (1, 2, 3):
        parts.append(melody(n, rng, key, beat))
    if kind in (2, 3, 4):
        parts.append(bass(n, rng, key, beat))
    if kind in (3, 4, 5) or rng.random() < 0.3:
        parts.append(drums(n, rng, beat) * rng.uniform(0.5, 2))
    if kind in (1, 4) or rng.random() < 0.2:
        parts.append(pad(n, rng, key))
    out = np.zeros(n)
    for p in parts:
        out += p / (np.sqrt(np.mean(p ** 2)) + 1e-9) * rng.uniform(0.5, 1.0)
    return out


# --- noise -----------------------------------------------------------------------------------

def noise(n, rng):
    kind = rng.integers(5)
    w = rng.standard_normal(n)
    if kind == 0:
        return w
    spectrum = np.fft.rfft(w)
    f = np.fft.rfftfreq(n, 1 / RATE)
    f[0] = f[1]
    if kind == 1:
        return np.fft.irfft(spectrum / np.sqrt(f), n)
    if kind == 2:
        return np.fft.irfft(spectrum / f, n)
    if kind == 3:
        t = np.arange(n) / RATE
        base = rng.choice([50, 60])
        hum = sum(np.sin(2 * np.pi * base * h * t) / h for h in range(1, 8))
        return hum + 0.3 * w
    lo = rng.uniform(100, 2000)
    return np.fft.irfft(spectrum * ((f > lo) & (f < lo * rng.uniform(1.5, 4))), n)


def normalise(x, db):
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-12) * 10 ** (db / 20)


# --- streams ---------------------------------------------------------------------------------

CLASSES = ["speech", "music", "noise", "speech+noise", "music+noise"]
CLASS_P = [0.3, 0.3, 0.1, 0.15, 0.15]


def segment(kind, n, rng, speech_pool):
    if kind.startswith("speech"):
        parts = []
        total = 0
        while total < n:
            c = speech_pool[rng.integers(len(speech_pool))]
            parts.append(c)
            gap = np.zeros(int(rng.uniform(0.05, 0.35) * RATE))
            parts.append(gap)
            total += len(c) + len(gap)
        x = np.concatenate(parts)[:n]
    elif kind.startswith("music"):
        x = music(n, rng)
    else:
        x = noise(n, rng)
    level = rng.uniform(-45, -12)
    x = normalise(x, level)
    if kind.endswith("+noise"):
        x += normalise(noise(n, rng), level - rng.uniform(0, 20))
    return x


def make_stream(rng, speech_pool, seconds):
    n_total = seconds * RATE
    audio, music_lab, voice_lab = [], [], []
    n = 0
    while n < n_total:
        kind = CLASSES[rng.choice(len(CLASSES), p=CLASS_P)]
        m = int(rng.uniform(3, 8) * RATE)
        audio.append(segment(kind, m, rng, speech_pool))
        music_lab.append(np.full(m, kind.startswith("music"), dtype=np.float32))
        voice_lab.append(np.full(m, kind.startswith("speech"), dtype=np.float32))
        n += m
    x = np.concatenate(audio)
    x = np.clip(x, -1, 32767 / 32768)
    return (x * 32768).astype(np.int16), np.concatenate(music_lab), np.concatenate(voice_lab)


def features_of(tool, pcm):
    raw = subprocess.run([tool], input=pcm.tobytes(), capture_output=True, check=True).stdout
    rec = np.frombuffer(raw, dtype=np.float32).reshape(-1, 2 + NFEAT)
    return rec[:, 0].astype(np.int64), rec[:, 1], rec[:, 2:]


def build_dataset(tool, rng, speech_pool, streams, seconds):
    X, Ym, Yv, M = [], [], [], []
    for _ in range(streams):
        pcm, lm, lv = make_stream(rng, speech_pool, seconds)
        calls, valid, f = features_of(tool, pcm)
        # Label by the newest 10 ms of the analysed 20 ms.
        at = np.minimum((calls + 1) * 160 - 80, len(lm) - 1)
        X.append(f)
        Ym.append(lm[at])
        Yv.append(lv[at])
        M.append(valid)
    t = min(len(x) for x in X)
    return (np.stack([x[:t] for x in X]), np.stack([y[:t] for y in Ym]),
            np.stack([y[:t] for y in Yv]), np.stack([m[:t] for m in M]))


# --- network ---------------------------------------------------------------------------------

WMAX = 127 / 128


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def init_params(rng):
    def w(i, o):
        return rng.uniform(-1, 1, (i, o)) * np.sqrt(3 / i)
    return {"W0": w(NFEAT, NHID), "b0": np.zeros(NHID),
            "W": w(NHID, 3 * NGRU), "U": w(NGRU, 3 * NGRU), "b": np.zeros(3 * NGRU),
            "Wo": w(NGRU, 1), "bo": np.zeros(1)}


def forward(p, X, s0):
    """X: (B, T, 25). Returns outputs (B, T) and the cache for backprop."""
    B, T, _ = X.shape
    n = NGRU
    h1 = np.tanh(X @ p["W0"] + p["b0"])
    xw = h1 @ p["W"] + p["b"]
    s = s0
    cache = []
    S = np.zeros((B, T, n))
    for t in range(T):
        a = xw[:, t]
        rs = s @ p["U"][:, :2 * n]
        z = sigmoid(a[:, :n] + rs[:, :n])
        r = sigmoid(a[:, n:2 * n] + rs[:, n:])
        c = np.tanh(a[:, 2 * n:] + (r * s) @ p["U"][:, 2 * n:])
        s_new = z * s + (1 - z) * c
        cache.append((s, z, r, c))
        s = s_new
        S[:, t] = s
    y = sigmoid(S @ p["Wo"] + p["bo"])[..., 0]
    return y, (X, h1, S, cache)


def backward(p, y, target, mask, cache):
    X, h1, S, steps = cache
    B, T, _ = X.shape
    n = NGRU
    norm = max(mask.sum(), 1.0)
    dlogit = (y - target) * mask / norm  # cross-entropy through the sigmoid
    g = {k: np.zeros_like(v) for k, v in p.items()}
    g["Wo"] = np.einsum("btn,bt->n", S, dlogit)[:, None]
    g["bo"] = np.array([dlogit.sum()])
    dS = dlogit[..., None] * p["Wo"][:, 0]
    dxw = np.zeros((B, T, 3 * n))
    ds = np.zeros((B, n))
    Uzr = p["U"][:, :2 * n]
    Uh = p["U"][:, 2 * n:]
    for t in reversed(range(T)):
        s, z, r, c = steps[t]
        ds = ds + dS[:, t]
        dz = ds * (s - c) * z * (1 - z)
        dc = ds * (1 - z) * (1 - c * c)
        drs = dc @ Uh.T
        dr = drs * s * r * (1 - r)
        g["U"][:, 2 * n:] += (r * s).T @ dc
        dzr = np.concatenate([dz, dr], axis=1)
        g["U"][:, :2 * n] += s.T @ dzr
        dxw[:, t] = np.concatenate([dz, dr, dc], axis=1)
        ds = ds * z + drs * r + dzr @ Uzr.T
    g["W"] = np.einsum("bti,btj->ij", h1, dxw)
    g["b"] = dxw.sum(axis=(0, 1))
    dh1 = dxw @ p["W"].T * (1 - h1 * h1)
    g["W0"] = np.einsum("bti,btj->ij", X, dh1)
    g["b0"] = dh1.sum(axis=(0, 1))
    return g


def train(X, Y, M, rng, epochs, name):
    p = init_params(rng)
    m = {k: np.zeros_like(v) for k, v in p.items()}
    v = {k: np.zeros_like(v) for k, v in p.items()}
    step = 0
    window = 100
    B = 16
    S, T, _ = X.shape
    for epoch in range(epochs):
        order = rng.permutation(S)
        lr = 3e-3 if epoch < epochs * 0.7 else 1e-3
        total, count = 0.0, 0
        for i in range(0, S, B):
            idx = order[i:i + B]
            s = np.zeros((len(idx), NGRU))
            for t0 in range(0, T - window + 1, window):
                xb = X[idx, t0:t0 + window]
                yb = Y[idx, t0:t0 + window]
                mb = M[idx, t0:t0 + window]
                y, cache = forward(p, xb, s)
                s = cache[2][:, -1].copy()
                g = backward(p, y, yb, mb, cache)
                step += 1
                for k in p:
                    m[k] = 0.9 * m[k] + 0.1 * g[k]
                    v[k] = 0.999 * v[k] + 0.001 * g[k] ** 2
                    mh = m[k] / (1 - 0.9 ** step)
                    vh = v[k] / (1 - 0.999 ** step)
                    p[k] -= lr * mh / (np.sqrt(vh) + 1e-8)
                    np.clip(p[k], -1.0, WMAX, out=p[k])
                eps = 1e-7
                total += -np.sum(mb * (yb * np.log(y + eps) + (1 - yb) * np.log(1 - y + eps)))
                count += mb.sum()
        print(f"{name}: epoch {epoch + 1}/{epochs} loss {total / max(count, 1):.4f}",
              file=sys.stderr, flush=True)
    return p


def quantise(p):
    return {k: np.clip(np.round(v * 128), -128, 127).astype(np.int8) for k, v in p.items()}


def accuracy(q, X, Y, M, skip):
    p = {k: v.astype(np.float64) / 128 for k, v in q.items()}
    y, _ = forward(p, X, np.zeros((X.shape[0], NGRU)))
    sel = M[:, skip:] > 0
    yy, tt = y[:, skip:][sel], Y[:, skip:][sel]
    pos = tt > 0.5
    return np.mean(yy[pos] > 0.5), np.mean(yy[~pos] < 0.5)


def c_array(name, values):
    vals = [str(int(x)) for x in values.ravel()]
    lines = []
    for i in range(0, len(vals), 20):
        lines.append("    " + ", ".join(vals[i:i + 20]) + ",")
    return f"const int8_t {name}[{len(vals)}] = {{\n" + "\n".join(lines) + "\n};\n"


def write_weights(path, nets, seed):
    out = [
        "// Generated by tools/musicdet_train/train.py (seed %d); do not edit.\n" % seed,
        "// Weights of the speech/music classifier's two networks, int8 scaled by 1/128.\n",
        '#include "apm/rtc_engine/rtcore/modules/audio_processing/music_detector.h"\n\n',
        "namespace pelmor_apm {\nnamespace {\n\n"]
    for name, q in nets:
        out.append(c_array(f"{name}_in_w", q["W0"]))
        out.append(c_array(f"{name}_in_b", q["b0"]))
        out.append(c_array(f"{name}_gru_w", q["W"]))
        out.append(c_array(f"{name}_gru_r", q["U"]))
        out.append(c_array(f"{name}_gru_b", q["b"]))
        out.append(c_array(f"{name}_out_w", q["Wo"]))
        out.append(c_array(f"{name}_out_b", q["bo"]))
        out.append("\n")
    out.append("}  // namespace\n\nconst MusicDetNetwork kMusicDetNetworks[2] = {\n")
    for name, _ in nets:
        out.append(f"    {{{{{name}_in_b, {name}_in_w, {NFEAT}, {NHID}, 0}},\n"
                   f"     {{{name}_gru_b, {name}_gru_w, {name}_gru_r, {NHID}, {NGRU}}},\n"
                   f"     {{{name}_out_b, {name}_out_w, {NGRU}, 1, 1}}}},\n")
    out.append("};\n\n}  // namespace pelmor_apm\n")
    with open(path, "w") as f:
        f.write("".join(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--features", required=True, help="path of the musicdet_features program")
    ap.add_argument("--out", required=True, help="generated C++ file")
    ap.add_argument("--seed", type=int, default=20)
    ap.add_argument("--streams", type=int, default=96)
    ap.add_argument("--seconds", type=int, default=40)
    ap.add_argument("--epochs", type=int, default=25)
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    pool = make_speech_pool(rng)
    print(f"speech clips: {len(pool)}", file=sys.stderr)
    held = len(pool) // 8  # the last clips make the validation streams only
    X, Ym, Yv, M = build_dataset(a.features, rng, pool[:-held], a.streams, a.seconds)
    Xt, Ymt, Yvt, Mt = build_dataset(a.features, rng, pool[-held:], 12, a.seconds)
    print(f"training analyses: {X.shape[0] * X.shape[1]}", file=sys.stderr)
    nets = []
    for name, Y, Yt in (("music", Ym, Ymt), ("voice", Yv, Yvt)):
        q = quantise(train(X, Y, M, rng, a.epochs, name))
        tp, tn = accuracy(q, Xt, Yt, Mt, 50)
        print(f"{name}: held-out positives {tp:.3f}, negatives {tn:.3f}", file=sys.stderr)
        nets.append((name, q))
    write_weights(a.out, nets, a.seed)


if __name__ == "__main__":
    main()
