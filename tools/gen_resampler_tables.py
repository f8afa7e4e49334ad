#!/usr/bin/env python3
"""Designs the fixed-point filter tables of the general resampler and writes them as C++.

Usage: tools/gen_resampler_tables.py > \
    src/apm/rtc_engine/rtcore/modules/audio_processing/resampler_tables.cc

Plain Python 3 (no third-party modules), deterministic. Three families:

1. The 144-phase interpolation table (3 Q15 coefficients per phase; phase p uses row p for
   its first three taps and row 143 - p mirrored for its last three). Prototype: a
   Kaiser-windowed sinc over six input samples, g(t) = sinc(2 fc t) * kaiser(t / 3, beta),
   sampled for phase p at t = (k - 2) - (p + 0.5) / 144, k = 0..5. The cutoff fc and beta are
   the grid point whose design comes closest to the fixed first row (-647, 1884, 30078), which
   is then kept verbatim. Every phase is rounded and normalised to a tap sum of 32768 (unit
   gain at DC as the kernel computes it; the residual goes to the largest tap).

2. The ARMA4 anti-aliasing filters of the 441-based ratios r = 80, 120, 160, 240 and
   320 / 441: a fourth-order inverse-Chebyshev low-pass (two second-order sections, zeros on
   the unit circle) with the stopband edge at 1.15 x the output Nyquist frequency and 40 dB
   attenuation, made by the bilinear transform of the analog sections. Each section becomes
   (1 + b1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2) with c0 = 16384 b1, c2 = -16384 a1,
   c3 = -16384 a2 (section 1) and c1, c4, c5 likewise (section 2); c6 = 65536 / H(1) makes the
   DC gain one.

3. The decimation tables for the ratios 3/4, 2/3, 3/8 and 1/3 (the 1/2 table is fixed): a
   second-order all-pole resonator (c0 = -16384 a1, c1 = -16384 a2) followed by a 12-tap
   polyphase FIR with F fractions (a symmetric prototype of 12 F taps at F x the input rate;
   fraction p uses prototype taps F j + F - 1 - p). For every resonator on a grid of pole
   radius and angle near the band edge, the prototype is the weighted least-squares fit of
   resonator x prototype to an ideal low-pass (passband to 0.85 x the output Nyquist
   frequency and stopband from 1.15 x for 3/4 and 2/3; 0.75 x and 1.2 x for the narrower 3/8
   and 1/3; stopband weighted 30 times); the grid point with the deepest stopband whose
   passband ripple stays within 0.5 dB wins. Each fraction is scaled
   to unit DC gain and rounded.
"""

import cmath
import math
import sys

FIRST_ROW = (-647, 1884, 30078)
HALF_TABLE = (2415, -13101, 158, -295, -400, 1265, 4832, 7968)
PHASES = 144


def bessel_i0(x):
    s, term, k = 1.0, 1.0, 1
    while term > 1e-12 * s:
        term *= (x / (2 * k)) ** 2
        s += term
        k += 1
    return s


def kaiser(u, beta):
    if abs(u) >= 1.0:
        return 0.0
    return bessel_i0(beta * math.sqrt(1 - u * u)) / bessel_i0(beta)


def sinc(x):
    return 1.0 if x == 0 else math.sin(math.pi * x) / (math.pi * x)


# ---------------------------------------------------------------- interpolation table
def interp_phase(p, fc, beta):
    f = (p + 0.5) / PHASES
    return [2 * fc * sinc(2 * fc * t) * kaiser(t / 3.0, beta) for t in ((k - 2) - f for k in range(6))]


def design_interpolation():
    best = None
    for i in range(300, 500):
        fc = i / 1000.0
        for j in range(0, 80):
            beta = j / 10.0
            h = interp_phase(0, fc, beta)
            s = sum(h)
            row = [32768 * v / s for v in h[:3]]
            err = sum((a - b) ** 2 for a, b in zip(row, FIRST_ROW))
            if best is None or err < best[0]:
                best = (err, fc, beta)
    _, fc, beta = best
    rows = [None] * PHASES
    for p in range(PHASES // 2):
        q = PHASES - 1 - p
        h = interp_phase(p, fc, beta)
        s = sum(h)
        taps = [int(round(32768 * v / s)) for v in h]
        if p == 0:
            taps[:3] = FIRST_ROW
        # taps[3..5] are row q's coefficients 2, 1, 0.
        resid = 32768 - sum(taps)
        k = max(range(3, 6), key=lambda i: abs(taps[i])) if p == 0 else max(range(6), key=lambda i: abs(taps[i]))
        taps[k] += resid
        rows[p] = taps[:3]
        rows[q] = [taps[5], taps[4], taps[3]]
    return rows, fc, beta


# ---------------------------------------------------------------- ARMA4 (inverse Chebyshev)
def bilinear2(num, den):
    # (1 - z^-1)^j (1 + z^-1)^(2 - j) for j = 0, 1, 2.
    m = [[1, 2, 1], [1, 0, -1], [1, -2, 1]]
    b = [sum(num[j] * m[j][i] for j in range(3)) for i in range(3)]
    a = [sum(den[j] * m[j][i] for j in range(3)) for i in range(3)]
    return [v / a[0] for v in b], [v / a[0] for v in a]


def cheby2_sections(order, fp, fs, atten):
    wp, ws = math.tan(math.pi * fp), math.tan(math.pi * fs)
    g = ws / wp
    c = 10 ** (atten / 20.0)
    d = (c + math.sqrt(c * c - 1)) ** (1.0 / order)
    sh, ch = (1 / d - d) / 2, (1 / d + d) / 2
    out = []
    for k in range(order // 2):
        th = (2 * k + 1) * math.pi / (2 * order)
        t, u = ch * math.cos(th), sh * math.sin(th)
        v = t * t + u * u
        sigma = g * u / v
        P = sigma ** 2 + (g * t / v) ** 2
        Z = (g / math.cos(th)) ** 2
        num = [P * Z, 0.0, P / (wp * wp)]
        den = [P * Z, -2 * sigma * Z / wp, Z / (wp * wp)]
        out.append(bilinear2(num, den))
    return out


def design_arma4(ratio):
    fs = 1.15 * ratio / 2
    # fda-style edges: the passband edge parameter only scales the analog prototype; with
    # g = ws / wp the stopband edge lands at fs.
    secs = cheby2_sections(4, fs / 2.0, fs, 40.0)
    coefs = []
    dc = 1.0
    for b, a in secs:
        b1 = b[1] / b[0]
        coefs.append((b1, a[1], a[2]))
        dc *= (2 + b1) / (1 + a[1] + a[2])
    (b1, a1, a2), (b1b, a1b, a2b) = coefs
    c = [b1 * 16384, b1b * 16384, -a1 * 16384, -a2 * 16384, -a1b * 16384, -a2b * 16384,
         65536 / dc]
    return [int(round(v)) for v in c]


def arma4_response(c, f):
    z = cmath.exp(-2j * math.pi * f)
    h1 = (1 + c[0] / 16384 * z + z * z) / (1 - c[2] / 16384 * z - c[3] / 16384 * z * z)
    h2 = (1 + c[1] / 16384 * z + z * z) / (1 - c[4] / 16384 * z - c[5] / 16384 * z * z)
    return h1 * h2 * c[6] / 65536


# ---------------------------------------------------------------- decimation tables
def solve(mat, rhs):
    n = len(rhs)
    m = [row[:] + [r] for row, r in zip(mat, rhs)]
    for i in range(n):
        piv = max(range(i, n), key=lambda r: abs(m[r][i]))
        m[i], m[piv] = m[piv], m[i]
        for r in range(n):
            if r != i:
                f = m[r][i] / m[i][i]
                for k in range(i, n + 1):
                    m[r][k] -= f * m[i][k]
    return [m[i][n] / m[i][i] for i in range(n)]


def ar2_response(r, th, f):
    z = cmath.exp(-2j * math.pi * f)
    return 1 / (1 - 2 * r * math.cos(th) * z + r * r * z * z)


def proto_response(half, f):
    # Symmetric prototype of 2 * len(half) taps, half[i] = tap i = tap N-1-i.
    n = 2 * len(half)
    s = 0j
    for i, v in enumerate(half):
        s += v * (cmath.exp(-2j * math.pi * f * i) + cmath.exp(-2j * math.pi * f * (n - 1 - i)))
    return s * cmath.exp(2j * math.pi * f * (n - 1) / 2)  # zero-phase


def fit_prototype(F, r, th, fp, fs, grid):
    nh = 6 * F
    n = 2 * nh
    rows, rhs, w = [], [], []
    for k in range(grid + 1):
        nu = 0.5 * k / grid  # cycles per prototype sample
        f_in = nu * F        # in input-rate units
        if fp < f_in < fs:
            continue
        ar = abs(ar2_response(r, th, f_in))
        basis = [2 * math.cos(2 * math.pi * nu * (i - (n - 1) / 2.0)) * ar for i in range(nh)]
        rows.append(basis)
        rhs.append(F * 1.0 if f_in <= fp else 0.0)
        w.append(1.0 if f_in <= fp else 30.0)
    ata = [[sum(w[k] * rows[k][i] * rows[k][j] for k in range(len(rows))) for j in range(nh)]
           for i in range(nh)]
    atb = [sum(w[k] * rows[k][i] * rhs[k] for k in range(len(rows))) for i in range(nh)]
    return solve(ata, atb)


def quantise_decimator(F, r, th, half):
    a1, a2 = -2 * r * math.cos(th), r * r
    c0, c1 = int(round(-a1 * 16384)), int(round(-a2 * 16384))
    ar_dc = 1 / (1 - c0 / 16384 - c1 / 16384)
    n = 12 * F
    proto = [half[i] if i < n // 2 else half[n - 1 - i] for i in range(n)]
    frac = [[proto[F * j + F - 1 - p] for j in range(6)] for p in range(F)]
    target = 16384 / ar_dc
    out = [None] * F
    for p in range(F):
        q = F - 1 - p
        if out[p] is not None:
            continue
        s = sum(frac[p]) + sum(frac[q])
        if p == q:
            cp = [int(round(v * target / s)) for v in frac[p]]
            resid = int(round(target)) - 2 * sum(cp)
            cp[5] += resid // 2
            out[p] = cp
        else:
            cp = [int(round(v * target / s)) for v in frac[p]]
            cq = [int(round(v * target / s)) for v in frac[q]]
            cq[5] += int(round(target)) - sum(cp) - sum(cq)
            out[p], out[q] = cp, cq
    table = [c0, c1]
    for p in range(F):
        table += out[p]
    return table


def decimator_response(table, F, f_in):
    """Response of the quantised resonator and the prototype rebuilt from the fractions."""
    c0, c1 = table[0], table[1]
    z = cmath.exp(-2j * math.pi * f_in)
    ar = 1 / (1 - c0 / 16384 * z - c1 / 16384 * z * z)
    n = 12 * F
    proto = [0] * n
    for p in range(F):
        cp = table[2 + 6 * p: 8 + 6 * p]
        for j in range(6):
            proto[F * j + F - 1 - p] = cp[j]
            proto[n - 1 - (F * j + F - 1 - p)] = cp[j]
    nu = f_in / F
    s = sum(v * cmath.exp(-2j * math.pi * nu * m) for m, v in enumerate(proto))
    return abs(ar * s) / 16384 / F


def decimator_figures(table, F, cutoff, pf, sf):
    pb = [decimator_response(table, F, cutoff * pf * k / 40) for k in range(41)]
    ripple = 20 * math.log10(max(pb) / min(pb))
    sb = max(decimator_response(table, F, cutoff * sf + (F / 2 - cutoff * sf) * k / 200)
             for k in range(201))
    return ripple, -20 * math.log10(sb)


def design_decimator(F, ratio, pf, sf):
    cutoff = ratio / 2.0  # output Nyquist in input-rate units
    fp, fs = pf * cutoff, sf * cutoff
    best = None
    for ri in range(0, 12):
        r = 0.5 + 0.04 * ri
        for ti in range(0, 12):
            th = 2 * math.pi * cutoff * (0.6 + 0.05 * ti)
            half = fit_prototype(F, r, th, fp, fs, 40 * F)
            table = quantise_decimator(F, r, th, half)
            if any(abs(v) > 32767 for v in table):
                continue
            ripple, atten = decimator_figures(table, F, cutoff, pf, sf)
            if ripple > 0.5:
                continue
            if best is None or atten > best[0]:
                best = (atten, ripple, table, r, th / (2 * math.pi))
    return best


def fmt(values, per_line=8, indent="    "):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append(indent + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def main():
    rows, fc, beta = design_interpolation()
    out = []
    out.append("// Generated by tools/gen_resampler_tables.py; do not edit by hand. The design method")
    out.append("// and the measured figures are in the script and below.")
    out.append('#include "apm/rtc_engine/rtcore/modules/audio_processing/resampler_tables.h"')
    out.append("")
    out.append("namespace pelmor_apm {")
    out.append("")
    out.append("// clang-format off")
    out.append("")
    out.append("// 2:1 decimation (fixed values).")
    out.append("const int16_t kResampler1_2Coefs[2 + 6] = {")
    out.append(fmt(list(HALF_TABLE)))
    out.append("};")
    for name, F, ratio, pf, sf in (("3_4", 3, 0.75, 0.8, 1.15), ("2_3", 2, 2 / 3, 0.8, 1.15),
                                   ("3_8", 3, 0.375, 0.75, 1.2), ("1_3", 1, 1 / 3, 0.75, 1.2)):
        atten, ripple, table, r, th = design_decimator(F, ratio, pf, sf)
        out.append("")
        out.append("// %s: resonator radius %.2f at %.4f cycles/sample; passband ripple %.2f dB to"
                   % (name.replace("_", "/"), r, th, ripple))
        out.append("// %.2f x output Nyquist, stopband %.1f dB from %.2f x." % (pf, atten, sf))
        out.append("const int16_t kResampler%sCoefs[2 + 6 * %d] = {" % (name, F))
        out.append(fmt(table))
        out.append("};")
        print("decimator %s: ripple %.3f dB stop %.1f dB r=%.2f th=%.4f" % (name, ripple, atten, r, th),
              file=sys.stderr)
    for num in (80, 120, 160, 240, 320):
        c = design_arma4(num / 441.0)
        cut = num / 441.0 / 2
        pb = [abs(arma4_response(c, cut * 0.5 * k / 20)) for k in range(21)]
        sb = max(abs(arma4_response(c, cut * 1.15 + (0.5 - cut * 1.15) * k / 200)) for k in range(201))
        m3 = next(k for k in range(2000) if abs(arma4_response(c, cut * k / 1000)) < 0.7071)
        out.append("")
        out.append("// ARMA4 for %d/441: -3 dB at %.2f x output Nyquist, stopband %.1f dB from 1.15 x."
                   % (num, m3 / 1000.0, -20 * math.log10(sb)))
        out.append("const int16_t kResamplerARMA4_%d_441[7] = {" % num)
        out.append(fmt(c))
        out.append("};")
        print("arma4 %d: -3dB at %.2f, ripple(0.5) %.2f dB, stop %.1f dB" %
              (num, m3 / 1000.0, 20 * math.log10(max(pb) / min(pb)), -20 * math.log10(sb)),
              file=sys.stderr)
    out.append("")
    out.append("// 144-phase interpolation: Kaiser-windowed sinc, fc %.3f, beta %.1f (row 0 fixed)."
               % (fc, beta))
    out.append("const int16_t kResamplerFracFIR144[144][3] = {")
    for r in rows:
        out.append("    {%d, %d, %d}," % tuple(r))
    out.append("};")
    out.append("// clang-format on")
    out.append("")
    out.append("}  // namespace pelmor_apm")
    print("\n".join(out))
    print("interpolation fc %.3f beta %.1f" % (fc, beta), file=sys.stderr)


if __name__ == "__main__":
    main()
