/*
 * Holds three independent per-frame processors whose state belongs to the caller: an activity
 * detector, an overlapping analysis window and a DC remover. The caller fills in the channel count
 * and rate, or the window sizes and type, then configures, resets and feeds frames in order, since
 * each result depends on earlier frames. The detector turns samples into envelope levels, updates
 * the noise floor from their peak, and compares their mean with a threshold derived from that
 * floor.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/level_measures.h"

#include <cmath>
#include <cstring>

#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

// Gives ten hangover frames, not eleven: the counter drops before it is used, and the frame that
// brings it to 0 reports no activity.
constexpr int kLevelVadHangover = 11;

int ConfigureLevelVad(LevelVadState* vad, float threshold) {
  // The nested state takes its channel count from the detector and must have it before
  // noisefloor_configure, whose error code is passed on.
  vad->noise_level.channels = vad->channels;
  vad->noise_level.noiseupthreshold = 100;
  vad->boostnoiseThreshold = threshold;
  return noisefloor_configure(&vad->noise_level, vad->rate, threshold);
}

inline int16_t ClampToS16(float v) {
  if (v > 32767.f) return 32767;
  if (v < -32768.f) return -32768;
  return static_cast<int16_t>(v);  // toward zero
}

}  // namespace

int levelvad_cfg(LevelVadState* vad) { return ConfigureLevelVad(vad, -56.f); }

int levelvad_cfg_ns(LevelVadState* vad) { return ConfigureLevelVad(vad, -36.f); }

// Starting active with a full hangover gives the first frames the lower threshold that applies
// during activity.
void levelvad_reset(LevelVadState* vad) {
  noisefloor_reset(&vad->noise_level);
  vad->active = 1;
  vad->last_peak = -95.f;
  vad->last_mean = -95.f;
  vad->hangover = kLevelVadHangover;
}

int levelvad_proc(LevelVadState* vad, const int16_t* samples, int count) {
  RTC_CHECK(vad->channels == 1 || vad->channels == 2) << "levelvad_proc";
  const int n = vad->channels == 1 ? count : count / 2;
  RTC_CHECK(n <= kEnvelopeAverageMax) << "levelvad_proc count=" << count;
  float env[kEnvelopeAverageMax];
  envelope_proc(&vad->noise_level.env, samples, count, env);
  // The two half-frame means show whether the level rises (m1 < m2) or falls. Both sums are scaled
  // by 2 / n, so their average is the true frame mean even when n is odd.
  const int h = n / 2;
  float m1 = 0.f, m2 = 0.f, peak = -140.f;
  for (int i = 0; i < n; ++i) {
    if (i < h)
      m1 += env[i];
    else
      m2 += env[i];
    if (env[i] > peak) peak = env[i];
  }
  m1 = n < 2 ? 0.f : 2.f * m1 / static_cast<float>(n);
  m2 = n > 0 ? 2.f * m2 / static_cast<float>(n) : 0.f;
  const float mean = (m1 + m2) / 2.f;
  vad->last_mean = mean;
  vad->last_peak = peak;

  NoiseFloorState* nl = &vad->noise_level;
  estnoise_db(&nl->noise, &nl->index, nl->history, nl->noiseupthreshold, peak,
              vad->boostnoiseThreshold);
  const float floor = nl->noise;

  // Hysteresis: starting needs about 8.35 dB above the floor, staying active only 1.672. With a
  // floor of -45 dB and a falling frame, the thresholds are -35.75 and -42.43 dB.
  float t = vad->active == 1 ? floor + 1.672f : (floor + 8.7f) - 0.35f;
  if (floor < -42.f) t += m1 >= m2 ? 0.9f : 0.7f;
  if (mean >= -22.f) {
    vad->active = 1;
    vad->hangover = kLevelVadHangover;
    return 1;
  }
  float t1 = m1 < m2 ? t - 0.37f : t;
  if (t1 < -50.f) t1 = -50.f;
  if (t1 > -15.f) t1 = -15.f;
  if (mean > t1) {
    vad->active = 1;
    vad->hangover = kLevelVadHangover;
    return 1;
  }
  vad->active = 0;
  // Hangover: active is already 0, yet the result may still be 1. The threshold drops towards -54
  // dB at first and climbs back as k shrinks: with t1 = -43 it is -53 at k = 10 and -44 at k = 1.
  const int before = vad->hangover;
  if (vad->hangover > 0) --vad->hangover;
  if (before <= 1) return 0;
  const int k = vad->hangover;
  float t2 = t1 + static_cast<float>(k) * (-54.f - t1) / 11.f;
  if (m1 < m2) t2 -= 0.17f;
  const float t3 = m1 + 0.35f < m2 ? t2 - 0.67f : t2;
  return mean > t3 && mean > floor - 1.f ? 1 : 0;
}

void winopt_cfg(OverlapWindowState* state) {
  RTC_CHECK(state->Offset > 0);
  RTC_CHECK(state->Offset <= state->N);
  RTC_CHECK(OVERLAP_MAX >= state->N - state->Offset);
  RTC_CHECK(WIN_MAX >= state->N);
  RTC_CHECK(state->type >= kWindowHann && state->type <= kWindowTriangular);
  const int n = state->N;
  // Dividing by n - 1 makes the window symmetric, with both ends at the same value; the fallback
  // to 1 avoids dividing by zero when N is 1.
  const double span = n > 1 ? n - 1 : 1;
  for (int i = 0; i < n; ++i) {
    double v;
    if (state->type == kWindowHann)
      v = 0.5 - 0.5 * std::cos(2 * M_PI * i / span);
    else if (state->type == kWindowHamming)
      v = 0.54 - 0.46 * std::cos(2 * M_PI * i / span);
    else
      v = i < n / 2 ? 2.0 * i / span : 2.0 - 2.0 * i / span;
    state->window[i] = static_cast<float>(v);
  }
}

void winopt_reset(OverlapWindowState* state) {
  std::memset(state->history, 0, sizeof(state->history));
  std::memset(state->work, 0, sizeof(state->work));
}

void winopt_proc(OverlapWindowState* state, const int16_t* input, float* out) {
  const int keep = state->N - state->Offset;
  // The output must be built before the history is updated, because its first part reads the old
  // history.
  for (int i = 0; i < keep; ++i) out[i] = state->window[i] * state->history[i];
  for (int i = 0; i < state->Offset; ++i) out[keep + i] = state->window[keep + i] * input[i];
  // The history keeps the last N - Offset samples of (history, input).
  if (keep > 0) {
    if (state->Offset >= keep) {
      std::memcpy(state->history, input + state->Offset - keep, sizeof(int16_t) * keep);
    } else {
      // With N = 6 and Offset = 2, four old samples are kept: the last two move to the front and
      // the new two follow. The ranges may overlap, hence memmove.
      std::memmove(state->history, state->history + state->Offset,
                   sizeof(int16_t) * (keep - state->Offset));
      std::memcpy(state->history + keep - state->Offset, input, sizeof(int16_t) * state->Offset);
    }
  }
}

void rmdc_reset(DcRemoverState* dc) {
  dc->dc[0] = 0.f;
  dc->dc[1] = 0.f;
}

void rmdc_cfg(DcRemoverState* dc) { dc->samples_20ms = static_cast<int32_t>(dc->rate * 0.02); }

void rmdc_proc(DcRemoverState* dc, const int16_t* in, int count, int16_t* out) {
  RTC_CHECK(dc->channels == 1 || dc->channels == 2) << "rmdc_proc";
  const int ch = dc->channels;
  const int n = count / ch;
  // An empty frame leaves the estimate as it was and avoids a division by zero.
  if (n <= 0) return;
  for (int c = 0; c < ch; ++c) {
    float sum = 0.f;
    // The channel is summed completely before its first output is written, which is what makes
    // in-place use work.
    for (int i = 0; i < n; ++i) sum += in[i * ch + c];
    dc->dc[c] = 0.9f * dc->dc[c] + 0.1f * (sum / static_cast<float>(n));
    for (int i = 0; i < n; ++i) out[i * ch + c] = ClampToS16(in[i * ch + c] - dc->dc[c]);
  }
}

void rmdc_procf(DcRemoverState* dc, const float* in, int count, float* out) {
  RTC_CHECK(dc->channels == 1 || dc->channels == 2) << "rmdc_procf";
  const int ch = dc->channels;
  const int n = count / ch;
  if (n <= 0) return;
  for (int c = 0; c < ch; ++c) {
    float sum = 0.f;
    for (int i = 0; i < n; ++i) sum += in[i * ch + c];
    dc->dc[c] = 0.9f * dc->dc[c] + 0.1f * (sum / static_cast<float>(n));
    for (int i = 0; i < n; ++i) out[i * ch + c] = in[i * ch + c] - dc->dc[c];
  }
}

}  // namespace pelmor_apm
