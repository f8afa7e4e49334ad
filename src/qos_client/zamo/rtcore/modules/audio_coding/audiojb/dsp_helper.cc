/*
 * Implements fixed-point kernels for gain ramps, fades, lag search, peak search, decimation and
 * correlation. Gain and scaling state travels through arguments and return values, so a caller can
 * carry a ramp or fade into its next block. PeakDetection picks the largest sample and normally
 * hands it with its two neighbours to ParabolicFit, which moves it to the nearest point of a grid
 * 2 * fs_mult times finer, using the row tables below. DownsampleTo4kHz and DownsampleFilterLength
 * look up the same filter table, so their supported rates agree.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dsp_helper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/audio/signal_processing_library.h"
#include "common/rtcore/rtc_base/checks.h"

namespace rtcore_qos {

// Each row describes a point x between 0.5 and 1.5 on a parabola through samples at 0, 1 and 2:
// 240 * x, then 128 * x * x, then 128 * x, with fractions dropped. Row 8 is the middle sample, x =
// 1; row 4 is x = 0.75, giving 180, 72 and 96.
const int16_t DspHelper::kParabolaCoefficients[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},   {180, 72, 96},
    {200, 89, 107},  {210, 98, 112},  {220, 108, 117}, {240, 128, 128}, {260, 150, 139},
    {270, 162, 144}, {280, 174, 149}, {300, 200, 160}, {320, 228, 171}, {330, 242, 176},
    {340, 257, 181}, {360, 288, 192}};

namespace {

// ParabolicFit indexes up to fit[2 * fs_mult], and the longest row list ends at index 12, so a
// larger multiple needs a longer list.
constexpr int kMaxFsMult = 6;

// Rows of kParabolaCoefficients that lie on the full-rate grid, per rate multiple.
const int16_t kFitPoints1[] = {0, 8, 16};
const int16_t kFitPoints2[] = {0, 4, 8, 12, 16};
const int16_t kFitPoints4[] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
// With a multiple of 6, index 6 is row 8, the centre, and neighbouring entries lie 20 of 240 units
// apart, a twelfth of an input sample.
const int16_t kFitPointsOther[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};

const int16_t* FitPoints(int fs_mult) {
  switch (fs_mult) {
    case 1:
      return kFitPoints1;
    case 2:
      return kFitPoints2;
    case 4:
      return kFitPoints4;
    default:
      return kFitPointsOther;
  }
}

struct DownsampleFilter {
  int rate_hz;
  int16_t coefficients[7];
  size_t length;
  size_t delay;
  int factor;
};

// Coefficients are Q12 and sum to about 4096, so the level is kept. The factor is the rate divided
// by 4000; shorter filters leave their last coefficients zero and rely on length.
const DownsampleFilter kDownsampleFilters[] = {
    {8000, {1229, 1638, 1229}, 3, 2, 2},
    {16000, {614, 819, 1229, 819, 614}, 5, 3, 4},
    {32000, {584, 512, 625, 667, 625, 512, 584}, 7, 4, 8},
    {48000, {1019, 390, 427, 440, 427, 390, 1019}, 7, 4, 12},
};

// One ramp step: the gain in Q20 plus the increment, floored at 0, back to Q14 capped at 1.0.
inline int NextRampGain(int32_t* factor_q20, int increment) {
  *factor_q20 += increment;
  *factor_q20 = std::max(*factor_q20, 0);
  return std::min(*factor_q20 >> 6, 16384);
}

}  // namespace

int DspHelper::RampSignal(int16_t* signal, size_t length, int factor, int increment) {
  // Adding 32, half a Q14 step in Q20, makes the later shift by 6 round the start gain plus
  // increments instead of truncating.
  int32_t factor_q20 = (factor << 6) | 32;
  for (size_t i = 0; i < length; ++i) {
    signal[i] = static_cast<int16_t>((factor * signal[i] + 8192) >> 14);
    factor = NextRampGain(&factor_q20, increment);
  }
  return factor;
}

void DspHelper::UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment,
                             int16_t* output) {
  // The gain is read once and written back after the loop, so the next block can continue the
  // ramp.
  int gain = *factor;
  int32_t factor_q20 = (gain << 6) | 32;
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<int16_t>((gain * input[i] + 8192) >> 14);
    gain = NextRampGain(&factor_q20, increment);
  }
  *factor = static_cast<int16_t>(gain);
}

// Keep mute_slope * (length - 1) within about 1 << 20; beyond that the gain turns negative and
// inverts the samples.
void DspHelper::MuteSignal(int16_t* signal, int mute_slope, size_t length) {
  int32_t factor = (16384 << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    signal[i] = static_cast<int16_t>(((factor >> 6) * signal[i] + 8192) >> 14);
    factor -= mute_slope;
  }
}

void DspHelper::CrossFade(const int16_t* input1, const int16_t* input2, size_t length,
                          int16_t* mix_factor, int16_t factor_decrement, int16_t* output) {
  int16_t factor = *mix_factor;
  // The two weights sum to 16384 throughout, since each step moves the same amount from one to the
  // other. The decrement times the length should not exceed the starting factor, or the first
  // weight goes negative.
  int16_t complement = static_cast<int16_t>(16384 - factor);
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<int16_t>((factor * input1[i] + complement * input2[i] + 8192) >> 14);
    factor = static_cast<int16_t>(factor - factor_decrement);
    complement = static_cast<int16_t>(complement + factor_decrement);
  }
  *mix_factor = factor;
}

size_t DspHelper::MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag,
                                size_t length, int32_t* distortion_value) {
  size_t best_lag = min_lag;
  int32_t min_distortion = std::numeric_limits<int32_t>::max();
  for (size_t lag = min_lag; lag <= max_lag; ++lag) {
    // Unsigned sum: wraps as the 32-bit sum does, without signed overflow.
    uint32_t sum = 0;
    const int16_t* lagged = signal - lag;
    for (size_t i = 0; i < length; ++i)
      sum += static_cast<uint32_t>(std::abs(signal[i] - lagged[i]));
    const int32_t distortion = static_cast<int32_t>(sum);
    // The strict comparison lets the smallest lag win a tie. An empty lag range returns min_lag
    // with the largest int32_t as distortion.
    if (distortion < min_distortion) {
      best_lag = lag;
      min_distortion = distortion;
    }
  }
  *distortion_value = min_distortion;
  return best_lag;
}

void DspHelper::PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult,
                              size_t* peak_index, int16_t* peak_value) {
  if (num_peaks == 1) ++data_length;  // the fit may read one value past the searched ones
  // Returns with the outputs untouched when there is no sample to search with a neighbour after
  // it.
  if (data_length < 2) return;
  for (size_t k = 0; k < num_peaks; ++k) {
    const size_t p = SigProc_MaxIndexInt16(data, data_length - 1);
    // Two samples either side of the peak are cleared later; the test keeps the unsigned
    // subtraction from wrapping near the start.
    const size_t zero_begin = p > 2 ? p - 2 : 0;
    const size_t zero_end = std::min(data_length - 1, p + 2);
    // Index 0 first: a fit there would read before the data.
    if (p == 0) {
      peak_value[k] = data[0];
      peak_index[k] = 0;
    } else if (p != data_length - 2 || data[p] > data[p + 1]) {
      // ParabolicFit reads this as the input-rate index and overwrites it with the fine-grid one.
      peak_index[k] = p;
      ParabolicFit(&data[p - 1], fs_mult, &peak_index[k], &peak_value[k]);
    } else {
      // The signal has not fallen after the last searched sample, so no maximum is enclosed. The
      // result is the midpoint of the two samples: p = 4 with fs_mult = 2 gives index 18.
      peak_value[k] = static_cast<int16_t>((data[p] + data[p + 1]) >> 1);
      peak_index[k] = (p * 2 + 1) * static_cast<size_t>(fs_mult);
    }
    // Without clearing, the next search would find the same peak again. This alters the caller's
    // data, though not after the final peak.
    if (k + 1 != num_peaks)
      std::memset(&data[zero_begin], 0, (zero_end - zero_begin + 1) * sizeof(int16_t));
  }
}

void DspHelper::ParabolicFit(int16_t* signal_points, int fs_mult, size_t* peak_index,
                             int16_t* peak_value) {
  RTC_DCHECK(fs_mult >= 1 && fs_mult <= kMaxFsMult);
  const size_t centre = 2 * static_cast<size_t>(fs_mult) * *peak_index;
  const int32_t s0 = signal_points[0];
  const int32_t s1 = signal_points[1];
  const int32_t s2 = signal_points[2];
  // A rate multiple off the fit tables would index past them: keep the unrefined peak.
  if (fs_mult < 1 || fs_mult > kMaxFsMult) {
    *peak_value = static_cast<int16_t>(s1);
    *peak_index = centre;
    return;
  }
  const int16_t* fit = FitPoints(fs_mult);
  // The parabola's vertex lies at num / (2 * -den), so t / -den is its position in the table's
  // 240-per-sample units. Comparing t with multiples of -den avoids a division, and three equal
  // samples fall through to the centre.
  const int32_t num = 4 * s1 - 3 * s0 - s2;
  const int32_t den = s0 + s2 - 2 * s1;
  const int32_t t = 120 * num;
  const int32_t g = kParabolaCoefficients[fit[fs_mult]][0];
  const int32_t h = kParabolaCoefficients[fit[fs_mult - 1]][0];
  // The boundary halfway between the centre and its left neighbour; for fs_mult = 1 that is (240 +
  // 120) / 2 = 180, and the right one is 300.
  const int32_t l = (g + h) / 2;
  auto fitted_value = [&](int row) {
    const int16_t* c = kParabolaCoefficients[row];
    return static_cast<int16_t>((den * c[1] + num * c[2] + 256 * s0) / 256);
  };
  if (t < l * -den) {
    int16_t o = static_cast<int16_t>(l + h - g);
    int i = 1;
    // Steps outward while the vertex lies beyond the next halfway boundary, stopping at the
    // table's edge.
    while (i != fs_mult && t <= o * -den) {
      ++i;
      o = static_cast<int16_t>(o + h - g);
    }
    *peak_value = fitted_value(fit[fs_mult - i]);
    *peak_index = centre - static_cast<size_t>(i);
  } else if (t > (l + (g - h)) * -den) {
    int16_t o = static_cast<int16_t>(l + 2 * (g - h));
    int i = 1;
    while (i != fs_mult && t >= o * -den) {
      ++i;
      o = static_cast<int16_t>(o + g - h);
    }
    *peak_value = fitted_value(fit[fs_mult + i]);
    *peak_index = centre + static_cast<size_t>(i);
  } else {
    *peak_value = static_cast<int16_t>(s1);
    *peak_index = centre;
  }
}

int DspHelper::DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length,
                                int input_rate_hz, bool compensate_delay, int16_t* output) {
  for (const DownsampleFilter& filter : kDownsampleFilters) {
    if (filter.rate_hz != input_rate_hz) continue;
    // The first output needs filter length - 1 samples before it: start the filter that far
    // into the input rather than reading before it.
    const size_t delay = (compensate_delay ? filter.delay : 0) + filter.length - 1;
    return SigProc_DownsampleFast(input, input_length, output, output_length, filter.coefficients,
                                  filter.length, filter.factor, delay);
  }
  return -1;
}

int32_t DspHelper::ShiftLeft(int32_t value, int shift) {
  if (shift >= 32) return 0;
  // Shifting as unsigned keeps negative values well defined.
  if (shift >= 0) return static_cast<int32_t>(static_cast<uint32_t>(value) << shift);
  // Capping at 31 keeps the shift count valid; larger counts leave 0 or, for negative values, -1.
  return value >> std::min(-shift, 31);
}

size_t DspHelper::DownsampleFilterLength(int input_rate_hz) {
  for (const DownsampleFilter& filter : kDownsampleFilters) {
    if (filter.rate_hz == input_rate_hz) return filter.length;
  }
  return 0;
}

int DspHelper::CrossCorrelationWithAutoShift(const int16_t* sequence_1, const int16_t* sequence_2,
                                             size_t sequence_1_length,
                                             size_t cross_correlation_length,
                                             int cross_correlation_step,
                                             int32_t* cross_correlation) {
  const int32_t max_1 = SigProc_MaxAbsInt16C(sequence_1, sequence_1_length);
  // Offset of the last lag. A negative step reads before sequence_2, so the peak search must start
  // there to cover every sample used.
  const ptrdiff_t shift_2 =
      cross_correlation_step * (static_cast<ptrdiff_t>(cross_correlation_length) - 1);
  const int16_t* search_start = shift_2 < 0 ? sequence_2 + shift_2 : sequence_2;
  const size_t search_length = sequence_1_length + static_cast<size_t>(std::abs(shift_2));
  const int32_t max_2 = SigProc_MaxAbsInt16C(search_start, search_length);
  // Estimates how many times the worst-case sum exceeds the int32_t range. Its bit length is the
  // shift that brings the sum back inside; a quotient of 0 needs none. The lower bound of 1 avoids
  // dividing by zero for an empty sequence.
  const int32_t factor = max_1 * max_2 /
                         (std::numeric_limits<int32_t>::max() /
                          static_cast<int32_t>(std::max<size_t>(sequence_1_length, 1)));
  const int scaling = factor == 0 ? 0 : SigProc_BitLength(static_cast<uint32_t>(std::abs(factor)));
  SigProc_CrossCorrelationC(cross_correlation, sequence_1, sequence_2, sequence_1_length,
                            cross_correlation_length, scaling, cross_correlation_step);
  return scaling;
}

}  // namespace rtcore_qos
