/*
 * Turns 160-sample frames into a pitch lag, and separately filters a stream of integers down to
 * runs of consistent values. A frame is centred, filtered twice in place and stored behind the
 * previous filtered frame, so that it can be correlated with samples up to 147 back. pitch_cfg
 * must run before pitch_proc, and the caller sets both thresholds, which neither pitch_cfg nor
 * pitch_reset writes. The run detector shares no state with the estimator.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pitch_estimator.h"

#include <cmath>
#include <cstring>

#include "apm/rtc_engine/rtcore/modules/audio_processing/dsp_helpers.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

// Band-limiting pre-filter (5th-order direct-form IIR).
constexpr float kPre1B[6] = {0.008233f, -0.004879f, 0.007632f, 0.007632f, -0.004879f, 0.008233f};
constexpr float kPre1A[6] = {1.0f, -3.6868f, 5.8926f, -5.0085f, 2.2518f, -0.4271f};
constexpr int kMovingAverage = 9;
constexpr double kRangePreference = 0.96;

struct Peak {
  float value;
  int lag;
};

Peak BestLag(const int16_t* current, int from, int to) {
  Peak best{-1.0f, 0};
  for (int lag = from; lag <= to; ++lag) {
    const float v = normcorr_lag(current, lag, kPitchFrame);
    if (v > best.value) best = {v, lag};
  }
  return best;
}

}  // namespace

void pitch_reset(PitchEstimator* pe) {
  std::memset(pe->frames, 0, sizeof(pe->frames));
  fliter_reset(&pe->prefilter1);
  fliter_reset(&pe->prefilter2);
  pe->enabled = 1;
}

void pitch_cfg(PitchEstimator* pe) {
  FilterState* f1 = &pe->prefilter1;
  f1->type = kFilterIir;
  f1->channels = 1;
  f1->num_length = 6;
  f1->den_length = 6;
  std::memcpy(f1->num, kPre1B, sizeof(kPre1B));
  std::memcpy(f1->den, kPre1A, sizeof(kPre1A));
  FilterState* f2 = &pe->prefilter2;
  f2->type = kFilterMovingAverage;
  f2->channels = 1;
  f2->num_length = kMovingAverage;
}

int pitch_proc(PitchEstimator* pe, const int16_t* x, int count) {
  pe->strength = 0;
  RTC_CHECK(count == kPitchFrame) << "pitch_proc: inLen == N_FRAMELEN";
  const float mean = EXmath(x, count);
  int16_t y[kPitchFrame];
  for (int i = 0; i < kPitchFrame; ++i) {
    float v = x[i] - mean;
    if (v < -32768.0f) v = -32768.0f;
    if (v > 32767.0f) v = 32767.0f;
    y[i] = static_cast<int16_t>(v);
  }
  // Filters and history advance even for quiet or disabled frames, so the next frame still follows
  // on without a gap.
  fliter_proc(&pe->prefilter1, y, kPitchFrame, y);
  fliter_proc(&pe->prefilter2, y, kPitchFrame, y);
  std::memcpy(pe->frames, pe->frames + kPitchFrame, kPitchFrame * sizeof(int16_t));
  std::memcpy(pe->frames + kPitchFrame, y, kPitchFrame * sizeof(int16_t));

  double energy = 0;
  for (int i = 0; i < kPitchFrame; ++i) energy += static_cast<double>(y[i]) * y[i];
  // An all-zero frame gives minus infinity here and fails the threshold.
  const float energy_db = static_cast<float>(10 * std::log10(energy / kPitchFrame));
  if (!(energy_db > pe->energy_threshold_db) || pe->enabled == 0) return 0;

  const int16_t* current = pe->frames + kPitchFrame;
  const Peak lo = BestLag(current, 80, 147);
  const Peak mid = BestLag(current, 40, 79);
  const Peak sh = BestLag(current, 20, 39);
  // A periodic signal also correlates at multiples of its period, so a shorter lag wins if it
  // comes within 4%: with lo at 0.90, mid needs only 0.864.
  Peak chosen = mid.value >= kRangePreference * lo.value ? mid : lo;
  if (sh.value >= kRangePreference * chosen.value) chosen = sh;
  pe->strength = (lo.value + mid.value + sh.value) / 3 + chosen.value;
  return pe->strength > pe->strength_threshold ? chosen.lag : 0;
}

void rundet_reset(RunDetector* rd) {
  std::memset(rd->history, 0, sizeof(rd->history));
  std::memset(rd->results, 0, sizeof(rd->results));
  rd->tolerance = 0;
  rd->window_sum = 0;
  rd->run_length = 0;
  rd->last_output = 0;
  rd->averaged = 0;
  rd->mean = 0;
}

// Judges the value that arrived A calls ago, once its newer neighbours are known. The indices need
// A from 1 to 4, A + B at most 5 and C from 1 to 49.
float rundet_proc(RunDetector* rd, int32_t v) {
  int32_t* h = rd->history;
  std::memmove(h, h + 1, 5 * sizeof(int32_t));
  h[5] = v;
  const int32_t A = rd->A;
  const int32_t a = h[5 - A];
  int32_t b = a;
  for (int k = 1; k <= rd->B; ++k) {
    if (h[5 - A - k] == 0) b = 0;
  }
  for (int k = 0; k < A; ++k) {
    if (h[6 - A + k] == 0) b = 0;
  }
  if (b == 0) {
    rd->tolerance = 0;
  } else {
    const int32_t c = h[4 - A];
    const int32_t n = h[6 - A];
    if (c == 0 || n == 0) {
      rd->tolerance = 0;
    } else {
      // After a rejected jump, tolerance waives the check against the older neighbour, so a new
      // level can start a run; it lasts until a zero turns up among the values compared.
      if ((a - c > rd->E || a - c < -rd->F) && !rd->tolerance) b = 0;
      if (a - n > rd->G || a - n < -rd->H) b = 0;
      if (b == 0) rd->tolerance = 1;
    }
  }
  std::memmove(rd->results, rd->results + 1, 49 * sizeof(int32_t));
  rd->results[49] = b;
  // results[49 - C] has just left the window of the last C results; with C = 1 the sum is simply
  // b.
  rd->window_sum = rd->window_sum + b - rd->results[49 - rd->C];
  rd->run_length = b != 0 ? rd->run_length + 1 : 0;
  float output = 0;
  if (rd->run_length > rd->D) {
    output = static_cast<float>(rd->window_sum) / rd->C;
    // Running mean without a stored list: mean 50 over 2 outputs and a new 80 give 60.
    rd->mean = (rd->averaged * rd->mean + output) / (rd->averaged + 1);
    rd->averaged += 1;
  }
  rd->last_output = output;
  return output;
}

}  // namespace pelmor_apm
