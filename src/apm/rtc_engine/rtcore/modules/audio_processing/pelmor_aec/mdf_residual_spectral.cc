// Spectral residual echo estimator: per bin, how much echo the canceller's output still
// carries, from a reference spectrum built on the echo estimate, the coherence of reference,
// microphone and output, a low-band energy balance, a far-activity detector, a double-talk
// count and a tracked output noise floor.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf_internal.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/real_fft_wrap.h"

namespace pelmor_apm {
namespace {

// Keeps quotients and logarithms finite when a power is zero.
constexpr float kEps = 1e-10f;
constexpr float kSmooth = 0.9f;
constexpr float kSumWeight = 0.100000024f;             // 1 - 0.9 in float
constexpr float kFullScalePower = 1.f / 1073741824.f;  // 2^-30
constexpr int kFarCountdown = 150;
constexpr float kFloorMinDb = -40.f;
constexpr float kFloorMaxDb = -30.f;

float Smooth(float old_value, float value) { return kSmooth * old_value + (1.f - kSmooth) * value; }

// Level relative to a squared amplitude of 32768: that power gives 0 dB, 1073741 about -30 dB, and
// zero -100 dB.
float Db(float power) { return 10.f * std::log10(power * kFullScalePower + kEps); }

float FloorDb(float power) { return std::min(kFloorMaxDb, std::max(kFloorMinDb, Db(power))); }

// Bin k of a packed spectrum of N reals as (re, im).
void Bin(const float* P, int k, int N, float* re, float* im) {
  // For N = 8, bin 3 is at indices 5 and 6 and the real bin 4 at index 7.
  if (k == 0) {
    *re = P[0];
    *im = 0.f;
  } else if (k == N / 2) {
    *re = P[N - 1];
    *im = 0.f;
  } else {
    *re = P[2 * k - 1];
    *im = P[2 * k];
  }
}

// Windowed forward transform of 2n values into `spectrum` and its bin powers.
void Spectrum(EchoState* st, const float* signal, float* spectrum, float* power) {
  const int N = st->window_size;
  for (int i = 0; i < N; ++i) spectrum[i] = st->window[i] * signal[i];
  spx_fft(st->spx, spectrum, spectrum);
  mdf_power_spectrum(spectrum, power, N);
}

// Smooths the power of a and b and their cross spectrum a conj(b), bin by bin.
void SmoothCross(const float* a, const float* b, int N, float* s_aa, float* s_bb, float* s_ab) {
  for (int k = 0; k <= N / 2; ++k) {
    float ar, ai, br, bi;
    Bin(a, k, N, &ar, &ai);
    Bin(b, k, N, &br, &bi);
    s_aa[k] = Smooth(s_aa[k], ar * ar + ai * ai);
    // Null when the caller has already smoothed the power of b in this frame; a second pass would
    // age it twice.
    if (s_bb != nullptr) s_bb[k] = Smooth(s_bb[k], br * br + bi * bi);
    s_ab[2 * k] = Smooth(s_ab[2 * k], ar * br + ai * bi);
    s_ab[2 * k + 1] = Smooth(s_ab[2 * k + 1], ai * br - ar * bi);
  }
}

// Squared coherence, which depends on its inputs being averaged over frames: after a single frame
// from zero it is about 1 wherever there is noticeable power, even for unrelated signals.
float Coh(const float* s_ab, int k, float s_aa, float s_bb) {
  const float re = s_ab[2 * k];
  const float im = s_ab[2 * k + 1];
  return (re * re + im * im) / (s_aa * s_bb + kEps);
}

}  // namespace

// Reads frame_size, window_size and sampling_rate, so they must be set first. Counters such as
// dt_count and hold_count are not assigned here.
void spectral_residual_init(EchoState* st) {
  SpectralResidualState& sr = st->sr;
  const int bins = st->frame_size + 1;
  for (auto* v : {&sr.D, &sr.P, &sr.D2, &sr.P2, &sr.peak_hold, &sr.first_stage, &sr.s_nn, &sr.s_oo,
                  &sr.s_rr, &sr.s_vv, &sr.s_rr2}) {
    v->assign(bins, 0.f);
  }
  // These hold a re/im pair for DC and Nyquist too, hence 2(n + 1) floats, unlike the 2n of a
  // packed spectrum.
  for (auto* v : {&sr.s_nr, &sr.s_or, &sr.s_vr}) v->assign(2 * bins, 0.f);
  sr.mag_ref.assign(st->window_size, 0.f);
  sr.countdown = kFarCountdown;
  // The floor starts at its lowest level so that it never leaves its range.
  sr.floor_db = kFloorMinDb;
  sr.level.channels = 1;
  sr.level.rate = st->sampling_rate;
  sr.level.param2 = 0.05f;
  sr.level.release_ms = 100.f;
  envelope_cfg(&sr.level);
  envelope_reset(&sr.level);
  sr.vad.channels = 1;
  sr.vad.rate = st->sampling_rate;
  levelvad_cfg(&sr.vad);
  levelvad_reset(&sr.vad);
}

// Clears only the smoothed spectra and the two time-domain coherences. The far countdown, level
// detectors, noise floor, peak hold and hold count carry on across a canceller reset.
void spectral_residual_reset(EchoState* st) {
  SpectralResidualState& sr = st->sr;
  st->c1s = 0.f;
  st->c2s = 0.f;
  for (auto* v :
       {&sr.s_nn, &sr.s_oo, &sr.s_rr, &sr.s_nr, &sr.s_or, &sr.s_vv, &sr.s_rr2, &sr.s_vr}) {
    std::fill(v->begin(), v->end(), 0.f);
  }
}

// Call once per frame, since each call advances counters and smoothed values. The output power of
// a bin is the ceiling of its residual; the steps decide how far below it a scaled reference may
// stay. noise is read from bin lo to hi - 1.
void mdf_residual_spectral(EchoState* st, float* residual, const int16_t* /*frame*/,
                           const float* noise) {
  SpectralResidualState& sr = st->sr;
  const int n = st->frame_size;
  const int N = st->window_size;
  const int rate = st->sampling_rate;
  // Bins near 100, 500 and 1000 Hz; b2 rounds down because its division is in integers. N = 512 at
  // 16000 Hz gives lo = 3, hi = 16 and b2 = 32.
  const int lo = static_cast<int>(N * 100.f / rate + 0.5f);
  const int hi = static_cast<int>(N * 500.f / rate + 0.5f);
  const int b2 = static_cast<int>(static_cast<float>(N * 1000 / rate) + 0.5f);
  const float* x = st->x.data();
  const float* he = st->echo_de.data();
  const float* near = st->near_hist.data();
  const float* out = st->out_hist.data();

  // 1-3: far level, its onset hangover, and activity of far plus echo.
  int16_t far16[256], mix16[256];
  // The stack buffers fit the largest frame that can be created, 256 samples; the arrays of 512
  // and 257 below rest on the same limit.
  for (int i = 0; i < n; ++i) {
    far16[i] = static_cast<int16_t>(static_cast<int32_t>(st->far_hist[n + i]));
    int16_t m = static_cast<int16_t>(static_cast<int32_t>(st->far_hist[n + i] + he[n + i]));
    mix16[i] = m == -32768 ? -32767 : m;
  }
  const float level = envelopeagvdb_proc(&sr.level, far16, n, nullptr);
  const int active = level > -28.f;
  // A rise through -28 dB arms nine frames, this one included, in which the scale s is forced to
  // 120.
  if (!sr.far_active && active) {
    sr.hangover = 9;
  } else if (sr.hangover > 0) {
    --sr.hangover;
  }
  sr.far_active = active;
  const int vad = levelvad_proc(&sr.vad, mix16, n);

  // 4: far magnitude and the one-time activity countdown.
  float m = 0.f;
  for (int i = 0; i < n; ++i) {
    const float ax = std::fabs(x[i]);
    // A NaN echo sample counts as the far sample alone; a NaN that got into far_mag would never
    // decay.
    m += std::isnan(he[i]) ? ax : std::max(ax, std::fabs(he[i]));
  }
  m /= n;
  // Fast attack and slow release: from 0, a frame averaging 300 gives 270 at once, while a fall
  // covers only a tenth of the gap per frame.
  sr.far_mag = m > sr.far_mag ? 0.9f * m + 0.1f * sr.far_mag : 0.1f * m + 0.9f * sr.far_mag;
  // Each frame above 200 uses up one count and renews a window of 62 frames. ready is set once,
  // when the count reaches 0.
  if (sr.far_mag > 200.f && sr.countdown > 0) {
    sr.act_window = 62;
    if (--sr.countdown == 0) sr.ready = 1;
  }
  const int wnd = sr.act_window;
  if (sr.act_window > 0) --sr.act_window;

  // 5-6: reference signal and its magnitude history.
  float* r = st->wtmp.data();
  // r borrows the canceller's scratch buffer wtmp, so its former contents are lost.
  if (st->residual_mode == 0) {
    for (int i = 0; i < N; ++i) r[i] = 0.01f * he[i];
  } else if (sr.countdown > 0 && (!st->adapted || wnd > 0)) {
    // Before the countdown ends, an unadapted filter's estimate may miss echo, so the larger of
    // far and echo is taken per sample. An adapted filter gets a tenth of far mixed in while the
    // window is open.
    for (int i = 0; i < N; ++i) {
      if (st->adapted) {
        r[i] = 0.1f * x[i] + 0.9f * he[i];
      } else {
        r[i] = std::fabs(x[i]) >= std::fabs(he[i]) ? x[i] : he[i];
      }
    }
  } else {
    std::memcpy(r, he, sizeof(float) * N);
  }
  // The older half keeps the magnitudes of the previous call, which may come from a different mix
  // of far and echo.
  std::memmove(sr.mag_ref.data(), sr.mag_ref.data() + n, sizeof(float) * n);
  for (int i = 0; i < n; ++i) sr.mag_ref[n + i] = std::fabs(r[n + i]);

  // 7: time-domain coherences.
  st->c1s = Smooth(st->c1s, mdf_coherence(he, near, N));
  st->c2s = Smooth(st->c2s, mdf_coherence(he, out, N));
  const float c1s = st->c1s;
  const float c2s = st->c2s;

  // 8-9: spectra, smoothed cross spectra and their coherences.
  float R[512], A[512], O[512], X[512];
  float PR[257], PA[257], PO[257], PN[257], PR0[257], Cg[257], Cor[257];
  Spectrum(st, r, R, PR);
  // The canceller's Y now holds the reference spectrum, not what it held before the call.
  std::memcpy(st->Y.data(), R, sizeof(float) * N);
  Spectrum(st, sr.mag_ref.data(), A, PA);
  Spectrum(st, out, O, PO);
  Spectrum(st, near, X, PN);
  SmoothCross(X, R, N, sr.s_nn.data(), sr.s_rr.data(), sr.s_nr.data());
  SmoothCross(O, R, N, sr.s_oo.data(), nullptr, sr.s_or.data());
  float coh_nr = 0.f, coh_or = 0.f;
  for (int k = 0; k <= n; ++k) {
    coh_nr += Coh(sr.s_nr.data(), k, sr.s_nn[k], sr.s_rr[k]);
    Cor[k] = Coh(sr.s_or.data(), k, sr.s_rr[k], sr.s_oo[k]);
    coh_or += Cor[k];
  }
  coh_nr /= n + 1;
  coh_or /= n + 1;

  // 10-12: echo return loss enhancement and the reference scale.
  float e_near = 0.f, e_out = 0.f;
  for (int i = 0; i < n; ++i) {
    e_near += near[n + i] * near[n + i];
    e_out += out[n + i] * out[n + i];
  }
  const float g =
      std::min(30.f, 10.f * std::log10(e_near + kEps) - 10.f * std::log10(e_out + kEps));
  // g is the drop from microphone to output in dB. An output louder than the microphone replaces
  // the smoothed value at once, doubled: -3 dB gives -6.
  sr.erle = g < 0.f ? 2.f * g : Smooth(sr.erle, g);
  const float Q = std::min(16.f, st->Pey * (1.f / 16384.f));
  // Lifts the reference in bins where the output is stronger than the microphone: t = 2, PR = 1,
  // PA = 4 and coh_or = 0.5 give max(1, 8) * 0.5 * 10 = 40. N >= 16 ensures that bin 8 exists.
  if (c1s > 0.1f && coh_or > 0.1f && (g < 0.f || Q > 1.f) && N >= 16) {
    for (int k = 8; k <= std::max(8, n); ++k) {
      if (PN[k] <= 0.f) continue;
      const float t = PO[k] / PN[k];
      if (t > 1.f) PR[k] = std::max(PR[k], t * PA[k]) * coh_or * 10.f;
    }
  }
  const float G = std::pow(10.f, g / 20.f);
  float sum_pr = 0.f, sum_po = 0.f;
  for (int k = lo; k <= hi; ++k) {
    sum_pr += PR[k];
    sum_po += PO[k];
  }
  const float ratio = sum_pr / (sum_po + kEps);
  float s = ratio > 1.f && Q > 1.f ? std::min(1.f, ratio / (G + kEps)) : Q * ratio / (G + kEps);
  if (sr.hangover > 0) {
    s = 120.f;
  } else {
    // Ties the scale to the output coherence: coh_or = 0.2 keeps s between 0.2 and 20.
    s = std::min(std::max(s, coh_or), 100.f * coh_or);
  }
  // Applied after the clamp so that it can exceed it: before adaptation, c1s = 0.05 already allows
  // 50.
  if (!st->adapted) s = std::max(s, 1000.f * c1s);

  // 13-15: low-band balance and the echo factor.
  std::memcpy(PR0, PR, sizeof(float) * (n + 1));
  float sum_po_lo = 0.f, sum_ratio_lo = 0.f, noise_sum = 0.f;
  for (int k = lo; k < hi; ++k) {
    // gR matches the reference to the output but stays within s, so the part of PO left
    // unexplained does not go negative beyond rounding.
    const float gR = std::min(PO[k] / (PR0[k] + kEps), s);
    sr.D[k] = Smooth(sr.D[k], PO[k] - gR * PR0[k]);
    sr.P[k] = Smooth(sr.P[k], PO[k]);
    sum_po_lo += PO[k];
    // Weights output power by its smoothed unexplained share; r1 is thus near 0 when the reference
    // accounts for the low band and near 1 when it does not.
    sum_ratio_lo += sr.D[k] / (sr.P[k] + kEps) * PO[k];
    noise_sum += noise[k];
  }
  sr.lo_sum1 = kSmooth * sr.lo_sum1 + kSumWeight * sum_po_lo;
  sr.lo_sum2 = kSmooth * sr.lo_sum2 + kSumWeight * sum_ratio_lo;
  const float r1 = sr.lo_sum2 / (sr.lo_sum1 + kEps);
  // E falls as r1 grows: r1 = 1 gives about 0.13, 0.1 about 4, and 0.01 about 126, which is cut to
  // 120. The kEps floor keeps the logarithm finite.
  float E = std::pow(10.f, (-15.f * std::log10(std::max(r1, kEps)) - 9.f) / 10.f);
  E = E > 120.f ? 120.f : std::max(E, c2s);
  if (r1 > 0.1f && sr.lo_sum2 / (noise_sum + kEps) > 43.f) E = std::min(E, 4.f);
  // Nothing here resets forced, so this boost is limited to 250 frames in total.
  if (!st->adapted && sr.forced < 250 && level > -60.f && vad) {
    E = std::max(1000.f * c1s, 150.f);
    ++sr.forced;
  }

  // 16: first stage.
  auto limit = [&](int k) { return std::min(PO[k] / (PR0[k] + kEps), Cg[k]) * PR0[k]; };
  // limit reads Cg by reference, so Cg[k] must be set before the call, and later steps need only
  // scale it and call again. With PO = 2 and PR0 = 1, Cg = 5 gives 2 and Cg = 0.5 gives 0.5.
  for (int k = 0; k <= n; ++k) {
    Cg[k] = std::max(Cor[k], 0.1f) * E * 10.f;
    residual[k] = limit(k);
    sr.first_stage[k] = residual[k];
  }

  // 17: coherence of the output weighted by what is left of it.
  const float leak_scale = std::max(1.f, 0.25f * std::max(Q, st->leak_estimate));
  for (int k = 0; k <= n; ++k) {
    const float v = PO[k] > 0.f ? std::max(0.f, (PO[k] - residual[k]) / PO[k]) : 0.f;
    // O is scaled in place, while PO keeps the powers of the unscaled output for the later steps.
    if (k == 0) {
      O[0] *= v;
    } else if (k == n) {
      O[N - 1] *= v;
    } else {
      O[2 * k - 1] *= v;
      O[2 * k] *= v;
    }
  }
  SmoothCross(O, R, N, sr.s_vv.data(), sr.s_rr2.data(), sr.s_vr.data());
  if (coh_or > 0.1f) {
    for (int k = 0; k <= n; ++k) {
      // The floor of 0.1 times 10 is 1 and leak_scale is at least 1, so this stage can only raise
      // the cap set by the first.
      Cg[k] *= std::max(0.1f, Coh(sr.s_vr.data(), k, sr.s_vv[k], sr.s_rr2[k])) * 10.f * leak_scale;
      residual[k] = limit(k);
    }
  }

  // 18: excess of high over low bands.
  int zc = 0;
  // A tone of f Hz gives a rate of about 2f / sampling rate, so 0.2 at 16000 Hz corresponds to
  // 1600 Hz.
  for (int i = 1; i < N; ++i) zc += (out[i] > 0.f) != (out[i - 1] > 0.f);
  const float zc_rate = static_cast<float>(zc) / N;
  const int b =
      static_cast<int>(std::min(4.f * hi, std::max<float>(hi, st->Pey * (1.f / 16384.f))));
  float high = 0.f, low = 0.f;
  for (int k = lo; k <= n; ++k) {
    const float left = std::max(0.f, PO[k] - residual[k]);
    if (k > b) {
      high += left;
    } else {
      low += left;
    }
  }
  // The 1 keeps the quotient finite when nothing is left in the low bands.
  const float F = std::min(1000.f, high / (low + 1.f));
  if (F > 1.f && (!st->adapted || coh_or > 0.05f)) {
    for (int k = 0; k <= n; ++k) {
      Cg[k] *= F;
      residual[k] = limit(k);
    }
  }

  // 19: full-band balance.
  float pow_out = 0.f, excess = 0.f, sum_ratio_fb = 0.f;
  for (int k = 1; k <= n; ++k) {
    sr.D2[k] = Smooth(sr.D2[k], PO[k] - residual[k]);
    sr.P2[k] = Smooth(sr.P2[k], PO[k]);
    sum_ratio_fb += sr.D2[k] / (sr.P2[k] + kEps) * PO[k];
    pow_out += PO[k];
    excess += std::max(0.f, PO[k] - residual[k]);
  }
  sr.fb_sum1 = kSmooth * sr.fb_sum1 + kSumWeight * pow_out;
  sr.fb_sum2 = kSmooth * sr.fb_sum2 + kSumWeight * sum_ratio_fb;
  const float r2 = sr.fb_sum2 / (sr.fb_sum1 + kEps);

  // 20: output noise floor.
  bool floor_updated = false;
  // The floor learns only from frames with little sign of echo and few zero crossings. The two
  // power limits are about -30 and -50 dB on the scale of Db.
  if ((r2 > 0.99f || c1s < 0.1f) && zc_rate < 0.2f &&
      (pow_out > 1073741.f || (pow_out > 10737.f && zc_rate < 0.1f && ratio < 1.f))) {
    sr.floor_power = (sr.floor_power + pow_out) / 2.f;
    sr.floor_db = FloorDb(sr.floor_power);
    floor_updated = true;
  }

  // 21-22: double talk.
  const float Lx = Db(excess);
  const float Lo = Db(pow_out);
  bool double_talk = false;
  if (Lx > -80.f && ratio > 0.f) {
    // Lo - Lx is how far the residual lowers the output level. Lo = -42, Lx = -44 and r2 = 0.2
    // meet the second condition: 2 dB is under 3 and 0.2 under 0.25.
    ++sr.dt_count;
    double_talk =
        r2 < 0.1f ||
        (Lx < -40.f && ((Lo - Lx < 3.f && r2 < 0.25f) || (Lo - Lx < 1.5f && r2 < 0.5f))) ||
        (Lx < -50.f && Lo - Lx < 1.f && r2 < 0.7f);
  } else if (sr.dt_count > 0) {
    // Each frame here spends one count, so the decision outlasts its cause by no more frames than
    // were counted.
    if ((Lx < -50.f && r2 < 0.7f) || (Lx < -30.f && Lo - Lx < 6.f && r2 < 0.5f && r1 > r2)) {
      --sr.dt_count;
      double_talk = true;
    } else {
      sr.dt_count = 0;
    }
  }
  // In mode 3, a third consecutive frame with a rising unexplained share and a falling coherence
  // cancels the decision, and with it that cause of full suppression.
  if (st->residual_mode == 3) {
    if (c1s < 0.9f && ((r1 > 0.1f && r1 > sr.prev_r1) || (r2 > 0.1f && r2 > sr.prev_r2)) &&
        (coh_or < sr.prev_coh_or || coh_nr < sr.prev_coh_nr)) {
      sr.mode3_count += 1.f;
      if (sr.mode3_count >= 3.f) {
        sr.dt_count = 0;
        double_talk = false;
      }
    } else {
      sr.mode3_count = 0.f;
    }
  }
  sr.prev_r1 = r1;
  sr.prev_r2 = r2;
  sr.prev_coh_or = coh_or;
  sr.prev_coh_nr = coh_nr;

  // 23: full suppression.
  if (c1s >= 0.98f || double_talk) std::memcpy(residual, PO, sizeof(float) * (n + 1));

  // 24-26: peak hold and the hold count.
  float ex_a = 0.f, ex_b = 0.f, ex_c = 0.f;
  for (int k = 0; k <= n; ++k) {
    // The held residual decays by 0.6 per frame, so a brief dip does not show up as sound left
    // over.
    sr.peak_hold[k] = std::max(0.6f * sr.peak_hold[k], residual[k]);
    const float left = std::max(0.f, PO[k] - sr.peak_hold[k]);
    if (k >= lo && k <= b2) ex_a += left;
    if (k > b2) ex_b += left;
    if (k >= 1) ex_c += left;
  }
  const float Lh = Db(ex_c);
  sr.hold_flag = 0;
  if (c2s <= 0.1f && c1s <= 0.2f) {
    if (sr.hold_count > 0) --sr.hold_count;
  } else {
    int& count = sr.hold_count;
    // The count saturates at 20 and the flag needs 5: from 0, loud frames give 2, 4, 6 and raise
    // it on the third.
    if (Lh >= sr.floor_db) {
      count = std::min(20, count + 2);
    } else if (Lh > -30.f || sr.floor_db - Lh <= 9.f) {
      count = std::min(20, count + 1);
    } else if (Lh > -40.f) {
      if (ratio < 1.f) {
        count = std::min(20, count + 1);
      } else if (count > 0) {
        --count;
      }
    } else if (count > 0) {
      if (Lh > -60.f && (c2s < 0.15f || coh_or < 0.1f) && ratio < 1.f) {
        ++count;
      } else {
        count = count >= 2 ? count - 2 : 0;
      }
    }
    sr.hold_flag = count >= 5;
    // Without fresh evidence the floor power halves, about 3 dB per frame, so an old loud passage
    // stops dominating it.
    if (!floor_updated && count > 0) {
      sr.floor_power /= 2.f;
      sr.floor_db = FloorDb(sr.floor_power);
    }
  }
  // More than twice as much left above b2 as from lo to b2 withdraws the flag and takes up to five
  // counts.
  if (ex_b / (ex_a + 1.f) > 2.f) {
    sr.hold_flag = 0;
    if (sr.hold_count > 0) sr.hold_count = sr.hold_count >= 5 ? sr.hold_count - 5 : 0;
  } else if (sr.hold_flag) {
    // Later stages only raised the residual, so this returns to the lowest estimate, and it also
    // overrides the full suppression of step 23.
    std::memcpy(residual, sr.first_stage.data(), sizeof(float) * (n + 1));
  }
}

}  // namespace pelmor_apm
