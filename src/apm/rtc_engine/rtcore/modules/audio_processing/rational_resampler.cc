/*
 * Converts sample rates by the reduced ratio L/M, with a low-pass filter between zero-stuffing and
 * decimation. resample_cfg derives L and M, picks a routine, designs the filter for it and clears
 * both channels, so it has to run before resample_proc. resample_proc then calls that routine once
 * per channel, splitting and rejoining stereo. Both channels share the coefficients, while filter
 * history and pick offset live in each ResampleChannel and carry over from one block to the next.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/rational_resampler.h"

#include <cstring>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/filter_design.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

constexpr float kStopbandDb = 90.0f;
constexpr float kPassbandEdge = 0.93f;

int16_t ToS16(float v) {
  if (v < -32768.0f) return -32768;
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

// Euclid's algorithm: 44100 and 48000 give 300, hence M = 147 and L = 160. Two zeros give 0, which
// resample_cfg refuses.
int32_t Gcd(int32_t a, int32_t b) {
  while (b != 0) {
    const int32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Picks every M-th of `n` samples from the carried offset on.
int Pick(ResampleChannel* ch, int M, const int16_t* in, int n, int16_t* out) {
  // With M = 3 and blocks of 4, the first block gives samples 0 and 3 and carries 2; the next
  // gives its index 2, sample 6 overall.
  int i = 0;
  int idx = ch->pick_offset;
  for (; idx < n; idx += M) out[i++] = in[idx];
  ch->pick_offset = idx - n;
  return i;
}

void Filter(ResampleChannel* ch, const ResampleState* st, float* data, int n) {
  filterc(st->b, st->a, 2, st->order / 2, data, n, ch->x_history, ch->y_history);
}

// Zero-stuffs by L, filters and converts to 16 bits.
std::vector<int16_t> Interpolated(ResampleChannel* ch, const ResampleState* st, const int16_t* in,
                                  int count) {
  std::vector<float> up(static_cast<size_t>(count) * st->L, 0.0f);
  for (int i = 0; i < count; ++i) up[static_cast<size_t>(i) * st->L] = in[i];
  Filter(ch, st, up.data(), static_cast<int>(up.size()));
  std::vector<int16_t> out(up.size());
  for (size_t i = 0; i < up.size(); ++i) out[i] = ToS16(up[i]);
  return out;
}

// Tests the routine, not the method, so a caller's own choice of I_Shannon gets the matching
// filter, and resample_pick counts as not Shannon.
bool IsShannon(ResampleRoutine r) { return r == I_Shannon || r == D_Shannon || r == I_D_Shannon; }

// Needs L to be final, since phase starts at L - 1.
void ClearChannels(ResampleState* st) {
  for (ResampleChannel& ch : st->channel) {
    std::memset(&ch, 0, sizeof(ch));
    ch.phase = st->L - 1;
  }
}

}  // namespace

void resample_pick(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count,
                   int16_t* out, int* out_count) {
  *out_count = count > 0 ? Pick(ch, st->M, in, count, out) : 0;
}

void I_Shannon(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count, int16_t* out,
               int* out_count) {
  if (count <= 0) {
    *out_count = 0;
    return;
  }
  // out must have room for count x L samples.
  const std::vector<int16_t> up = Interpolated(ch, st, in, count);
  std::memcpy(out, up.data(), up.size() * sizeof(int16_t));
  *out_count = static_cast<int>(up.size());
}

void D_Shannon(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count, int16_t* out,
               int* out_count) {
  if (count <= 0) {
    *out_count = 0;
    return;
  }
  std::vector<float> data(in, in + count);
  // Filtering comes before picking; otherwise content above half the output rate would fold back.
  Filter(ch, st, data.data(), count);
  std::vector<int16_t> filtered(count);
  for (int i = 0; i < count; ++i) filtered[i] = ToS16(data[i]);
  *out_count = Pick(ch, st->M, filtered.data(), count, out);
}

void I_D_Shannon(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count, int16_t* out,
                 int* out_count) {
  if (count <= 0) {
    *out_count = 0;
    return;
  }
  // 441 samples at 44100 Hz become 70560 after stuffing by 160, and picking one in 147 leaves 480.
  const std::vector<int16_t> up = Interpolated(ch, st, in, count);
  *out_count = Pick(ch, st->M, up.data(), static_cast<int>(up.size()), out);
}

void resample_cfg(ResampleState* st) {
  const int32_t g = Gcd(st->in_rate, st->out_rate);
  RTC_CHECK(g > 0) << "resample_cfg: rates " << st->in_rate << " " << st->out_rate;
  st->L = st->out_rate / g;
  st->M = st->in_rate / g;
  RTC_CHECK(st->L <= kResampleMaxL && st->M <= kResampleMaxM && st->order <= kResampleMaxOrder &&
            st->order >= 0)
      << "resample_cfg: L=" << st->L << " M=" << st->M << " order=" << st->order;

  switch (st->method) {
    case kResampleShannon:
      // M is tested first, so equal rates (L = M = 1) run I_Shannon rather than a plain copy.
      if (st->M == 1) {
        st->routine = I_Shannon;
      } else if (st->L == 1) {
        st->routine = st->pick_only == 1 ? resample_pick : D_Shannon;
      } else {
        st->routine = I_D_Shannon;
      }
      break;
    case kResampleLinear1:
    case kResampleLinear2:
      st->routine = st->L < st->M ? D_I_linear : I_D_linear;
      break;
    case kResampleLinear3:
      st->routine = st->L < st->M ? D_I_linear : linear_interp;
      break;
    case kResampleLinear4:
      st->routine = st->L < st->M ? linear_interp : I_D_linear;
      break;
    case kResampleLinearPlain:
      st->routine = linear_interp;
      break;
    default:
      break;  // the caller's routine
  }

  std::memset(st->b, 0, sizeof(st->b));
  std::memset(st->a, 0, sizeof(st->a));
  const int32_t hi = st->L > st->M ? st->L : st->M;
  const int32_t lo = st->L < st->M ? st->L : st->M;
  if (IsShannon(st->routine)) {
    // As a fraction of the stuffed rate this is half the lower of the two rates: for 44100 to
    // 48000, 7056000 / 320 = 22050 Hz.
    const float cutoff = 1.0f / (2.0f * hi);
    fda_lowpass_design(st->order, st->b, st->a, kPassbandEdge * cutoff, cutoff, kStopbandDb);
    // Zero-stuffing by L lowers the level by L; the first section restores it.
    for (int k = 0; k < 3; ++k) st->b[k] *= static_cast<float>(st->L);
  } else {
    linear_table_build(st->M, st->L, st->step, st->frac, st->rest);
    // Here the fraction is of the higher rate: 48000 to 16000 gives 1/6, or 8000 Hz.
    const float cutoff = static_cast<float>(lo) / (2.0f * hi);
    fda_lowpass_design(st->order, st->b, st->a, kPassbandEdge * cutoff, cutoff, kStopbandDb);
  }
  ClearChannels(st);
}

void resample_reset(ResampleState* st) {
  resample_cfg(st);
  ClearChannels(st);
}

void resample_proc(ResampleState* st, const int16_t* in, int count, int16_t* out, int* out_count) {
  if (st->channels == 1) {
    st->routine(&st->channel[0], st, in, count, out, out_count);
    return;
  }
  RTC_CHECK(st->channels == 2) << "resample_proc: channels=" << st->channels;
  const int half = count / 2;
  std::vector<int16_t> left(half), right(half);
  for (int i = 0; i < half; ++i) {
    left[i] = in[2 * i];
    right[i] = in[2 * i + 1];
  }
  // Rounded-down share plus slack for the carried offset: 441 per channel at 160/147 gives 480 +
  // 162 = 642.
  const size_t bound = static_cast<size_t>(half) * st->L / st->M + st->L + 2;
  std::vector<int16_t> out_left(bound), out_right(bound);
  int n_left = 0;
  int n_right = 0;
  st->routine(&st->channel[0], st, left.data(), half, out_left.data(), &n_left);
  st->routine(&st->channel[1], st, right.data(), half, out_right.data(), &n_right);
  // Both channels get equal counts and start from equal carries, so n_right holds for the left one
  // too.
  for (int i = 0; i < n_right; ++i) {
    out[2 * i] = out_left[i];
    out[2 * i + 1] = out_right[i];
  }
  *out_count = 2 * n_right;
}

}  // namespace pelmor_apm
