// Residual echo suppression of the echo canceller core: after the linear canceller, the
// block's output for every band by one of three methods chosen by `nlpmode`: the residual echo
// preprocessor (0, 3, 5, 6), Wiener-like gains with a start-up hold (4), or coherence-based
// gains with overdrive (1, 2); the last two add comfort noise and synthesise by overlap-add.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/aec_core.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/mdf.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/preprocess.h"

namespace pelmor_apm {
namespace {

// A residual level as stored: loud full-scale input gives levels above the int16 range, which
// must saturate rather than wrap to a negative level that reads as no residual at all.
int16_t StoredLevel(float level) { return level < 32767.f ? static_cast<int16_t>(level) : 32767; }

constexpr float kMinOverdriveNormal[3] = {1.f, 2.f, 5.f};
constexpr float kMinOverdriveExtended[4] = {3.f, 6.f, 15.f, 30.f};
// Targets as natural logarithms: dividing one by ln(gain) gives the exponent that brings that gain
// to e^target, for example e^-11.5, about 0.00001.
constexpr float kTargetSupp[4] = {-6.9f, -11.5f, -18.4f, -30.4f};

float Clamp16(float v) { return std::min(32767.f, std::max(-32768.f, v)); }

void Window(const float* p, const float* q, float out[PART_LEN2]) {
  const float* h = AecSqrtHanning();
  for (int i = 0; i < PART_LEN; ++i) {
    out[i] = p[i] * h[i];
    out[PART_LEN + i] = q[i] * h[PART_LEN - i];
  }
}

void WindowedSpectrum(AecCore* core, const float* p, const float* q, float spectrum[2][PART_LEN1],
                      float* mag) {
  float t[PART_LEN2];
  Window(p, q, t);
  AecTimeToFrequency(&core->transform, t, spectrum, mag);
}

float MinOverdrive(const AecCore* core, int index) {
  if (core->extendedFilter) return kMinOverdriveExtended[std::min(index, 3)];
  return kMinOverdriveNormal[std::min(index, 2)];
}

// Smoothed level of the far end and echo estimate; while it is loud and the countdown runs,
// the hold covers the next blocks. Returns 1 while the hold applies.
int HoldStep(AecCore* core, const float* f, const float* y) {
  float m = 0.f;
  for (int i = 0; i < PART_LEN; ++i) m += std::max(std::fabs(f[i]), std::fabs(y[i]));
  m /= PART_LEN;
  // Rises with weight 0.9 and falls with weight 0.1, so one loud block lifts the level almost at
  // once and short pauses barely lower it.
  core->holdLevel =
      m > core->holdLevel ? 0.9f * m + 0.1f * core->holdLevel : 0.1f * m + 0.9f * core->holdLevel;
  if (core->holdLevel > 500.f && core->startupCountdown > 0) {
    // Reloaded on each loud block while the countdown lasts: 125 blocks for mult 1, 62 for mult 2.
    // The final reload still runs out after the countdown has reached 0.
    core->holdBlocks = 125 / core->mult;
    if (--core->startupCountdown == 0) core->startupDone = 1;
  }
  if (core->holdBlocks > 0) {
    --core->holdBlocks;
    return 1;
  }
  return 0;
}

// Shapes gains as the overdrive kernel does, but with a separate threshold from bin 64 up; the
// value blended in is fb in both halves. At bin 128 with fb 0.5, fbh below 0.9 and s 2, a gain of
// 0.9 becomes 0.4 * 0.5 + 0.6 * 0.9 = 0.74, then 0.74^4 = 0.30.
void TwoThresholdOverdrive(float h[PART_LEN1], float s, float fb, float fbh) {
  const float* w = AecWeightCurve();
  const float* oc = AecOverdriveCurve();
  for (int k = 0; k < PART_LEN1; ++k) {
    const float ref = k < 64 ? fb : fbh;
    if (h[k] > ref) h[k] = w[k] * fb + (1.f - w[k]) * h[k];
    // 1 minus a coherence can come out slightly below 0 through rounding, and pow would then give
    // NaN.
    h[k] = std::pow(std::max(h[k], 0.f), s * oc[k]);
  }
}

// Fills what suppression removed with noise of random phase. Because the gain is sqrt(1 - h^2), a
// bin with h = 0.6 gets 0.8 of the noise amplitude and one with h = 1 gets none. ef is changed in
// place; cn stays zero with a single band.
void ComfortNoise(AecCore* core, const float h[PART_LEN1], float ef[2][PART_LEN1],
                  float cn[2][PART_LEN1]) {
  float noise[2][PART_LEN1] = {};
  for (int k = 1; k < PART_LEN1; ++k) {
    core->seed = (core->seed * 69069u + 1u) & 0x7fffffffu;
    const float r = static_cast<float>(core->seed >> 16);
    const float theta = 2.f * static_cast<float>(M_PI) * r / 32768.f;
    noise[0][k] = std::cos(theta);
    noise[1][k] = k == PART_LEN ? 0.f : -std::sin(theta);
  }
  for (int k = 1; k < PART_LEN1; ++k) {
    const float g = std::sqrt(core->noisePow[k]) * std::sqrt(std::max(1.f - h[k] * h[k], 0.f));
    ef[0][k] += g * noise[0][k];
    ef[1][k] += g * noise[1][k];
  }
  std::memset(cn, 0, sizeof(float) * 2 * PART_LEN1);
  if (core->numBands > 1) {
    float a = 0.f, b = 0.f;
    for (int k = 64; k < PART_LEN1; ++k) {
      a += std::sqrt(std::max(1.f - h[k] * h[k], 0.f));
      b += std::sqrt(core->noisePow[k]);
    }
    a /= 65.f;
    b /= 65.f;
    for (int k = 1; k < PART_LEN1; ++k) {
      cn[0][k] = a * b * noise[0][k];
      cn[1][k] = a * b * noise[1][k];
    }
  }
}

void HighBands(AecCore* core, float gain, const float* cn_time, float out[kAecMaxBands][PART_LEN]) {
  for (size_t b = 1; b < core->numBands; ++b) {
    for (int i = 0; i < PART_LEN; ++i) {
      // Synthesis emits the first half of its frame, which is the previous block, so the upper
      // bands take the previous near block to stay in step.
      float v = core->previousNearBlock[b][i] * gain;
      if (b == 1 && cn_time != nullptr) v += 0.4f * cn_time[i];
      out[b][i] = Clamp16(v);
    }
  }
}

void Synthesis(AecCore* core, const float h[PART_LEN1], float ef[2][PART_LEN1],
               float out[kAecMaxBands][PART_LEN]) {
  float cn[2][PART_LEN1];
  ComfortNoise(core, h, ef, cn);
  float t[PART_LEN2];
  AecFrequencyToTime(&core->transform, ef, t);
  const float* win = AecSqrtHanning();
  for (int i = 0; i < PART_LEN; ++i) {
    // Applies the window a second time: at i = 64 the squared values are 0.5 + 0.5 = 1, so unit
    // gains without noise return the input. The tail was stored unwindowed and gets its falling
    // half here.
    out[0][i] = Clamp16(t[i] * win[i] + core->outBuf[i] * win[PART_LEN - i]);
  }
  std::memcpy(core->outBuf, t + PART_LEN, sizeof(core->outBuf));
  float mean = 0.f;
  for (int k = 64; k < PART_LEN; ++k) mean += h[k];
  core->suppressedMean = mean / 64.f;
  float cn_time[PART_LEN2];
  AecFrequencyToTime(&core->transform, cn, cn_time);
  HighBands(core, core->suppressedMean, cn_time, out);
}

void EchoEstimate(AecCore* core, float y[PART_LEN2], int16_t* adapted) {
  speex_echo_get_estimate(core->mdf, y, nullptr);
  speex_echo_ctl(core->mdf, kEchoGetAdapted, adapted);
}

void SuppressPreprocess(AecCore* core, const float far[PART_LEN2],
                        float out[kAecMaxBands][PART_LEN]) {
  float y[PART_LEN2];
  speex_echo_get_estimate(core->mdf, y, nullptr);
  // Called for its effect on the hold counters and level; the result is not needed in this method.
  HoldStep(core, far, y);
  int16_t e16[PART_LEN];
  for (int i = 0; i < PART_LEN; ++i) {
    const float v = core->errorBuffer[PART_LEN + i];
    // v != v holds only for NaN, which becomes silence. The clamp comes before the cast because
    // converting an out-of-range float to int16 is undefined.
    e16[i] = static_cast<int16_t>(v != v ? 0.f : Clamp16(v));
  }
  speex_preprocess_process(core->preprocess, e16);
  for (int i = 0; i < PART_LEN; ++i) out[0][i] = e16[i];
  float* gains = nullptr;
  speex_preprocess_ctl(core->preprocess, kPreprocessGetGains, &gains);
  float low = 0.f, high = 0.f;
  for (int k = 0; k < 64; ++k) low += gains[k];
  for (int k = 64; k < PART_LEN; ++k) high += gains[k];
  core->suppressedMean = low / 64.f;
  float g = high / 64.f;
  // Strong suppression is deepened for the upper bands: 0.2 becomes 0.008, while 0.3 stays as it
  // is.
  if (g < 0.3f) g = g * g * g;
  HighBands(core, g, nullptr, out);
}

// Falls at once and rises with weight 0.8: from 0.2, a target of 1 gives 0.84 and a target of 0
// gives 0.
void SmoothGain(float* gain, float t) { *gain = t > *gain ? 0.8f * t + 0.2f * *gain : t; }

// Gain from how far the error exceeds the echo estimate. An error 31 times the echo gives t = 30,
// so bias 30 yields 0.5 and bias 100 yields 0.23; an error at or below the echo yields 0.
float GainTerm(const AecCore* core, int k, float offset, float bias) {
  float t = std::max(core->errorSpec[k] / (core->echoSpec[k] + offset) - 1.f, 0.f);
  return t / (bias + t);
}

// Smooths near, echo and error spectra from block to block, turns the excess of error over echo
// into a gain, and applies that gain squared. While the countdown lasts, an unadapted canceller or
// a running hold mixes the far end into the echo estimate and raises the bias. The residual level,
// updated from this block, and the countdown then pick between the start-up and the regular gains.
void SuppressWiener(AecCore* core, const float far[PART_LEN2],
                    const float near[kAecMaxBands][PART_LEN], float out[kAecMaxBands][PART_LEN]) {
  const int u = PART_LEN1 / (2 * core->mult);
  float df[2][PART_LEN1], mag[PART_LEN1];
  WindowedSpectrum(core, core->previousNearBlock[0], near[0], df, mag);
  for (int k = 0; k < PART_LEN1; ++k) core->nearSpec[k] = 0.4f * mag[k] + 0.6f * core->nearSpec[k];

  float y[PART_LEN2];
  int16_t adapted = 0;
  EchoEstimate(core, y, &adapted);
  float leak = 0.f;
  speex_echo_ctl(core->mdf, kEchoGetLeak, &leak);
  float* x = nullptr;
  speex_echo_ctl(core->mdf, kEchoGetFarBuffer, &x);

  float level = 0.f, pk = 0.f;
  for (int i = 0; i < PART_LEN; ++i) {
    level += std::fabs(y[i]);
    pk = std::max(pk, std::fabs(y[i]));
  }
  core->echoLevel = 0.9f * core->echoLevel + 0.1f * level / PART_LEN;
  if (core->residualLevel < 500 && core->echoLevel > 500.f) {
    float sum = 0.f;
    for (int k = 0; k < 64; ++k) {
      const float r =
          std::min(1.f, std::max(0.1f, core->errorSpec[k] / (core->nearSpec[k] + 0.001f)));
      float& nr = core->nearRatio[k];
      nr = r > nr ? 0.01f * r + 0.99f * nr : 0.1f * r + 0.9f * nr;
      sum += nr;
    }
    core->nearRatioMean = (core->nearRatioMean + sum) * 2.f / 128.f;
  }
  const float od = std::min(1.f, std::max(0.35f, 10.f * leak));
  // Runs before the countdown is tested, so the block that brings it to 0 already takes a regular
  // path.
  const int hold = HoldStep(core, far, y);
  float bias = 30.f;
  if ((!adapted || hold) && core->startupCountdown > 0) {
    for (int i = 0; i < PART_LEN2; ++i) {
      if (!adapted) {
        y[i] = std::fabs(y[i]) > std::fabs(x[i]) ? y[i] : x[i];
      } else {
        y[i] = 0.1f * x[i] + 0.9f * y[i];
      }
    }
    bias = 100.f;
  } else if (pk > 32000.f) {
    for (float& v : y) v = std::fabs(0.5f * v) + od * v;
  } else {
    for (float& v : y) v *= od;
  }
  float yf[2][PART_LEN1];
  WindowedSpectrum(core, y, y + PART_LEN, yf, mag);
  for (int k = 0; k < PART_LEN1; ++k) {
    float& s = core->echoSpec[k];
    if (!adapted || hold) {
      s = mag[k] > s ? 0.7f * mag[k] + 0.3f * s : 0.3f * mag[k] + 0.7f * s;
    } else {
      s = 0.4f * mag[k] + 0.6f * s;
    }
  }
  float ef[2][PART_LEN1];
  WindowedSpectrum(core, core->errorBuffer, core->errorBuffer + PART_LEN, ef, mag);
  float ratio[PART_LEN1];
  for (int k = 0; k < PART_LEN1; ++k) {
    core->errorSpec[k] = 0.4f * mag[k] + 0.6f * core->errorSpec[k];
    // t may come close to -1 here, but bias is at least 30, so the denominator stays positive. The
    // sign has no effect later, as the gain enters v to the fourth power.
    float t = core->errorSpec[k] / (core->echoSpec[k] + 1e-6f) - 1.f;
    t = t / (bias + t);
    ratio[k] = core->echoSpec[k] / (core->errorSpec[k] + 1.f);
    SmoothGain(&core->probeGain[k], t);
  }
  float v = 0.f;
  if (u >= 2) {
    for (int k = 0; k < u / 2; ++k) {
      const float g2 = core->probeGain[k] * core->probeGain[k];
      v += (ef[0][k] * ef[0][k] + ef[1][k] * ef[1][k]) * g2 * g2;
    }
    v = std::sqrt(v / (u / 2)) / 10.f;
  }
  core->residualLevel =
      StoredLevel(v > core->residualLevel ? 0.05f * v + 0.95f * core->residualLevel
                                          : 0.1f * v + 0.9f * core->residualLevel);
  float h[PART_LEN1];
  // Both branches below set h again for every bin; what lasts from this loop is mainGain, which
  // goes on tracking while startGain is in use.
  for (int k = 0; k < u; ++k) {
    SmoothGain(&core->mainGain[k], GainTerm(core, k, 0.01f, bias));
    h[k] = core->mainGain[k] * core->mainGain[k];
  }
  if (core->residualLevel <= 1000 || core->startupCountdown != 0) {
    for (int k = 0; k < PART_LEN1; ++k) {
      SmoothGain(&core->startGain[k], GainTerm(core, k, 0.01f, 100.f));
      h[k] = core->startGain[k] * core->startGain[k];
      if (k < u / 2 && ratio[k] < 0.01f && core->residualLevel > 400 && adapted) h[k] = 1.f;
    }
    core->echoState = 1000;
  } else {
    for (int k = 0; k < PART_LEN1; ++k) {
      SmoothGain(&core->mainGain[k], GainTerm(core, k, 0.01f, k < u ? 10.f : 20.f));
      h[k] = k < u && adapted && ratio[k] < 0.05f ? 1.f : core->mainGain[k] * core->mainGain[k];
    }
    core->echoState = core->holdLevel > 500.f ? 500 : 0;
  }
  // When far end and echo are this quiet there is nothing to suppress; unit gains also switch off
  // the comfort noise.
  if (core->holdLevel < 2.f) std::fill(h, h + PART_LEN1, 1.f);
  core->kernels->suppress(h, ef);
  Synthesis(core, h, ef, out);
}

// Element at `rank` of the sorted gains of bins [start, start + width).
float SortedAt(const float* h, int start, int width, int rank) {
  float tmp[PART_LEN1];
  std::copy(h + start, h + start + width, tmp);
  std::nth_element(tmp, tmp + rank, tmp + width);
  return tmp[rank];
}

// Gains come from two coherences: near with error, high when little was cancelled, and near with
// far, high when echo is present. Their band averages choose a state, the state fixes the raw
// gains and reference levels, and slowly tracked minima set the overdrive exponents. Three
// versions of the gains are shaped, and the residual level decides between the first two, with the
// third mixed into the second.
void SuppressCoherence(AecCore* core, const float far[PART_LEN2],
                       const float near[kAecMaxBands][PART_LEN],
                       float out[kAecMaxBands][PART_LEN]) {
  const AecCoreKernels* kern = core->kernels;
  const int mult = core->mult;
  const int u = PART_LEN1 / (2 * mult);
  const int u4 = PART_LEN1 / (4 * mult);
  // mult 1 averages bins 16 to 127, mult 2 bins 8 to 63.
  const int start = 16 / mult;
  const int width = 112 / mult;
  float y[PART_LEN2], mag[PART_LEN1];
  int16_t adapted = 0;
  EchoEstimate(core, y, &adapted);
  float yf[2][PART_LEN1];
  WindowedSpectrum(core, y, y + PART_LEN, yf, mag);
  for (int k = 0; k < PART_LEN1; ++k) {
    float& s = core->echoSpec[k];
    if (!adapted) {
      s = mag[k] > s ? 0.9f * mag[k] + 0.1f * s : 0.05f * mag[k] + 0.95f * s;
    } else {
      s = 0.4f * mag[k] + 0.6f * s;
    }
  }
  float df[2][PART_LEN1], ef[2][PART_LEN1], ratio[PART_LEN1];
  WindowedSpectrum(core, core->previousNearBlock[0], near[0], df, nullptr);
  WindowedSpectrum(core, core->errorBuffer, core->errorBuffer + PART_LEN, ef, mag);
  for (int k = 0; k < PART_LEN1; ++k) {
    core->errorSpec[k] = 0.4f * mag[k] + 0.6f * core->errorSpec[k];
    ratio[k] = core->echoSpec[k] / (core->errorSpec[k] + 1.f);
  }
  // Slot 0 is the newest far spectrum; the memmove at the end ages the history, so slot d is d
  // blocks old.
  WindowedSpectrum(core, far, far + PART_LEN, core->xfwBuf[0], nullptr);
  if (++core->delayEstCounter >= 10 * mult) {
    core->delayEstCounter = 0;
    if (!core->enableSpeex) {
      core->dominantPartition = kern->partition_delay(core->numPartitions, core->wfBuf);
    }
  }
  float zero[2][PART_LEN1] = {};
  // A negative partition selects a zero far spectrum, and the coherence with the far end then
  // decays to 0.
  const float(*xd)[PART_LEN1] =
      core->dominantPartition >= 0 ? core->xfwBuf[core->dominantPartition] : zero;
  kern->update_coherence(mult, core->extendedFilter != 0, ef, df, xd, &core->coherence,
                         &core->divergeState, &core->extremeDivergence);
  float cohde[PART_LEN1], cohxd[PART_LEN1];
  kern->coherence(&core->coherence, cohde, cohxd);
  // When the error carries more power than the near end, cancelling has done harm, so the near
  // spectrum takes its place. This comes after the coherence update, which needs the real error.
  if (core->divergeState) std::memcpy(ef, df, sizeof(ef));

  float cohde_avg = 0.f, cohxd_avg = 0.f;
  for (int k = start; k < start + width; ++k) {
    cohde_avg += cohde[k];
    cohxd_avg += cohxd[k];
  }
  cohde_avg /= width;
  cohxd_avg /= width;
  const float xd_avg = 1.f - cohxd_avg;
  if (xd_avg < 0.75f && xd_avg < core->xdAvgMin) core->xdAvgMin = xd_avg;
  // Two threshold pairs give hysteresis: between them, for example at cohde_avg 0.97 with xd_avg
  // 0.85, the previous state holds.
  if (cohde_avg > 0.98f && xd_avg > 0.9f) {
    core->nearState = 1;
  } else if (cohde_avg < 0.95f || xd_avg < 0.8f) {
    core->nearState = 0;
  }

  const float strong_floor = core->extendedFilter ? 6.f : 2.f;
  float h[PART_LEN1], fb, fb_low, fbh = 0.f;
  // The exact comparison works because the reset stores 1 and the upward drift below is capped at
  // 1. It means no marked far-end coherence has been seen lately, so the exponents return to their
  // floors.
  if (core->xdAvgMin == 1.f) {
    core->echoState = 0;
    core->overdrive[0] = MinOverdrive(core, core->nlpmode);
    core->overdrive[1] = MinOverdrive(core, 0);
    core->overdrive[2] = strong_floor;
    for (int k = 0; k < PART_LEN1; ++k) h[k] = core->nearState ? cohde[k] : 1.f - cohxd[k];
    fb = core->nearState ? cohde_avg : xd_avg;
    fb_low = fb;
  } else if (core->nearState) {
    core->echoState = 0;
    for (int k = 0; k < PART_LEN1; ++k) {
      h[k] = cohxd[k] > 0.5f ? std::min(cohde[k], 1.f - cohxd[k]) : cohde[k];
    }
    fb = fb_low = cohde_avg;
  } else {
    core->echoState = 1;
    for (int k = 0; k < PART_LEN1; ++k) h[k] = std::min(cohde[k], 1.f - cohxd[k]);
    const int r75 = static_cast<int>(0.75f * (width - 1));
    const int r50 = static_cast<int>(0.5f * (width - 1));
    fb = SortedAt(h, start, width, r75);
    fb_low = SortedAt(h, start, width, r50);
    // At 8 kHz the next band would run past the 129 bins: its upper half is used instead.
    const int next = start + width + width <= PART_LEN1 ? start + width : PART_LEN1 - 65;
    const int next_width = next == start + width ? width : 65;
    fbh = SortedAt(h, next, next_width, static_cast<int>(0.75f * (next_width - 1)));
  }

  if (fb_low < 0.6f && fb_low < core->fbLocalMin) {
    core->fbMin = fb_low;
    core->fbLocalMin = fb_low;
    core->newMinFlag = 1;
    core->minCounter = 0;
  }
  // The tracked minima creep upwards, so an old deep minimum does not block new ones forever.
  core->fbLocalMin = std::min(core->fbLocalMin + 0.0008f / mult, 1.f);
  core->xdAvgMin = std::min(core->xdAvgMin + 0.0006f / mult, 1.f);
  if (core->newMinFlag) ++core->minCounter;
  // The counter is 1 in the block that finds a minimum, so the exponents are recomputed one block
  // later unless a newer minimum restarts it.
  if (core->minCounter == 2) {
    core->newMinFlag = 0;
    core->minCounter = 0;
    // fbMin is below 0.6 here, so L is negative and the quotients are positive. With fbMin 0.1, L
    // is -2.30: nlpmode 2 gives -18.4 / L = 8.0, above its floor of 5 without the extended filter.
    const float L = std::log(core->fbMin + 1e-10f) + 1e-10f;
    core->overdrive[0] =
        std::max(kTargetSupp[std::min(core->nlpmode, 3)] / L, MinOverdrive(core, core->nlpmode));
    core->overdrive[1] = std::max(-6.9f / L, MinOverdrive(core, 0));
    core->overdrive[2] = std::max(-11.5f / L, strong_floor);
  }
  for (int i = 0; i < 3; ++i) {
    float& s = core->overdriveSmoothed[i];
    // Exponents grow ten times faster than they shrink.
    s = core->overdrive[i] < s ? 0.99f * s + 0.01f * core->overdrive[i]
                               : 0.9f * s + 0.1f * core->overdrive[i];
  }
  float h1[PART_LEN1], h2[PART_LEN1], h3[PART_LEN1];
  std::copy(h, h + PART_LEN1, h1);
  std::copy(h, h + PART_LEN1, h2);
  std::copy(h, h + PART_LEN1, h3);
  TwoThresholdOverdrive(h1, core->overdriveSmoothed[0], fb, fbh);
  TwoThresholdOverdrive(h2, core->overdriveSmoothed[1], fb, fbh);
  TwoThresholdOverdrive(h3, core->overdriveSmoothed[2], fb, fbh);
  for (int k = u; k < PART_LEN1; ++k) h2[k] = std::max(0.0025f, 0.1f * h2[k] + 0.9f * h3[k]);

  if (core->delayAgnostic && !adapted) {
    float m = 0.f;
    for (int i = 0; i < PART_LEN2; ++i) m += std::fabs(far[i]);
    m /= PART_LEN2;
    core->holdLevel =
        m > core->holdLevel ? 0.9f * m + 0.1f * core->holdLevel : 0.1f * m + 0.9f * core->holdLevel;
    if (core->holdLevel > 500.f && core->startupCountdown > 0) {
      core->holdBlocks = 125 / mult;
      if (--core->startupCountdown == 0) core->startupDone = 1;
    }
    if (core->holdBlocks > 0) {
      // Cubing turns 0.5 into 0.125. The copy to h2 makes the stronger gain count whichever set is
      // chosen below.
      for (int k = 0; k < PART_LEN1; ++k) h1[k] = h1[k] * h1[k] * h1[k];
      --core->holdBlocks;
      std::copy(h1, h1 + PART_LEN1, h2);
    }
  }
  // RMS of the lowest u4 bins, divided by 10, after an optional gain. It captures ef by reference,
  // so a call after suppress measures the suppressed spectrum.
  auto level = [&](const float* g) {
    float v = 0.f;
    for (int k = 0; k < u4; ++k) {
      const float gain = g != nullptr ? g[k] : 1.f;
      v += (ef[0][k] * ef[0][k] + ef[1][k] * ef[1][k]) * gain * gain;
    }
    return std::sqrt(v / u4) / 10.f;
  };
  const float v = level(h3);
  core->residualLevel = StoredLevel(0.95f * core->residualLevel + 0.05f * v);
  core->residualLevel2 = StoredLevel(0.95f * core->residualLevel2 + 0.05f * v);
  if (core->residualLevel <= 400 || core->residualLevel2 < 400) {
    kern->suppress(h1, ef);
    core->residualLevel2 = StoredLevel(0.95f * core->residualLevel2 + 0.05f * level(nullptr));
  } else {
    for (int k = 0; k < 64; ++k) {
      if (ratio[k] < 0.05f && adapted) h2[k] = 1.f;
    }
    kern->suppress(h2, ef);
    // Synthesis takes its comfort noise and upper-band gain from h1, so h1 must hold the gains
    // really applied.
    std::copy(h2, h2 + PART_LEN1, h1);
  }
  Synthesis(core, h1, ef, out);
  // Source and destination overlap, so memcpy would not do. xd may point into this buffer, so the
  // shift has to wait until the coherence update is over.
  std::memmove(core->xfwBuf[1], core->xfwBuf[0], sizeof(core->xfwBuf[0]) * (kAecXfwHistory - 1));
}

}  // namespace

// The minima start at 1, which puts the coherence method in its no-echo branch. Coherence spectra,
// far history and the delay counter are not reset here.
void AecCore_ResetSuppression(AecCore* core) {
  std::memset(core->outBuf, 0, sizeof(core->outBuf));
  core->fbMin = core->fbLocalMin = core->xdAvgMin = 1.f;
  core->newMinFlag = core->minCounter = 0;
  for (int i = 0; i < 3; ++i) core->overdrive[i] = core->overdriveSmoothed[i] = 2.f;
  core->nearState = core->echoState = core->divergeState = 0;
  core->suppressedMean = 0.f;
  core->holdLevel = core->echoLevel = 0.f;
  core->startupCountdown = kAecStartupCountdown;
  core->holdBlocks = core->startupDone = 0;
  core->residualLevel = core->residualLevel2 = 0;
  for (float* a : {core->echoSpec, core->nearSpec, core->errorSpec, core->startGain, core->mainGain,
                   core->probeGain}) {
    std::fill(a, a + PART_LEN1, 0.f);
  }
  std::fill(core->nearRatio, core->nearRatio + PART_LEN1, 1.f);
  core->nearRatioMean = 1.f;
}

// previousNearBlock must still hold the block before near: the methods read it and do not advance
// it.
void AecCore_Suppress(AecCore* core, const float far[PART_LEN2],
                      const float near[kAecMaxBands][PART_LEN], float out[kAecMaxBands][PART_LEN]) {
  switch (core->nlpmode) {
    case 4:
      SuppressWiener(core, far, near, out);
      break;
    case 1:
    case 2:
      SuppressCoherence(core, far, near, out);
      break;
    default:
      SuppressPreprocess(core, far, out);
      break;
  }
}

}  // namespace pelmor_apm
