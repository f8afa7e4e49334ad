/*
 * Decides whether a short audio frame holds speech, in integer arithmetic with Q-format scaling.
 * Vad_Process reduces the frame to 8 kHz, CalculateFeatures turns it into six band levels and a
 * power figure, and GmmDecision scores the levels, adapts the models and applies the hangover.
 * What must survive between frames (filter states, mixture parameters, recent minima, hangover
 * counters) sits in the VadInstance, so one instance has to see the frames of one stream in order.
 * Vad_Init must follow Vad_Create before the mode is set or a frame processed, because both of
 * those calls test init_marker.
 */
#include "common/audio/vad.h"

#include <cstdlib>
#include <cstring>

namespace {

// Mixture tables are flat: entry c + k * kVadChannels belongs to channel c and Gaussian k, so the
// first six entries are Gaussian 0 and the last six Gaussian 1. Means and deviations are in Q7, so
// 6738 stands for about 52.6.
const int16_t kNoiseMeansInit[kVadTableSize] = {6738, 4892, 7065, 6715, 6771, 3369,
                                                7646, 3863, 7820, 7266, 5020, 4362};
const int16_t kSpeechMeansInit[kVadTableSize] = {8306, 10085, 10078, 11823, 11843, 6309,
                                                 9473, 9571,  10879, 7581,  8180,  7483};
const int16_t kNoiseDevInit[kVadTableSize] = {378, 1064, 493, 582, 688, 593,
                                              474, 697,  475, 688, 421, 455};
const int16_t kSpeechDevInit[kVadTableSize] = {555, 505, 567, 524,  585,  1231,
                                               509, 828, 492, 1540, 1079, 850};
// The two weights of a channel add up to 128, for noise and speech alike (channel 0: 34 + 94 and
// 48 + 80). WeightedAverage relies on this because it does not divide. A changed weight needs its
// partner changed too.
const int16_t kNoiseWeights[kVadTableSize] = {34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103};
const int16_t kSpeechWeights[kVadTableSize] = {48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81};
const int16_t kSpectrumWeight[kVadChannels] = {6, 8, 10, 12, 14, 16};
const int16_t kMinimumSpeechMean[kVadGaussians] = {640, 768};
// Held in Q5, unlike the Q7 limits around it: 544 means a gap of 17.
const int16_t kMinimumDifference[kVadChannels] = {544, 544, 576, 576, 576, 576};
const int16_t kMaximumSpeech[kVadChannels] = {11392, 11392, 11520, 11520, 11520, 11520};
const int16_t kMaximumNoise[kVadChannels] = {9216, 9088, 8960, 8832, 8704, 8576};
const int16_t kFeatureOffsets[kVadChannels] = {368, 368, 272, 176, 176, 176};

// Rows are modes 0 to 3 and columns are frames of 10, 20 and 30 ms; the three tables below share
// this layout. Longer frames get fewer hangover frames, so the time held stays of the same order.
const int16_t kModeHangoverShort[4][3] = {{8, 4, 3}, {8, 4, 3}, {6, 3, 2}, {6, 3, 2}};
const int16_t kModeHangoverLong[4][3] = {{14, 7, 5}, {14, 7, 5}, {9, 5, 3}, {9, 5, 3}};
const int16_t kModeBandThreshold[4][3] = {{24, 21, 24}, {37, 32, 37}, {82, 78, 82}, {94, 94, 94}};
const int16_t kModeSumThreshold[4][3] = {
    {57, 48, 57}, {100, 80, 100}, {285, 260, 285}, {1100, 1050, 1100}};

constexpr int16_t kMinEnergy = 10;
constexpr int16_t kMaxSpeechFrames = 6;
// 3.0 in Q7, enforced only when a deviation is updated; kNoiseDevInit starts channel 0 at 378,
// just below it.
constexpr int16_t kMinStd = 384;
constexpr int16_t kSplitCoefEven = 20972;
constexpr int16_t kSplitCoefOdd = 5571;
constexpr int16_t kLogConst = 24660;  // 160 * log10(2) in Q9
constexpr int16_t kLog2Exp = 5909;    // log2(e) in Q12

// Keeps the low 32 bits of a 64-bit result, so callers can do the arithmetic in 64 bits and wrap
// without signed overflow.
inline int32_t W32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int16_t Lo16(int32_t v) { return static_cast<int16_t>(v); }
inline int32_t Shl(int32_t v, int s) { return W32(static_cast<int64_t>(v) * (int64_t{1} << s)); }

int CountLeadingZeros(uint32_t v) {
  int n = 0;
  while (n < 32 && (v & 0x80000000u) == 0) {
    v <<= 1;
    ++n;
  }
  return n;
}

// One down-by-2 stage of two first-order all-pass branches.
void Downsample(const int16_t* in, int16_t* out, int32_t* state, size_t in_length) {
  // Each branch is an all-pass at half gain: 5243 / 8192 is a coefficient of 0.64 and 1392 / 8192
  // one of 0.17. Halving lets the sum of the two branches stand as the output without another
  // scaling step.
  int32_t s0 = state[0];
  int32_t s1 = state[1];
  for (size_t n = 0; n < in_length / 2; ++n) {
    const int16_t d = Lo16((s0 >> 1) + ((5243 * in[2 * n]) >> 14));
    const int16_t f = Lo16((s1 >> 1) + ((1392 * in[2 * n + 1]) >> 14));
    // `out` must not be `in`: the input pair is read again just below to update the states, and
    // for n = 0 this write would already have replaced in[0].
    out[n] = Lo16(d + f);
    s0 = in[2 * n] - ((d * 5243) >> 12);
    s1 = in[2 * n + 1] - ((f * 1392) >> 12);
  }
  state[0] = s0;
  state[1] = s1;
}

// First-order all-pass over every second sample of `in`; the state keeps its upper 16 bits.
void AllPass(const int16_t* in, size_t count, int16_t coef, int16_t* state, int16_t* out) {
  int16_t s = *state;
  for (size_t i = 0; i < count; ++i) {
    const int16_t x = in[2 * i];
    // Computes y = s + coef * x / 65536, with the state lifted to the top half so that both terms
    // share a scale.
    const int16_t y = Lo16(W32(static_cast<int64_t>(Shl(s, 16)) + coef * x) >> 16);
    out[i] = y;
    // The new state is x / 2 - coef * y / 32768. Together with the line for y this is again an
    // all-pass at half gain, with coefficient 0.64 for kSplitCoefEven and 0.17 for kSplitCoefOdd.
    const int32_t next = W32(2 * (static_cast<int64_t>(x) * 16384 - coef * y));
    s = Lo16(next >> 16);
  }
  *state = s;
}

void SplitFilter(const int16_t* in, size_t length, int16_t* upper_state, int16_t* lower_state,
                 int16_t* hp, int16_t* lp) {
  // Even samples go through one all-pass and odd samples through the other. Their sum keeps the
  // lower half of the band and their difference the upper half, each with half as many samples as
  // the input.
  const size_t half = length / 2;
  AllPass(in, half, kSplitCoefEven, upper_state, hp);
  AllPass(in + 1, half, kSplitCoefOdd, lower_state, lp);
  for (size_t i = 0; i < half; ++i) {
    // Saved first because hp[i] is overwritten before the sum needs it.
    const int16_t even = hp[i];
    hp[i] = Lo16(even - lp[i]);
    lp[i] = Lo16(lp[i] + even);
  }
}

void HighPass(const int16_t* in, size_t length, int16_t* state, int16_t* out) {
  for (size_t i = 0; i < length; ++i) {
    // state[0] and state[1] are the last two inputs, state[2] and state[3] the last two outputs.
    // The input coefficients add up to zero (6631 - 13262 + 6631), so a constant input dies away
    // to nothing.
    int32_t t = 6631 * in[i] - 13262 * state[0] + 6631 * state[1];
    // The older slot is filled first; in the other order both slots would hold the current sample.
    state[1] = state[0];
    state[0] = in[i];
    t += 7756 * state[2] - 5620 * state[3];
    state[3] = state[2];
    state[2] = Lo16(t >> 14);
    out[i] = state[2];
  }
}

void LogOfEnergy(const int16_t* in, size_t length, int16_t offset, int16_t* total_power,
                 int16_t* feature) {
  int shift = 0;
  int32_t energy = SigProc_Energy(in, length, &shift);
  if (energy == 0) {
    // Silence adds nothing to the frame power, so an all-zero frame never runs the model.
    *feature = offset;
    return;
  }
  // Scales the energy to exactly 15 significant bits, with `shift` tracking the power of two taken
  // out. An energy of 1 has 31 leading zeros, so normalize is -14 and the energy becomes 16384.
  const int normalize = 17 - CountLeadingZeros(static_cast<uint32_t>(energy));
  shift += normalize;
  if (normalize < 0)
    energy = Shl(energy, -normalize);
  else
    energy >>= normalize;
  // log2 in Q10: 0x3800 is the integer part 14, since bit 14 is the top bit, and the ten bits
  // below it serve as a linear fraction.
  const int16_t log2_energy = Lo16(0x3800 | ((energy >> 4) & 0x3FF));
  // Gives 10 * log10(energy) in Q4. For an energy of 1 the terms are 674 and -675, as the right
  // shift rounds down, which is why the clamp to 0 follows.
  int16_t value = Lo16(((kLogConst * log2_energy) >> 19) + ((shift * kLogConst) >> 9));
  if (value < 0) value = 0;
  *feature = Lo16(value + offset);
  // The total only has to show whether the frame passes kMinEnergy, so adding stops once it does.
  // A band whose energy is 2^14 or more adds 11, enough by itself; a smaller one adds its energy
  // with the normalising shift undone.
  if (*total_power <= kMinEnergy) {
    if (shift >= 0)
      *total_power = Lo16(*total_power + kMinEnergy + 1);
    else
      *total_power = Lo16(*total_power + (energy >> -shift));
  }
}

// Splits from the top band down, reusing four scratch arrays sized for the longest frame (n =
// 240). Each SplitFilter call has its own state index, which must stay tied to its place in the
// tree because the states carry over to the next frame.
int16_t CalculateFeatures(VadInstance* inst, const int16_t* frame, size_t n, int16_t* features) {
  int16_t total = 0;
  int16_t hp_120[120], lp_120[120], hp_60[60], lp_60[60];
  const size_t half = n / 2;
  SplitFilter(frame, n, &inst->split_even_state[0], &inst->split_odd_state[0], hp_120, lp_120);
  // 2-4 kHz into 3-4 and 2-3 kHz.
  SplitFilter(hp_120, half, &inst->split_even_state[1], &inst->split_odd_state[1], hp_60, lp_60);
  size_t length = half / 2;
  LogOfEnergy(hp_60, length, kFeatureOffsets[5], &total, &features[5]);
  LogOfEnergy(lp_60, length, kFeatureOffsets[4], &total, &features[4]);
  // 0-2 kHz into 1-2 and 0-1 kHz.
  SplitFilter(lp_120, half, &inst->split_even_state[2], &inst->split_odd_state[2], hp_60, lp_60);
  LogOfEnergy(hp_60, length, kFeatureOffsets[3], &total, &features[3]);
  // 0-1 kHz into 0.5-1 and 0-0.5 kHz.
  SplitFilter(lp_60, length, &inst->split_even_state[3], &inst->split_odd_state[3], hp_120, lp_120);
  // Tracks the samples per band: for n = 80 it goes 20, 10, 5.
  length /= 2;
  LogOfEnergy(hp_120, length, kFeatureOffsets[2], &total, &features[2]);
  // 0-0.5 kHz into 0.25-0.5 and 0-0.25 kHz.
  SplitFilter(lp_120, length, &inst->split_even_state[4], &inst->split_odd_state[4], hp_60, lp_60);
  length /= 2;
  LogOfEnergy(hp_60, length, kFeatureOffsets[1], &total, &features[1]);
  // 80-250 Hz.
  HighPass(lp_60, length, inst->highpass_state, hp_120);
  LogOfEnergy(hp_120, length, kFeatureOffsets[0], &total, &features[0]);
  return total;
}

// Probability of `x` (Q4) under a Gaussian of mean `mean` and deviation `dev` (Q7), in Q20;
// `delta` receives (x - mean) / dev^2 in Q11.
int32_t GaussianProbability(int16_t x, int16_t mean, int16_t dev, int16_t* delta) {
  // 1 / dev in Q10, rounded by the added half divisor; dev must not be zero. The constant factor 1
  // / sqrt(2 * pi) is left out because it is the same for noise and speech and cancels when they
  // are compared.
  const int16_t inv = Lo16(SigProc_DivInt32ByInt16(131072 + (dev >> 1), dev));
  const int16_t inv_q8 = Lo16(inv >> 2);
  const int16_t inv2 = Lo16((inv_q8 * inv_q8) >> 2);
  // The feature goes from Q4 to Q7 to match the mean.
  const int16_t diff = Lo16(Lo16(x * 8) - mean);
  *delta = Lo16((inv2 * diff) >> 10);
  const int32_t t = *delta * diff;
  int16_t exp_value = 0;
  // Beyond this limit the result is left at 0. The limit also keeps z within 16 bits: t >> 9 is at
  // most 22004, so z is at most 31743 and the later shift at most 31.
  if (t <= 11266559) {
    // The exponent (x - mean)^2 / (2 * dev^2), turned into a power of two in Q10.
    const int16_t z = Lo16(((t >> 9) * kLog2Exp) >> 12);
    const int16_t neg = Lo16(-z);
    // 2^-z from a linear mantissa and a shift. z = 0 gives 1024 (1.0); z = 512 gives mantissa 1536
    // and shift 1, so 768, or 0.75 against a true 0.71.
    exp_value = Lo16(0x400 | (neg & 0x3FF));
    const int16_t shift = Lo16((Lo16(neg ^ 0xFFFF) >> 10) + 1);
    exp_value = Lo16(exp_value >> shift);
  }
  return inv * exp_value;
}

int32_t WeightedAverage(int16_t* data, int16_t offset, const int16_t* weights) {
  // Works on one channel: `data` points at its Gaussian 0 and steps by kVadChannels. It also moves
  // the stored means by `offset`, so callers that only want the sum pass 0. Q7 means come back as
  // a Q14 average because the weights total 128.
  int32_t sum = 0;
  for (int k = 0; k < kVadGaussians; ++k) {
    data[k * kVadChannels] = Lo16(data[k * kVadChannels] + offset);
    sum += data[k * kVadChannels] * weights[k * kVadChannels];
  }
  return sum;
}

// Keeps the 16 smallest recent features of a channel and returns their smoothed median.
int16_t FindMinimum(VadInstance* inst, int16_t x, int channel) {
  int16_t* age = &inst->min_ages[channel * kVadMinMemory];
  int16_t* values = &inst->min_values[channel * kVadMinMemory];
  // `values` stays sorted ascending with `age` moving in step. An entry whose age has reached 100
  // is dropped, the rest close up, and the free last slot gets a filler of 10000, above any
  // feature. The filler's age of 101 is past the test, so it is not dropped again on the next
  // call.
  for (int i = 0; i < kVadMinMemory; ++i) {
    if (age[i] != 100) {
      ++age[i];
    } else {
      for (int j = i; j < kVadMinMemory - 1; ++j) {
        values[j] = values[j + 1];
        age[j] = age[j + 1];
      }
      age[15] = 101;
      values[15] = 10000;
    }
  }
  // Four comparisons find the slot in the sorted list. A value between values[4] and values[5]
  // passes the tests against 7, 3, 5 and 4 and lands in slot 5; one not below values[15] leaves -1
  // and is not stored.
  int position = -1;
  if (x < values[7]) {
    if (x < values[3]) {
      if (x < values[1])
        position = x < values[0] ? 0 : 1;
      else
        position = x < values[2] ? 2 : 3;
    } else if (x < values[5]) {
      position = x < values[4] ? 4 : 5;
    } else {
      position = x < values[6] ? 6 : 7;
    }
  } else if (x < values[15]) {
    if (x < values[11]) {
      if (x < values[9])
        position = x < values[8] ? 8 : 9;
      else
        position = x < values[10] ? 10 : 11;
    } else if (x < values[13]) {
      position = x < values[12] ? 12 : 13;
    } else {
      position = x < values[14] ? 14 : 15;
    }
  }
  if (position > -1) {
    // Runs from the top down so no entry is overwritten before it moves; the old largest falls
    // out.
    for (int i = 15; i > position; --i) {
      values[i] = values[i - 1];
      age[i] = age[i - 1];
    }
    values[position] = x;
    age[position] = 1;
  }
  // What is tracked is the third smallest value once three frames have been modelled, the smallest
  // before that, and 1600 on the first frame.
  int16_t median = 1600;
  if (inst->model_frames > 2)
    median = values[2];
  else if (inst->model_frames > 0)
    median = values[0];
  int16_t alpha = 0;
  // Q15 smoothing that falls fast and rises slowly. From 1600, a value of 1000 gives 1120 at once,
  // while 2000 gives only 1604, so a burst of speech hardly lifts the noise floor.
  if (inst->model_frames > 0) alpha = median < inst->smoothed_min[channel] ? 6553 : 32439;
  int32_t t = (alpha + 1) * inst->smoothed_min[channel];
  t += (32767 - alpha) * median;
  t += 16384;
  inst->smoothed_min[channel] = Lo16(t >> 15);
  return inst->smoothed_min[channel];
}

int16_t SignedDiv(int32_t num, int16_t den) {
  // Divides magnitudes, so a positive and a negative step of equal size change the deviation
  // equally.
  if (num > 0) return Lo16(SigProc_DivInt32ByInt16(num, den));
  return Lo16(-SigProc_DivInt32ByInt16(-num, den));
}

int GmmDecision(VadInstance* inst, const int16_t* features, int16_t total_power, int idx) {
  int decision = 0;
  // A frame at or below this power neither scores nor adapts anything; it can still be reported
  // active through the hangover further down.
  if (total_power > kMinEnergy) {
    int16_t delta_n[kVadTableSize], delta_s[kVadTableSize];
    int16_t r_n[kVadTableSize] = {0};
    int16_t r_s[kVadTableSize] = {0};
    int32_t sum_llr = 0;
    for (int c = 0; c < kVadChannels; ++c) {
      int32_t p_n[kVadGaussians], p_s[kVadGaussians];
      int32_t h0 = 0, h1 = 0;
      for (int k = 0; k < kVadGaussians; ++k) {
        const int g = c + k * kVadChannels;
        p_n[k] = kNoiseWeights[g] * GaussianProbability(features[c], inst->noise_mean[g],
                                                        inst->noise_dev[g], &delta_n[g]);
        h0 += p_n[k];
        p_s[k] = kSpeechWeights[g] * GaussianProbability(features[c], inst->speech_mean[g],
                                                         inst->speech_dev[g], &delta_s[g]);
        h1 += p_s[k];
      }
      // The normalising shift stands in for a log2 in whole bits, with 31 for a zero likelihood.
      // llr is positive when speech is likelier: h0 near 2^20 and h1 near 2^23 give 10 - 7 = 3.
      const int shifts_h0 = h0 == 0 ? 31 : SigProc_NormW32(h0);
      const int shifts_h1 = h1 == 0 ? 31 : SigProc_NormW32(h1);
      const int16_t llr = Lo16(shifts_h0 - shifts_h1);
      sum_llr += llr * kSpectrumWeight[c];
      // One band can decide alone. The mode 0 threshold of 24 for 10 ms needs llr of at least 7,
      // as 7 * 4 = 28.
      if (llr * 4 > inst->band_threshold[idx]) decision = 1;
      const int16_t h0_q15 = Lo16(h0 >> 12);
      if (h0_q15 > 0) {
        // Share of Gaussian 0 in the noise likelihood, in Q14, with the second Gaussian taking the
        // rest of 16384. Clearing the low 12 bits matches the precision of h0_q15, so the share
        // cannot pass 16384. If p_n[0] is 2^19 and h0 is 2^20, the result is 2^21 / 256 = 8192,
        // one half.
        const int32_t t =
            W32(static_cast<int64_t>(static_cast<uint32_t>(p_n[0]) & 0xFFFFF000u) * 4);
        r_n[c] = Lo16(SigProc_DivInt32ByInt16(t, h0_q15));
        r_n[c + kVadChannels] = Lo16(16384 - r_n[c]);
      } else {
        r_n[c] = 16384;
      }
      const int16_t h1_q15 = Lo16(h1 >> 12);
      // Without this branch both shares stay 0, and the speech means and deviations then take no
      // step from this frame's feature.
      if (h1_q15 > 0) {
        const int32_t t =
            W32(static_cast<int64_t>(static_cast<uint32_t>(p_s[0]) & 0xFFFFF000u) * 4);
        r_s[c] = Lo16(SigProc_DivInt32ByInt16(t, h1_q15));
        r_s[c + kVadChannels] = Lo16(16384 - r_s[c]);
      }
    }
    // The weights total 66, so llr = 1 in every band already passes the mode 0 threshold of 57 for
    // 10 ms, but not the 100 of mode 1.
    if (sum_llr >= inst->sum_threshold[idx]) decision = 1;

    // Carries a limit from one channel to the next: the speech means of channel c are held to the
    // previous channel's kMaximumSpeech plus 640, and only channel 0 uses this start value.
    int16_t speech_cap = 12800;
    for (int c = 0; c < kVadChannels; ++c) {
      const int16_t m_min = FindMinimum(inst, features[c], c);
      int32_t noise_global = WeightedAverage(&inst->noise_mean[c], 0, &kNoiseWeights[c]);
      const int16_t noise_global_q8 = Lo16(noise_global >> 6);
      for (int k = 0; k < kVadGaussians; ++k) {
        const int g = c + k * kVadChannels;
        const int16_t mu_n = inst->noise_mean[g];
        const int16_t mu_s = inst->speech_mean[g];
        int16_t sd_n = inst->noise_dev[g];
        int16_t sd_s = inst->speech_dev[g];
        int16_t mu_n2 = mu_n;
        // `decision` does not include the hangover yet, so hangover frames train the noise model,
        // not the speech model.
        if (!decision) {
          const int16_t delt = Lo16((r_n[g] * delta_n[g]) >> 11);
          mu_n2 = Lo16(mu_n + Lo16((delt * 655) >> 22));
        }
        // Gap in Q8 between the tracked minimum and the noise average. Each frame closes about 60
        // % of it, speech or not: a gap of 200 in Q8 is 100 in Q7, and (200 * 154) >> 9 moves the
        // mean by 60.
        const int16_t back = Lo16(Lo16(Shl(m_min, 4) - noise_global_q8));
        int16_t mu_n3 = Lo16(mu_n2 + Lo16((back * 154) >> 9));
        const int16_t low = Lo16((k + 5) << 7);
        const int16_t high = Lo16((72 + k - c) << 7);
        if (mu_n3 < low) mu_n3 = low;
        if (mu_n3 > high) mu_n3 = high;
        inst->noise_mean[g] = mu_n3;

        if (decision) {
          const int16_t delt = Lo16((r_s[g] * delta_s[g]) >> 11);
          // The step is kept in Q8 and rounded to Q7 on the next line.
          const int16_t step = Lo16((delt * 6554) >> 21);
          int16_t mu_s2 = Lo16(mu_s + ((step + 1) >> 1));
          const int16_t max_mu = Lo16(speech_cap + 640);
          if (mu_s2 < kMinimumSpeechMean[k]) mu_s2 = kMinimumSpeechMean[k];
          if (mu_s2 > max_mu) mu_s2 = max_mu;
          inst->speech_mean[g] = mu_s2;
          const int16_t d = Lo16(features[c] - ((mu_s + 4) >> 3));
          // Squared distance over variance, minus 1, in Q12. A feature more than one deviation
          // from the mean widens the Gaussian and a nearer one narrows it. It uses the old mean,
          // the one delta_s was computed from.
          const int32_t t = ((delta_s[g] * d) >> 3) - 4096;
          const int32_t v = W32(static_cast<int64_t>(t) * (r_s[g] >> 2)) >> 4;
          int16_t q = SignedDiv(v, Lo16(sd_s * 10));
          // Adds half of 256 so that the shift by 8 rounds to nearest.
          q = Lo16(q + 128);
          sd_s = Lo16(sd_s + (q >> 8));
          if (sd_s < kMinStd) sd_s = kMinStd;
          inst->speech_dev[g] = sd_s;
        } else {
          const int16_t d = Lo16(features[c] - (mu_n >> 3));
          const int32_t t = ((delta_n[g] * d) >> 3) - 4096;
          const int16_t r = Lo16((r_n[g] + 2) >> 2);
          const int32_t v = W32(static_cast<int64_t>(r) * t) >> 14;
          int16_t q = SignedDiv(v, sd_n);
          q = Lo16(q + 32);
          sd_n = Lo16(sd_n + (q >> 6));
          if (sd_n < kMinStd) sd_n = kMinStd;
          inst->noise_dev[g] = sd_n;
        }
      }
      noise_global = WeightedAverage(&inst->noise_mean[c], 0, &kNoiseWeights[c]);
      int32_t speech_global = WeightedAverage(&inst->speech_mean[c], 0, &kSpeechWeights[c]);
      const int16_t diff = Lo16(Lo16(speech_global >> 9) - Lo16(noise_global >> 9));
      // Keeps the two models apart. The shortfall t is in Q5, so 4t in Q7; speech moves up 3.25t
      // and noise down 0.75t, which closes it. With t = 100 the moves are 325 and 75.
      if (diff < kMinimumDifference[c]) {
        const int16_t t = Lo16(kMinimumDifference[c] - diff);
        speech_global =
            WeightedAverage(&inst->speech_mean[c], Lo16((13 * t) >> 2), &kSpeechWeights[c]);
        noise_global =
            WeightedAverage(&inst->noise_mean[c], Lo16(-((3 * t) >> 2)), &kNoiseWeights[c]);
      }
      speech_cap = kMaximumSpeech[c];
      int16_t excess = Lo16(speech_global >> 7);
      // Lowering both Gaussians by the excess brings their weighted average back to the cap and
      // keeps their spacing.
      if (excess > speech_cap) {
        excess = Lo16(excess - speech_cap);
        for (int k = 0; k < kVadGaussians; ++k)
          inst->speech_mean[c + k * kVadChannels] =
              Lo16(inst->speech_mean[c + k * kVadChannels] - excess);
      }
      excess = Lo16(noise_global >> 7);
      if (excess > kMaximumNoise[c]) {
        excess = Lo16(excess - kMaximumNoise[c]);
        for (int k = 0; k < kVadGaussians; ++k)
          inst->noise_mean[c + k * kVadChannels] =
              Lo16(inst->noise_mean[c + k * kVadChannels] - excess);
      }
    }
    // Counts modelled frames only, so quiet frames do not advance the start-up phase in
    // FindMinimum.
    ++inst->model_frames;
  }

  if (!decision) {
    if (inst->hangover_left > 0) {
      // Values above 2 mark hangover, while 1 is detected speech. With 8 frames left the results
      // run 10, 9, and so on to 3, then 0.
      decision = 2 + inst->hangover_left;
      --inst->hangover_left;
    }
    inst->speech_run = 0;
  } else {
    ++inst->speech_run;
    // The seventh speech frame in a row is the first to earn the long hangover. Holding the run at
    // the limit keeps the counter from growing through long speech.
    if (inst->speech_run > kMaxSpeechFrames) {
      inst->speech_run = kMaxSpeechFrames;
      inst->hangover_left = inst->hangover_long[idx];
    } else {
      inst->hangover_left = inst->hangover_short[idx];
    }
  }
  return decision;
}

bool ValidRateAndLength(int rate, size_t length) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return false;
  // Passing this check is what bounds the later sizes: at most 240 samples at 8 kHz and a
  // threshold index of 0 to 2.
  const size_t per_ms = static_cast<size_t>(rate / 1000);
  return length == per_ms * 10 || length == per_ms * 20 || length == per_ms * 30;
}

}  // namespace

VadInstance* Vad_Create() {
  // Zeroed memory leaves init_marker different from kVadInitMarker, so the instance is refused
  // until Vad_Init runs.
  VadInstance* inst = static_cast<VadInstance*>(std::calloc(1, sizeof(VadInstance)));
  if (inst == nullptr) return nullptr;
  SigProc_Init();
  inst->init_marker = 0;
  return inst;
}

void Vad_Free(VadInstance* inst) { std::free(inst); }

int Vad_Init(VadInstance* inst) {
  if (inst == nullptr) return -1;
  // Wipes the mode tables too, so a repeated Vad_Init returns the instance to mode 0 and the
  // caller has to set its mode again.
  std::memset(inst, 0, sizeof(*inst));
  inst->last_decision = 1;
  std::memcpy(inst->noise_mean, kNoiseMeansInit, sizeof(kNoiseMeansInit));
  std::memcpy(inst->speech_mean, kSpeechMeansInit, sizeof(kSpeechMeansInit));
  std::memcpy(inst->noise_dev, kNoiseDevInit, sizeof(kNoiseDevInit));
  std::memcpy(inst->speech_dev, kSpeechDevInit, sizeof(kSpeechDevInit));
  for (int i = 0; i < kVadMinMemory * kVadChannels; ++i) inst->min_values[i] = 10000;
  for (int i = 0; i < kVadChannels; ++i) inst->smoothed_min[i] = 1600;
  // Must come before Vad_SetMode, which rejects an instance without the marker.
  inst->init_marker = kVadInitMarker;
  Vad_SetMode(inst, 0);
  return 0;
}

int Vad_SetMode(VadInstance* inst, int mode) {
  if (inst == nullptr || inst->init_marker != kVadInitMarker) return -1;
  if (mode < 0 || mode > 3) return -1;
  std::memcpy(inst->hangover_short, kModeHangoverShort[mode], sizeof(inst->hangover_short));
  std::memcpy(inst->hangover_long, kModeHangoverLong[mode], sizeof(inst->hangover_long));
  std::memcpy(inst->band_threshold, kModeBandThreshold[mode], sizeof(inst->band_threshold));
  std::memcpy(inst->sum_threshold, kModeSumThreshold[mode], sizeof(inst->sum_threshold));
  return 0;
}

int Vad_Process(VadInstance* inst, int rate, const int16_t* samples, size_t length,
                int16_t* frame_power) {
  // The checks come before any state changes, so a rejected call leaves the instance as it was.
  if (inst == nullptr || samples == nullptr) return -1;
  if (inst->init_marker != kVadInitMarker) return -1;
  if (!ValidRateAndLength(rate, length)) return -1;

  int16_t buffer[480];  // 16 kHz stage of a 30 ms frame at 32 kHz
  int16_t frame8k[240];
  const int16_t* frame = samples;
  size_t n = length;
  if (rate == 16000) {
    Downsample(samples, frame8k, &inst->downsample_states[0], length);
    frame = frame8k;
    n = length / 2;
  } else if (rate == 32000) {
    // States 2 and 3 serve 32 to 16 kHz; states 0 and 1 serve 16 to 8 kHz, for both input rates.
    Downsample(samples, buffer, &inst->downsample_states[2], length);
    Downsample(buffer, frame8k, &inst->downsample_states[0], length / 2);
    frame = frame8k;
    n = length / 4;
  } else if (rate == 48000) {
    int32_t work[kSigProcResample48To8WorkLength];
    // The resampler takes blocks of 10 ms, 480 samples in and 80 out, so a 30 ms frame needs three
    // passes.
    for (size_t block = 0; block < length / 480; ++block)
      SigProc_Resample48To8(samples + block * 480, frame8k + block * 80, &inst->resample48_state,
                            work);
    frame = frame8k;
    n = length / 6;
  }
  // 80, 160 and 240 samples give columns 0, 1 and 2 of the mode tables.
  const int idx = static_cast<int>(n / 80) - 1;
  int16_t features[kVadChannels];
  const int16_t power = CalculateFeatures(inst, frame, n, features);
  inst->frame_power = power;
  const int decision = GmmDecision(inst, features, power, idx);
  // Keeps the raw value, which tells speech from hangover; the return value folds both into 1.
  inst->last_decision = decision;
  if (frame_power != nullptr) *frame_power = power;
  return decision > 0 ? 1 : 0;
}
