// Linear resampling kernels of the rational resampler and the table builder they share.
#include <cmath>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/filter_design.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/rational_resampler.h"

namespace pelmor_apm {
namespace {

// Clamps before the cast, because converting an out-of-range float to int16_t is undefined. The
// cast drops the fraction towards zero, so -1.7 becomes -1.
int16_t ToS16(float v) {
  if (v < -32768.0f) return -32768;
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

// The interpolation shared by the three kernels over any sample type; `prev` is the sample
// before in[0]. Returns the number of outputs.
template <typename In, typename Out>
int Interpolate(ResampleChannel* ch, const ResampleState* st, const In* in, int count, float prev,
                Out* out) {
  // The index is the input sample at or just after the next output's position, counted from the
  // start of this block; it may already lie beyond the block.
  int idx = ch->index;
  int i = 0;
  while (idx < count) {
    const int k = ch->phase;
    const float x_prev = idx == 0 ? prev : static_cast<float>(in[idx - 1]);
    const float v = static_cast<float>(in[idx]) * st->frac[k] + x_prev * st->rest[k];
    if constexpr (sizeof(Out) == sizeof(int16_t)) {
      out[i] = ToS16(v);
    } else {
      out[i] = v;
    }
    // step[k] is the advance that leads to phase k, so the phase moves first and its new value
    // selects the step.
    ch->phase = (k + 1) % st->L;
    idx += st->step[ch->phase];
    ++i;
  }
  // Whatever overshoots the block becomes the start in the next one: idx 5 with count 4 resumes at
  // 1.
  ch->index = idx - count;
  return i;
}

}  // namespace

// Output k lies at (k + 1) * M / L inputs. For M = 3 and L = 2 the positions are 1.5 and 3, giving
// steps 1 and 2, frac 0.5 and 0, rest 0.5 and 1.
void linear_table_build(int M, int L, int32_t* step, float* frac, float* rest) {
  const float c = static_cast<float>(M) / static_cast<float>(L);
  int32_t prev_floor = 0;
  for (int k = 0; k < L; ++k) {
    // The last position is set to M exactly; a product rounded just below M would make the steps
    // sum to M - 1 and the stream drift.
    const float p = k < L - 1 ? static_cast<float>(k + 1) * c : static_cast<float>(M);
    const int32_t fl = static_cast<int32_t>(std::floor(p));
    step[k] = fl - prev_floor;
    frac[k] = p - static_cast<float>(fl);
    rest[k] = 1.0f - frac[k];
    prev_floor = fl;
  }
}

void linear_interp(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count,
                   int16_t* out, int* out_count) {
  if (count <= 0) {
    *out_count = 0;
    return;
  }
  *out_count = Interpolate(ch, st, in, count, static_cast<float>(ch->last), out);
  // Saved after interpolating, which still needs the previous block's last sample, and saved even
  // when the block gave no output.
  ch->last = in[count - 1];
}

void I_D_linear(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count, int16_t* out,
                int* out_count) {
  if (count <= 0) {
    *out_count = 0;
    return;
  }
  // Bounds the output count: 16000 to 44100 has L / M = 441 / 160 = 2, so 3 places per input plus
  // 2.
  std::vector<float> work(static_cast<size_t>(count) * (st->L / st->M + 1) + 2);
  const int n = Interpolate(ch, st, in, count, static_cast<float>(ch->last), work.data());
  ch->last = in[count - 1];
  // Filtering after interpolation runs at the output rate and removes the images that
  // interpolation leaves; rounding to 16 bits waits until after it.
  filterc(st->b, st->a, 2, st->order / 2, work.data(), n, ch->x_history, ch->y_history);
  for (int i = 0; i < n; ++i) out[i] = ToS16(work[i]);
  *out_count = n;
}

void D_I_linear(ResampleChannel* ch, ResampleState* st, const int16_t* in, int count, int16_t* out,
                int* out_count) {
  if (count <= 0) {
    *out_count = 0;
    return;
  }
  std::vector<float> filtered(in, in + count);
  // Here the filter runs first, at the input rate, so that content too high for the lower output
  // rate is removed before it can alias.
  filterc(st->b, st->a, 2, st->order / 2, filtered.data(), count, ch->x_history, ch->y_history);
  *out_count = Interpolate(ch, st, filtered.data(), count, ch->last_filtered, out);
  // The next block interpolates from filtered data, so the carried sample is the filtered one, not
  // the raw input.
  ch->last_filtered = filtered[count - 1];
}

}  // namespace pelmor_apm
