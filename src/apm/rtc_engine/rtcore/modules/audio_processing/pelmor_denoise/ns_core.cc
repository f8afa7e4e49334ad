/*
 * Splits audio into overlapping 256- or 512-sample windows and lowers the spectral bins that look
 * like noise. nscore_analyze updates the noise estimate and the speech probability of each bin;
 * nscore_proc turns that noise into gains, rebuilds the low band by overlap-add and scales the
 * upper bands by one common gain. The two run in turn on the same block, because the analysis
 * reads the gains and previous noise that the last nscore_proc stored. nscore_cfg must follow
 * nscore_create and precede both, and it resets policy and block size, so those are chosen after
 * it.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_denoise/ns_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "apm/rtc_engine/rtcore/common_audio/float_lanes.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_fft.h"

namespace pelmor_apm {
namespace {

// block_counter starts at -1 and the first analysed block makes it 0, so the start-up covers
// blocks 0 to 24.
constexpr int kStartupBlocks = 25;    // parametric noise model and gain blending
constexpr int kSettleBlocks = 50;     // difference normaliser averaging, quantile start-up
constexpr int kEnergyScaleFrom = 51;  // energy scaling of the output
constexpr size_t kPinkStartBin = 5;
constexpr float kQuantileDelta = 40.f;
// Steps of 0.25 up and 0.75 down balance when a quarter of the values lie below the estimate, so
// the tracker settles near the lower quartile of the log magnitude.
constexpr float kQuantileUp = 0.25f;
constexpr float kQuantileDown = 0.75f;
constexpr float kQuantileWidth = 0.01f;
constexpr float kPriorSnrSmoothing = 0.98f;
constexpr float kFeatureSmoothing = 0.3f;
constexpr float kPriorProbSmoothing = 0.1f;
constexpr float kNoiseUpdate = 0.9f;
constexpr float kSpeechUpdate = 0.99f;
// Above this probability a bin counts as speech and its noise moves 1% towards the target per
// block; otherwise it moves 10%.
constexpr float kSpeechProbRange = 0.2f;
constexpr float kPauseSmoothing = 0.05f;
constexpr int kUpdateWindow = 500;
constexpr int kMusicCounterMax = 125;

// Histogram extraction of the feature thresholds.
constexpr float kLrBinWidth = 0.1f;
constexpr float kFlatnessBinWidth = 0.05f;
constexpr float kDifferenceBinWidth = 0.1f;
constexpr float kLrRange = 1.f;
constexpr float kThresholdFactor = 1.2f;
constexpr float kFlatnessFactor = 0.9f;
constexpr float kFlatnessMinPosition = 0.6f;
constexpr float kFlatnessMergeDistance = 0.1f;
constexpr float kDifferenceMergeDistance = 0.2f;
constexpr float kSecondPeakRatio = 0.5f;
constexpr float kLrFluctuationThreshold = 0.05f;
constexpr float kLrThresholdMin = 0.2f, kLrThresholdMax = 1.f;
constexpr float kFlatnessThresholdMin = 0.1f, kFlatnessThresholdMax = 0.95f;
constexpr float kDifferenceThresholdMin = 0.16f, kDifferenceThresholdMax = 1.f;
// With a window of 500 blocks, a peak must hold 30% of them before its feature gets a weight.
constexpr int kMinPeakCount = 150;

// overdrive weighs the noise in the gain denominator, gain_floor is the smallest gain a bin can
// get, and a nonzero music_mode takes the noise from the quantile held in pauses.
struct NsPolicy {
  float overdrive;
  float gain_floor;
  int32_t music_mode;
};
// Indexed by the policy number. The floors 0.045, 0.25 and 0.125 limit the attenuation to about
// 27, 12 and 18 dB.
constexpr NsPolicy kPolicies[4] = {
    {1.5f, 0.045f, 0}, {1.0f, 0.25f, 0}, {1.1f, 0.125f, 1}, {1.5f, 0.045f, 0}};

// sin(pi/2 * min(i, R, L - i) / R): rises over R samples, flat in the middle; its square is
// power-complementary across an overlap of R, so analysis plus synthesis windowing sums to one.
struct NsWindows {
  float w256[256];
  float w512[512];
  NsWindows() {
    Fill(w256, 256, 96);
    Fill(w512, 512, 192);
  }
  // The rise must equal window length minus block length: 256 - 160 = 96 and 512 - 320 = 192.
  // Halfway through the overlap, sample 48 of one window and sample 208 of the one before both
  // have k = 48, so each squares to 0.5 and the two add up to 1.
  static void Fill(float* w, int length, int rise) {
    for (int i = 0; i < length; ++i) {
      const int k = std::min(std::min(i, rise), length - i);
      w[i] = static_cast<float>(std::sin(M_PI / 2 * k / rise));
    }
  }
};

// Built on first use and kept until the program ends, so the window pointer stored in a state
// stays valid.
const NsWindows& Windows() {
  static const NsWindows windows;
  return windows;
}

// Sets length, window and bin count (257 or 129) together, since the loops rely on them matching.
// It leaves the sample buffers and the per-bin history as they are.
void SetSizes(NsCoreState* s, bool long_blocks) {
  if (long_blocks) {
    s->blockLen = 320;
    s->anaLen = 512;
    s->window = Windows().w512;
  } else {
    s->blockLen = 160;
    s->anaLen = 256;
    s->window = Windows().w256;
  }
  s->bins = s->anaLen / 2 + 1;
}

inline float Clamp16(float v) { return std::min(32767.f, std::max(-32768.f, v)); }

// A NaN comes out as `lo`, because std::max returns its first argument when the comparison is
// false.
float Clamp(float v, float lo, float hi) { return std::min(hi, std::max(lo, v)); }

// Windowed copy of `in`; returns its energy.
float Windowed(const NsCoreState* s, const float* in, float* out) {
  float energy = 0.f;
  for (size_t i = 0; i < s->anaLen; ++i) {
    out[i] = s->window[i] * in[i];
    energy += out[i] * out[i];
  }
  // Callers compare this with exactly 0 to detect silence. Sample 0 has weight 0 and so does not
  // count.
  return energy;
}

// Decision-directed prior SNR from the previous block's magnitude and gain.
inline float PriorSnr(float prev_magnitude, float prev_noise, float gain, float posterior) {
  // For example, magnitude 300 over noise 100 with gain 0.8 and posterior 1 gives 0.98 * 3 * 0.8 +
  // 0.02 * 1 = 2.372. The 0.0001 avoids a division by zero while the previous noise is still 0.
  return kPriorSnrSmoothing * (prev_magnitude / (prev_noise + 0.0001f)) * gain +
         (1.f - kPriorSnrSmoothing) * posterior;
}

// Excess of the magnitude over the noise, never negative: 300 over 100 gives about 2, and 80 over
// 100 gives 0.
inline float PosteriorSnr(float magnitude, float noise) {
  return magnitude > noise ? magnitude / (noise + 0.0001f) - 1.f : 0.f;
}

// Runs several quantile trackers of the log magnitude whose cycles are staggered by their
// counters. A tracker's steps shrink as its counter grows, and at the end of its cycle it
// publishes its values, so the published estimate is refreshed more often than one tracker could
// do alone.
void QuantileEstimate(NsCoreState* s, const float* log_magnitude, int activity) {
  const size_t bins = s->bins;
  for (int e = 0; e < kNsEstimators; ++e) {
    const float norm = 1.f / static_cast<float>(s->counter[e] + 1);
    float* lq = s->log_quantile[e];
    float* density = s->density[e];
    // Four bins at a time, each with the scalar loop's steps.
    const Lanes4 vnorm = SplatLanes(norm);
    const Lanes4 vcount = SplatLanes(static_cast<float>(s->counter[e]));
    size_t first = 0;
    for (; first + 4 <= bins; first += 4) {
      const size_t i = first;
      const Lanes4 d = LoadLanes(density + i), lm = LoadLanes(log_magnitude + i);
      Lanes4 q = LoadLanes(lq + i);
      // A density above 1 shortens the step, as values then cluster near the estimate. Both
      // choices are computed for each lane, so 40 / d may be infinite where d is 0, but that lane
      // takes the plain 40.
      const Lanes4 delta = SelectLanes(d > SplatLanes(1.f), SplatLanes(kQuantileDelta) / d,
                                       SplatLanes(kQuantileDelta));
      q = SelectLanes(lm > q, q + SplatLanes(kQuantileUp) * delta * vnorm,
                      q - SplatLanes(kQuantileDown) * delta * vnorm);
      StoreLanes(lq + i, q);
      // Uses the quantile just moved, not the old one. A hit within 0.01 folds 50 into the running
      // density; a miss leaves the density alone.
      const Lanes4 settled = (d * vcount + SplatLanes(static_cast<float>(kSettleBlocks))) * vnorm;
      StoreLanes(density + i,
                 SelectLanes(AbsLanes(lm - q) < SplatLanes(kQuantileWidth), settled, d));
    }
    // 129 and 257 are both multiples of four plus one, so only the last bin is left for this loop.
    for (size_t i = first; i < bins; ++i) {
      const float delta = density[i] > 1.f ? kQuantileDelta / density[i] : kQuantileDelta;
      if (log_magnitude[i] > lq[i])
        lq[i] += kQuantileUp * delta * norm;
      else
        lq[i] -= kQuantileDown * delta * norm;
      if (std::fabs(log_magnitude[i] - lq[i]) < kQuantileWidth)
        density[i] = (density[i] * static_cast<float>(s->counter[e]) + kSettleBlocks) * norm;
    }
    // From the starting counters 16, 33 and 50, the first three trackers end a cycle on calls 35,
    // 18 and 1, and then every 50 calls.
    if (s->counter[e] >= kSettleBlocks) {
      s->counter[e] = 0;
      // Cycles that end before 50 updates have been counted publish nothing, as they started
      // part-way; until then the analysis reads tracker 2 directly.
      if (s->update_count >= kSettleBlocks) {
        for (size_t i = 0; i < bins; ++i) {
          s->quantile[i] = std::exp(lq[i]);
          if (!activity) s->held_quantile[i] = s->quantile[i];
        }
      }
    }
    // Also runs after the reset, so a new cycle starts at 1 and its first step is divided by 2.
    s->counter[e] += 1;
  }
}

// Values outside the histogram, such as a negative mean likelihood ratio, are not counted, and NaN
// fails both comparisons. A flatness of 0.62 falls in bin 0.62 / 0.05 = 12.
void FeatureHistograms(NsCoreState* s) {
  const float values[3] = {s->lr_mean, s->flatness, s->difference};
  const float widths[3] = {kLrBinWidth, kFlatnessBinWidth, kDifferenceBinWidth};
  int32_t* hists[3] = {s->hist_lr, s->hist_flatness, s->hist_difference};
  for (int f = 0; f < 3; ++f) {
    if (values[f] >= 0.f && values[f] < kNsHistogramBins * widths[f])
      hists[f][static_cast<int>(values[f] / widths[f])] += 1;
  }
}

struct Peaks {
  float position;
  int32_t count;
};

// The largest peak of a histogram, merged with the second when they are close and the second
// is strong enough.
Peaks HistogramPeak(const int32_t* hist, float width, float merge_distance) {
  // Both peaks start at position 0 with count 0, so an empty histogram returns zeros, which fail
  // the callers' minimum count.
  float pos1 = 0.f, pos2 = 0.f;
  int32_t count1 = 0, count2 = 0;
  for (int k = 0; k < kNsHistogramBins; ++k) {
    const float centre = (static_cast<float>(k) + 0.5f) * width;
    // A new maximum pushes the old one down to second place. On a tie the earlier bin stays first.
    if (hist[k] > count1) {
      count2 = count1;
      pos2 = pos1;
      count1 = hist[k];
      pos1 = centre;
    } else if (hist[k] > count2) {
      count2 = hist[k];
      pos2 = centre;
    }
  }
  // Flatness bins 16 and 17 (centres 0.825 and 0.875) with counts 100 and 60 merge into position
  // 0.85 with count 160. That passes the minimum of 150, which neither bin reached alone.
  if (std::fabs(pos2 - pos1) < merge_distance &&
      static_cast<float>(count2) > kSecondPeakRatio * static_cast<float>(count1)) {
    count1 += count2;
    pos1 = 0.5f * (pos1 + pos2);
  }
  return {pos1, count1};
}

// Derives new thresholds and feature weights from the histograms of the window just ended, then
// clears them for the next one.
void ExtractThresholds(NsCoreState* s) {
  const float window = static_cast<float>(s->update_window);
  float avg = 0.f, avg_all = 0.f, avg_square = 0.f;
  int32_t count_in_range = 0;
  for (int k = 0; k < kNsHistogramBins; ++k) {
    const float centre = (static_cast<float>(k) + 0.5f) * kLrBinWidth;
    const float n = static_cast<float>(s->hist_lr[k]);
    if (centre <= kLrRange) {
      avg += n * centre;
      count_in_range += s->hist_lr[k];
    }
    avg_all += n * centre;
    avg_square += n * centre * centre;
  }
  avg = count_in_range > 0 ? avg / static_cast<float>(count_in_range) : 0.f;
  avg_all /= window;
  avg_square /= window;
  // A variance-like spread of the likelihood ratio. Counts all in one bin give about 0, so the
  // threshold goes to its maximum of 1. With 250 counts at 0.05 and 249 at 0.95 the spread is
  // about 0.2, and the threshold becomes 1.2 * 0.499, about 0.6.
  const float fluctuation = avg_square - avg * avg_all;
  const bool lr_fluctuates = fluctuation >= kLrFluctuationThreshold;
  s->lr_threshold = lr_fluctuates ? Clamp(kThresholdFactor * avg, kLrThresholdMin, kLrThresholdMax)
                                  : kLrThresholdMax;

  const Peaks flat = HistogramPeak(s->hist_flatness, kFlatnessBinWidth, kFlatnessMergeDistance);
  const bool use_flatness = flat.count >= kMinPeakCount && flat.position >= kFlatnessMinPosition;
  // Without a clear peak the old threshold stays, and the flatness weight set below is 0.
  if (use_flatness) {
    s->flatness_threshold =
        Clamp(kFlatnessFactor * flat.position, kFlatnessThresholdMin, kFlatnessThresholdMax);
  }
  const Peaks diff =
      HistogramPeak(s->hist_difference, kDifferenceBinWidth, kDifferenceMergeDistance);
  s->difference_threshold =
      Clamp(kThresholdFactor * diff.position, kDifferenceThresholdMin, kDifferenceThresholdMax);
  const bool use_difference = diff.count >= kMinPeakCount && lr_fluctuates;

  // The likelihood ratio always takes part, so n is 1, 2 or 3 and the weights sum to one; with
  // both other features in use each gets a third.
  const float n = 1.f + (use_flatness ? 1.f : 0.f) + (use_difference ? 1.f : 0.f);
  s->lr_weight = 1.f / n;
  s->flatness_weight = (use_flatness ? 1.f : 0.f) / n;
  s->difference_weight = (use_difference ? 1.f : 0.f) / n;
  std::memset(s->hist_lr, 0, sizeof(s->hist_lr));
  std::memset(s->hist_flatness, 0, sizeof(s->hist_flatness));
  std::memset(s->hist_difference, 0, sizeof(s->hist_difference));
}

// Soft threshold 0.5 (tanh(w x) + 1), w = 8 on the steep side of the threshold, else 4.
inline float Indicator(float x, bool steep) {
  // 0 maps to 0.5. An x of 0.1 on the gentle side gives about 0.69, and -0.1 on the steep side
  // about 0.17.
  return 0.5f * (std::tanh((steep ? 8.f : 4.f) * x) + 1.f);
}

// Smooths a log likelihood ratio per bin, combines three block-wide features into a prior speech
// probability, and then joins both into a probability for each bin.
void SpeechProbability(NsCoreState* s, const float* prior_snr, const float* posterior_snr) {
  const size_t bins = s->bins;
  float lr_sum = 0.f;
  for (size_t i = 0; i < bins; ++i) {
    const float t1 = 1.f + 2.f * prior_snr[i];
    const float t2 = 2.f * prior_snr[i] / (t1 + 0.0001f);
    const float b = (posterior_snr[i] + 1.f) * t2;
    // For prior 2 and posterior 2, t1 is 5, t2 about 0.8 and b about 2.4, so the new ratio is 2.4
    // - log(5) = 0.79. From the initial 0.5 the average moves halfway, to about 0.65.
    s->log_lr_avg[i] += 0.5f * (b - std::log(t1) - s->log_lr_avg[i]);
    lr_sum += s->log_lr_avg[i];
  }
  // The histograms are filled before this function runs, so they count the mean of the block
  // before.
  s->lr_mean = lr_sum / static_cast<float>(bins);

  const float lr = Indicator(s->lr_mean - s->lr_threshold, s->lr_mean < s->lr_threshold);
  // The sign is opposite to the other two features, because a spectrum flatter than the threshold
  // speaks for noise.
  const float flat =
      Indicator(s->flatness_threshold - s->flatness, s->flatness > s->flatness_threshold);
  const float diff =
      Indicator(s->difference - s->difference_threshold, s->difference < s->difference_threshold);
  const float sum = s->lr_weight * lr + s->flatness_weight * flat + s->difference_weight * diff;
  s->prior_speech_prob += kPriorProbSmoothing * (sum - s->prior_speech_prob);
  // The lower limit keeps the odds finite and lets speech be recognised again after long noise. At
  // the upper limit the odds are 0 and every bin gets probability 1.
  s->prior_speech_prob = Clamp(s->prior_speech_prob, 0.01f, 1.f);
  const float odds = (1.f - s->prior_speech_prob) / (s->prior_speech_prob + 0.0001f);
  for (size_t i = 0; i < bins; ++i)
    s->speech_prob[i] = 1.f / (1.f + odds * std::exp(-s->log_lr_avg[i]));
}

// The scalar steps of UpdateNoise over bins [begin, end), starting from rate `gamma`.
void UpdateNoiseBins(NsCoreState* s, const float* magnitude, float* noise, size_t begin, size_t end,
                     float gamma) {
  for (size_t i = begin; i < end; ++i) {
    const float p = s->speech_prob[i];
    // The likelier speech is, the more the target keeps the old noise instead of following the
    // magnitude.
    const float target = p * s->prev_noise[i] + (1.f - p) * magnitude[i];
    const float candidate = gamma * s->prev_noise[i] + (1.f - gamma) * target;
    const float old_gamma = gamma;
    gamma = p > kSpeechProbRange ? kSpeechUpdate : kNoiseUpdate;
    if (p < kSpeechProbRange)
      s->pause_magnitude[i] += kPauseSmoothing * (magnitude[i] - s->pause_magnitude[i]);
    // With previous noise 100, magnitude 200 and p = 0.1 the target is 190. Rate 0.9 gives 109,
    // but if the bin before had rate 0.99 the candidate is 100.9, and the smaller 100.9 is kept.
    if (gamma == old_gamma) {
      noise[i] = candidate;
    } else {
      // A slower update is taken only when it lowers the estimate.
      noise[i] = std::min(candidate, gamma * s->prev_noise[i] + (1.f - gamma) * target);
    }
  }
}

// Overwrites `noise` without reading it: the estimate passed in acts only through the SNRs that
// led to speech_prob. The recursion itself runs on prev_noise.
void UpdateNoise(NsCoreState* s, const float* magnitude, float* noise) {
  // A bin's update rate follows the previous bin's speech probability, so bins from 1 on run
  // four at a time; bin 0 starts from the noise rate.
  const size_t bins = s->bins;
  // Starting at 1 keeps the load of speech_prob at i - 1 inside the array.
  size_t first = 1;
  for (; first + 4 <= bins; first += 4) {
    const size_t i = first;
    const Lanes4 p = LoadLanes(s->speech_prob + i);
    const Lanes4 prev = LoadLanes(s->prev_noise + i), m = LoadLanes(magnitude + i);
    const Lanes4 target = p * prev + (SplatLanes(1.f) - p) * m;
    const Lanes4 old_gamma =
        SelectLanes(LoadLanes(s->speech_prob + i - 1) > SplatLanes(kSpeechProbRange),
                    SplatLanes(kSpeechUpdate), SplatLanes(kNoiseUpdate));
    const Lanes4 candidate = old_gamma * prev + (SplatLanes(1.f) - old_gamma) * target;
    const Lanes4 gamma = SelectLanes(p > SplatLanes(kSpeechProbRange), SplatLanes(kSpeechUpdate),
                                     SplatLanes(kNoiseUpdate));
    const Lanes4 pause = LoadLanes(s->pause_magnitude + i);
    StoreLanes(s->pause_magnitude + i,
               SelectLanes(p < SplatLanes(kSpeechProbRange),
                           pause + SplatLanes(kPauseSmoothing) * (m - pause), pause));
    const Lanes4 slower = gamma * prev + (SplatLanes(1.f) - gamma) * target;
    const Lanes4 lowest = SelectLanes(slower < candidate, slower, candidate);
    StoreLanes(noise + i, SelectLanes(gamma == old_gamma, candidate, lowest));
  }
  UpdateNoiseBins(s, magnitude, noise, 0, 1, kNoiseUpdate);
  // With 129 or 257 bins the lanes end exactly at the last bin, so this part runs only for other
  // sizes. The rate carries over from the bin before, as in one unbroken scalar loop.
  if (first < bins) {
    const float gamma = s->speech_prob[first - 1] > kSpeechProbRange ? kSpeechUpdate : kNoiseUpdate;
    UpdateNoiseBins(s, magnitude, noise, first, bins, gamma);
  }
}

// Start-up white/pink noise model blended into the block's noise estimate.
void StartupNoiseModel(NsCoreState* s, float sum_log_i, float sum_log_i_sq, float sum_log_m,
                       float sum_log_i_log_m, float* noise) {
  const size_t bins = s->bins;
  const float n = static_cast<float>(bins - kPinkStartBin);
  s->white_noise_level += s->magnitude_sum / static_cast<float>(bins) * s->overdrive;
  // Least-squares fit of log magnitude against log bin index from bin 5 up. `num` is the intercept
  // and `exponent` the negated slope, so a spectrum falling with frequency gives a positive
  // exponent.
  const float d = sum_log_i_sq * n - sum_log_i * sum_log_i;
  const float num = (sum_log_i_sq * sum_log_m - sum_log_i * sum_log_i_log_m) / d;
  s->pink_numerator += std::max(0.f, num);
  const float exponent = (sum_log_i * sum_log_m - n * sum_log_i_log_m) / d;
  s->pink_exponent += Clamp(exponent, 0.f, 1.f);

  const float c = static_cast<float>(s->block_counter);
  float numerator = 0.f, exp_avg = 0.f;
  if (s->pink_exponent > 0.f) {
    // The intercepts are averaged before the exponential, then multiplied by the block count, so
    // that this model is a sum over blocks like white_noise_level.
    numerator = std::exp(s->pink_numerator / (c + 1.f)) * (c + 1.f);
    exp_avg = s->pink_exponent / (c + 1.f);
  }
  for (size_t i = 0; i < bins; ++i) {
    if (s->pink_exponent == 0.f) {
      s->parametric_noise[i] = s->white_noise_level;
    } else {
      // Bins below 5 were not part of the fit and take the value of bin 5.
      const float band = static_cast<float>(std::max(i, kPinkStartBin));
      s->parametric_noise[i] = numerator / std::pow(band, exp_avg);
    }
    // Dividing by c + 1 turns the summed model into a mean. At block 0 the result is the model
    // alone; at block 24 the model's mean has a weight of 1/25 and the quantile estimate 24/25.
    noise[i] =
        (noise[i] * c + s->parametric_noise[i] * (kStartupBlocks - c) / (c + 1.f)) / kStartupBlocks;
  }
}

// `log_magnitude` holds the logarithms of `magnitude`, taken once by the analysis.
void UpdateFlatness(NsCoreState* s, const float* magnitude, const float* log_magnitude) {
  // Smooths the ratio of geometric to arithmetic mean, leaving out bin 0. An even spectrum gives
  // nearly 1, one with a few strong peaks a value towards 0.
  float sum_log = 0.f;
  for (size_t i = 1; i < s->bins; ++i) {
    // Written as a negation so that NaN is caught too. The feature then decays by 30% and the
    // block's ratio is skipped.
    if (!(magnitude[i] > 0.f)) {
      s->flatness -= kFeatureSmoothing * s->flatness;
      return;
    }
    sum_log += log_magnitude[i];
  }
  const float bins = static_cast<float>(s->bins);
  const float ratio = std::exp(sum_log / bins) / ((s->magnitude_sum - magnitude[0]) / bins);
  s->flatness += kFeatureSmoothing * (ratio - s->flatness);
}

// Measures the part of the magnitude's variance that the pause spectrum does not explain. A block
// shaped like the pause spectrum, at whatever level, gives nearly 0.
void UpdateDifference(NsCoreState* s, const float* magnitude) {
  const size_t bins = s->bins;
  const float fb = static_cast<float>(bins);
  float pause_mean = 0.f;
  for (size_t i = 0; i < bins; ++i) pause_mean += s->pause_magnitude[i];
  pause_mean /= fb;
  const float magnitude_mean = s->magnitude_sum / fb;
  float covariance = 0.f, var_pause = 0.f, var_magnitude = 0.f;
  for (size_t i = 0; i < bins; ++i) {
    const float dm = magnitude[i] - magnitude_mean;
    const float dp = s->pause_magnitude[i] - pause_mean;
    covariance += dm * dp;
    var_pause += dp * dp;
    var_magnitude += dm * dm;
  }
  covariance /= fb;
  var_pause /= fb;
  var_magnitude /= fb;
  // Summed here for the normaliser, so this must run before UpdateFeatureParameters; otherwise the
  // block that closes a window would miss its own average.
  s->energy_accum += s->signal_energy;
  float d = var_magnitude - covariance * covariance / (var_pause + 0.0001f);
  d /= s->difference_normaliser + 0.0001f;
  s->difference += kFeatureSmoothing * (d - s->difference);
}

void UpdateFeatureParameters(NsCoreState* s) {
  // From 500, the first 499 blocks fill the histograms and the 500th extracts the thresholds and
  // restarts the count.
  s->update_countdown -= 1;
  if (s->update_countdown > 0) {
    FeatureHistograms(s);
  } else if (s->update_countdown == 0) {
    ExtractThresholds(s);
    s->update_countdown = s->update_window;
    // Averages the window's mean energy with the old normaliser, so a sudden level change takes
    // effect over several windows.
    s->difference_normaliser =
        0.5f * (s->energy_accum / static_cast<float>(s->update_window) + s->difference_normaliser);
    s->energy_accum = 0.f;
  }
}

}  // namespace

// Zeroed memory, or null when the allocation fails, which nscore_cfg reports as -1. Sizes and
// window are not set yet.
NsCoreState* nscore_create() {
  return static_cast<NsCoreState*>(std::calloc(1, sizeof(NsCoreState)));
}

// A null state or a rate other than the four listed returns -1 before anything is changed.
int nscore_cfg(NsCoreState* s, int rate) {
  if (s == nullptr) return -1;
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -1;
  s->rate = rate;
  SetSizes(s, rate != 8000);

  std::memset(s->analysis_buffer, 0, sizeof(s->analysis_buffer));
  std::memset(s->data_buffer, 0, sizeof(s->data_buffer));
  s->analysed_len = 0;
  std::memset(s->synthesis_buffer, 0, sizeof(s->synthesis_buffer));
  std::memset(s->upper_buffer, 0, sizeof(s->upper_buffer));
  std::memset(s->density, 0, sizeof(s->density));
  std::memset(s->log_quantile, 0, sizeof(s->log_quantile));
  std::memset(s->quantile, 0, sizeof(s->quantile));
  // Starts the first three trackers at 16, 33 and 50, so that their cycles do not end together.
  for (int e = 0; e < kNsEstimators; ++e) s->counter[e] = kSettleBlocks * (e + 1) / 3;
  s->update_count = 0;

  for (int i = 0; i < kNsMaxBins; ++i) {
    // Unit gain and an average of 0.5 give the first block's SNR and likelihood smoothing a
    // neutral history.
    s->smoothed_gain[i] = 1.f;
    s->log_lr_avg[i] = 0.5f;
  }
  std::memset(s->noise, 0, sizeof(s->noise));
  std::memset(s->prev_noise, 0, sizeof(s->prev_noise));
  std::memset(s->prev_analyzed_magnitude, 0, sizeof(s->prev_analyzed_magnitude));
  std::memset(s->prev_processed_magnitude, 0, sizeof(s->prev_processed_magnitude));
  std::memset(s->pause_magnitude, 0, sizeof(s->pause_magnitude));
  std::memset(s->speech_prob, 0, sizeof(s->speech_prob));
  std::memset(s->initial_magnitude_sum, 0, sizeof(s->initial_magnitude_sum));
  std::memset(s->parametric_noise, 0, sizeof(s->parametric_noise));
  std::memset(s->hist_lr, 0, sizeof(s->hist_lr));
  std::memset(s->hist_flatness, 0, sizeof(s->hist_flatness));
  std::memset(s->hist_difference, 0, sizeof(s->hist_difference));

  s->prior_speech_prob = 0.5f;
  s->flatness = 0.5f;
  s->lr_mean = 0.5f;
  s->difference = 0.5f;
  s->difference_normaliser = 0.f;
  s->energy_accum = 0.f;
  s->signal_energy = 0.f;
  s->magnitude_sum = 0.f;
  s->white_noise_level = 0.f;
  s->pink_numerator = 0.f;
  s->pink_exponent = 0.f;
  s->lr_threshold = 0.5f;
  s->flatness_threshold = 0.5f;
  s->difference_threshold = 0.5f;
  s->lr_weight = 1.f;
  s->flatness_weight = 0.f;
  s->difference_weight = 0.f;
  s->update_window = kUpdateWindow;
  s->update_countdown = kUpdateWindow;
  s->block_counter = -1;
  nscore_set_policy(s, 0);

  s->fft_ip[0] = 0;
  s->fft_ip[1] = 0;
  // Run on the zeroed data buffer at the chosen length with freshly cleared fft_ip, so it sets up
  // the work tables ahead of the first block and leaves the samples at zero. It has to come after
  // SetSizes and the clearing above.
  apm_rdft(static_cast<int>(s->anaLen), 1, s->data_buffer, s->fft_ip, s->fft_w);
  return 0;
}

int nscore_set_policy(NsCoreState* s, int policy) {
  // A negative policy becomes a large unsigned number, so one comparison rejects both ends and
  // leaves the current policy in place.
  if (static_cast<unsigned>(policy) > 3u) return -1;
  s->policy = policy;
  s->overdrive = kPolicies[policy].overdrive;
  s->gain_floor = kPolicies[policy].gain_floor;
  s->music_mode = kPolicies[policy].music_mode;
  return 0;
}

int nscore_get_policy(const NsCoreState* s) { return s->policy; }

void nscore_set_frame_mode(NsCoreState* s, int on) {
  // 8 kHz keeps its 160-sample blocks whatever the mode.
  if (s->rate == 8000) return;
  SetSizes(s, on != 0);
  // The saved spectrum belongs to the old size, so nscore_proc must compute its own until the next
  // analysis.
  s->analysed_len = 0;
}

// Drops the oldest block_len samples and appends the new ones, so 512 with 320 keeps the last 192.
// block_len must not exceed ana_len, or the unsigned difference wraps. A null block appends zeros.
void nscore_update_buffer(const float* block, size_t block_len, size_t ana_len, float* buffer) {
  std::memmove(buffer, buffer + block_len, sizeof(float) * (ana_len - block_len));
  float* tail = buffer + ana_len - block_len;
  if (block != nullptr)
    std::memcpy(tail, block, sizeof(float) * block_len);
  else
    std::memset(tail, 0, sizeof(float) * block_len);
}

// Transforms `data` in place, so its samples are lost. The packed result holds the real first bin
// in data[0] and the real last bin in data[1], as neither has an imaginary part.
void nscore_spectrum(NsCoreState* s, float* data, size_t ana_len, size_t bins, float* real,
                     float* imag, float* magnitude) {
  apm_rdft(static_cast<int>(ana_len), 1, data, s->fft_ip, s->fft_w);
  real[0] = data[0];
  imag[0] = 0.f;
  real[bins - 1] = data[1];
  imag[bins - 1] = 0.f;
  magnitude[0] = std::fabs(real[0]) + 1.f;
  magnitude[bins - 1] = std::fabs(real[bins - 1]) + 1.f;
  for (size_t k = 1; k + 1 < bins; ++k) {
    real[k] = data[2 * k];
    imag[k] = data[2 * k + 1];
    // The added 1 keeps the logarithms at or above 0 and the divisions by magnitude away from 0.
    magnitude[k] = std::sqrt(real[k] * real[k] + imag[k] * imag[k]) + 1.f;
  }
}

void nscore_analyze(NsCoreState* s, const float* block, int activity, int music_held,
                    int music_now) {
  const size_t bins = s->bins;
  // Cleared first, so the early return for silence cannot leave an old spectrum marked as valid.
  s->analysed_len = 0;
  nscore_update_buffer(block, s->blockLen, s->anaLen, s->analysis_buffer);
  float data[kNsMaxAnaLen];
  const float windowed_energy = Windowed(s, s->analysis_buffer, data);
  // Silence leaves the counters, noise and features alone, so digital zeros do not pull the
  // estimate down or use up the start-up.
  if (windowed_energy == 0.f) return;

  s->block_counter += 1;
  float real[kNsMaxBins], imag[kNsMaxBins], magnitude[kNsMaxBins], log_magnitude[kNsMaxBins];
  nscore_spectrum(s, data, s->anaLen, bins, real, imag, magnitude);
  s->analysed_len = s->anaLen;
  s->analysed_energy = windowed_energy;
  std::memcpy(s->analysed_real, real, sizeof(float) * bins);
  std::memcpy(s->analysed_imag, imag, sizeof(float) * bins);
  std::memcpy(s->analysed_magnitude, magnitude, sizeof(float) * bins);
  const bool startup = s->block_counter < kStartupBlocks;
  float energy = 0.f, msum = 0.f;
  float sum_log_i = 0.f, sum_log_i_sq = 0.f, sum_log_m = 0.f, sum_log_i_log_m = 0.f;
  for (size_t i = 0; i < bins; ++i) {
    energy += real[i] * real[i] + imag[i] * imag[i];
    msum += magnitude[i];
    log_magnitude[i] = std::log(magnitude[i]);
    // Starting at bin 5 also avoids log(0).
    if (startup && i >= kPinkStartBin) {
      const float log_i = std::log(static_cast<float>(i));
      sum_log_i += log_i;
      sum_log_i_sq += log_i * log_i;
      sum_log_m += log_magnitude[i];
      sum_log_i_log_m += log_i * log_magnitude[i];
    }
  }
  s->signal_energy = energy / static_cast<float>(bins);
  s->magnitude_sum = msum;

  // Quantile noise estimate.
  if (s->update_count <= kSettleBlocks - 1) s->update_count += 1;
  float noise[kNsMaxBins];
  if (!s->music_mode) {
    QuantileEstimate(s, log_magnitude, activity);
    // No tracker has published in the first 49 updates, so the running values of tracker 2 stand
    // in.
    if (s->update_count <= kSettleBlocks - 1) {
      for (size_t i = 0; i < bins; ++i) s->quantile[i] = std::exp(s->log_quantile[2][i]);
    }
    std::memcpy(noise, s->quantile, sizeof(float) * bins);
  } else {
    // Music: estimators run only in pauses, and the estimate is the quantile held from them.
    if (!activity && !music_held) QuantileEstimate(s, log_magnitude, 0);
    std::memcpy(noise, s->held_quantile, sizeof(float) * bins);
    // Takes the smallest of three neighbouring bins, so a single held peak, such as 10, 80, 12,
    // does not count as noise at its centre.
    for (size_t i = 3; i <= 99 && i + 1 < bins; ++i) {
      noise[i] =
          std::min(std::min(s->held_quantile[i - 1], s->held_quantile[i]), s->held_quantile[i + 1]);
    }
  }

  if (startup && !s->music_mode)
    StartupNoiseModel(s, sum_log_i, sum_log_i_sq, sum_log_m, sum_log_i_log_m, noise);

  // Running mean over the first 50 blocks: block 0 sets it to its own energy, block 1 to the mean
  // of two. Later, only the end of a window changes it.
  if (s->block_counter < kSettleBlocks) {
    const float c = static_cast<float>(s->block_counter);
    s->difference_normaliser = (s->difference_normaliser * c + s->signal_energy) / (c + 1.f);
  }

  float posterior[kNsMaxBins], prior[kNsMaxBins];
  // Four bins at a time, with the steps of PosteriorSnr and PriorSnr.
  size_t first = 0;
  for (; first + 4 <= bins; first += 4) {
    const size_t i = first;
    const Lanes4 m = LoadLanes(magnitude + i), n = LoadLanes(noise + i);
    const Lanes4 post =
        SelectLanes(m > n, m / (n + SplatLanes(0.0001f)) - SplatLanes(1.f), SplatLanes(0.f));
    const Lanes4 ratio = LoadLanes(s->prev_analyzed_magnitude + i) /
                         (LoadLanes(s->prev_noise + i) + SplatLanes(0.0001f));
    StoreLanes(posterior + i, post);
    StoreLanes(prior + i, SplatLanes(kPriorSnrSmoothing) * ratio * LoadLanes(s->smoothed_gain + i) +
                              SplatLanes(1.f - kPriorSnrSmoothing) * post);
  }
  for (size_t i = first; i < bins; ++i) {
    posterior[i] = PosteriorSnr(magnitude[i], noise[i]);
    prior[i] = PriorSnr(s->prev_analyzed_magnitude[i], s->prev_noise[i], s->smoothed_gain[i],
                        posterior[i]);
  }

  // The order matters: the features come first, then the thresholds, then the probability that
  // uses both, and last the noise update that needs the probability.
  UpdateFlatness(s, magnitude, log_magnitude);
  UpdateDifference(s, magnitude);
  UpdateFeatureParameters(s);
  SpeechProbability(s, prior, posterior);
  UpdateNoise(s, magnitude, noise);

  // The counter rises and falls by one per block, so 125 more music blocks than others are needed
  // from 0. Zero noise then makes the SNR huge, which drives the gains to 1.
  if (s->policy == 1) {
    if (music_now)
      s->music_counter = std::min(s->music_counter + 1, kMusicCounterMax);
    else if (s->music_counter > 0)
      s->music_counter -= 1;
    // Music that persists is not suppressed.
    if (s->music_counter == kMusicCounterMax) std::memset(noise, 0, sizeof(float) * bins);
  }

  std::memcpy(s->noise, noise, sizeof(float) * bins);
  std::memcpy(s->prev_analyzed_magnitude, magnitude, sizeof(float) * bins);
}

// The inputs are copied into the state before any output is written, so a band may be processed in
// place. The output lags the input by window minus block length, 192 or 96 samples, and the upper
// bands pass through buffers of the same length to stay aligned.
void nscore_proc(NsCoreState* s, const float* const* in_bands, int num_bands,
                 float* const* out_bands) {
  const size_t bins = s->bins;
  const size_t block = s->blockLen;
  // Allows for a band count of 0 and leaves bands beyond the state's buffers untouched.
  const int upper = std::min(std::max(num_bands - 1, 0), kNsMaxUpperBands);
  nscore_update_buffer(in_bands[0], block, s->anaLen, s->data_buffer);
  for (int b = 0; b < upper; ++b)
    nscore_update_buffer(in_bands[b + 1], block, s->anaLen, s->upper_buffer[b]);

  float data[kNsMaxAnaLen];
  // The analysis took the spectrum of these very samples when nothing changed them since.
  const bool analysed =
      s->analysed_len == s->anaLen &&
      std::memcmp(s->data_buffer, s->analysis_buffer, sizeof(float) * s->anaLen) == 0;
  const float energy1 = analysed ? s->analysed_energy : Windowed(s, s->data_buffer, data);
  float factor = 1.f;
  float upper_gain = 1.f;
  // For a silent window the gains and history stay as they are, but the tail of earlier blocks is
  // still sent out below.
  if (energy1 != 0.f) {
    float real[kNsMaxBins], imag[kNsMaxBins], magnitude[kNsMaxBins];
    if (analysed) {
      std::memcpy(real, s->analysed_real, sizeof(float) * bins);
      std::memcpy(imag, s->analysed_imag, sizeof(float) * bins);
      std::memcpy(magnitude, s->analysed_magnitude, sizeof(float) * bins);
    } else {
      nscore_spectrum(s, data, s->anaLen, bins, real, imag, magnitude);
    }
    const bool startup = s->block_counter < kStartupBlocks;
    const float c = static_cast<float>(s->block_counter);
    // After the start-up, four bins at a time with the steps of the loop below.
    size_t first = 0;
    for (; !startup && first + 4 <= bins; first += 4) {
      const size_t i = first;
      const Lanes4 m = LoadLanes(magnitude + i), n = LoadLanes(s->noise + i);
      const Lanes4 posterior =
          SelectLanes(m > n, m / (n + SplatLanes(0.0001f)) - SplatLanes(1.f), SplatLanes(0.f));
      const Lanes4 ratio = LoadLanes(s->prev_processed_magnitude + i) /
                           (LoadLanes(s->prev_noise + i) + SplatLanes(0.0001f));
      const Lanes4 prior =
          SplatLanes(kPriorSnrSmoothing) * ratio * LoadLanes(s->smoothed_gain + i) +
          SplatLanes(1.f - kPriorSnrSmoothing) * posterior;
      // Wiener-type gain: prior 2.372 with overdrive 1.5 gives 2.372 / 3.872 = 0.61. A larger
      // overdrive lowers it.
      Lanes4 gain = prior / (SplatLanes(s->overdrive) + prior);
      const Lanes4 floor = SplatLanes(s->gain_floor), one = SplatLanes(1.f);
      gain = SelectLanes(floor < gain, gain, floor);  // Clamp(gain, floor, 1)
      gain = SelectLanes(gain < one, gain, one);
      StoreLanes(s->smoothed_gain + i, gain);
      StoreLanes(real + i, LoadLanes(real + i) * gain);
      StoreLanes(imag + i, LoadLanes(imag + i) * gain);
    }
    // Covers all bins during the start-up and only the last one afterwards.
    for (size_t i = first; i < bins; ++i) {
      if (startup) s->initial_magnitude_sum[i] += magnitude[i];
      const float posterior = PosteriorSnr(magnitude[i], s->noise[i]);
      const float prior = PriorSnr(s->prev_processed_magnitude[i], s->prev_noise[i],
                                   s->smoothed_gain[i], posterior);
      float gain = Clamp(prior / (s->overdrive + prior), s->gain_floor, 1.f);
      if (startup) {
        // Spectral subtraction on sums: both the magnitudes and the parametric model grow with the
        // blocks, so their ratio needs no averaging.
        const float g2 =
            Clamp((s->initial_magnitude_sum[i] - s->overdrive * s->parametric_noise[i]) /
                      (s->initial_magnitude_sum[i] + 0.0001f),
                  s->gain_floor, 1.f);
        // Block 0 uses g2 alone; by block 24 it has a weight of only 1/25.
        gain = (gain * c + g2 * (kStartupBlocks - c)) / kStartupBlocks;
      }
      s->smoothed_gain[i] = gain;
      real[i] *= gain;
      imag[i] *= gain;
    }
    std::memcpy(s->prev_processed_magnitude, magnitude, sizeof(float) * bins);
    // Stored only after the gains are done, since their priors need the noise of the block before.
    // The next analysis builds its noise update on this copy.
    std::memcpy(s->prev_noise, s->noise, sizeof(float) * bins);

    // Packs the spectrum in the layout nscore_spectrum unpacks.
    data[0] = real[0];
    data[1] = real[bins - 1];
    for (size_t k = 1; k + 1 < bins; ++k) {
      data[2 * k] = real[k];
      data[2 * k + 1] = imag[k];
    }
    apm_rdft(static_cast<int>(s->anaLen), -1, data, s->fft_ip, s->fft_w);
    // The inverse transform is not normalised; 2 / anaLen brings the samples back to their input
    // level.
    const float scale = 2.f / static_cast<float>(s->anaLen);
    float energy2 = 0.f;
    for (size_t i = 0; i < s->anaLen; ++i) {
      data[i] *= scale;
      energy2 += data[i] * data[i];
    }

    if (s->block_counter >= kEnergyScaleFrom) {
      float gain = std::sqrt(energy2 / (energy1 + 1.f));
      float f1 = 1.f, f2 = 1.f;
      // A ratio of 0.8 gives f1 = 1.39, but 0.8 * 1.39 exceeds 1, so f1 becomes 1.25 and the block
      // does not get louder than its input. A ratio of 0.6 gives 1.13.
      if (gain > 0.5f) {
        f1 = 1.f + 1.3f * (gain - 0.5f);
        if (gain * f1 > 1.f) f1 = 1.f / gain;
      }
      // A ratio of 0.1 gives f2 = 1 - 0.3 * 0.4 = 0.88, which lowers blocks that are mostly noise
      // a little further.
      if (gain < 0.5f) {
        gain = std::max(gain, s->gain_floor);
        f2 = 1.f - 0.3f * (0.5f - gain);
      }
      // Likely speech gets the boost and likely noise the cut: probability 0.5 at ratio 0.6 gives
      // 0.5 * 1.13 + 0.5 * 1 = 1.065.
      factor = s->prior_speech_prob * f1 + (1.f - s->prior_speech_prob) * f2;
    }
    size_t j = 0;
    // This second windowing makes the overlap sum to one, and it fades out the jumps that the
    // gains cause at the block edges.
    for (; j + 4 <= s->anaLen; j += 4) {
      StoreLanes(s->synthesis_buffer + j,
                 LoadLanes(s->synthesis_buffer + j) +
                     SplatLanes(factor) * LoadLanes(s->window + j) * LoadLanes(data + j));
    }
    for (; j < s->anaLen; ++j) s->synthesis_buffer[j] += factor * s->window[j] * data[j];

    // Averages the gains of the top quarter below the last bin, 96 to 127 of 129 or 192 to 255 of
    // 257, as the closest guide to the bands above.
    const size_t d = bins / 4;
    float sum = 0.f;
    for (size_t i = bins - 1 - d; i <= bins - 2; ++i) sum += s->smoothed_gain[i];
    upper_gain = sum / static_cast<float>(d);
  }

  // The first `block` samples have received their last overlap and are final; the rest still wait
  // for the next window.
  size_t k = 0;
  for (; k + 4 <= block; k += 4) {  // Clamp16 in lanes
    const Lanes4 v = LoadLanes(s->synthesis_buffer + k);
    const Lanes4 lo = SplatLanes(-32768.f), hi = SplatLanes(32767.f);
    const Lanes4 m = SelectLanes(lo < v, v, lo);
    StoreLanes(out_bands[0] + k, SelectLanes(m < hi, m, hi));
  }
  for (; k < block; ++k) out_bands[0][k] = Clamp16(s->synthesis_buffer[k]);
  // Must follow the output above, as it shifts out the samples just written and appends zeros for
  // the next overlap-add.
  nscore_update_buffer(nullptr, block, s->anaLen, s->synthesis_buffer);
  for (int b = 0; b < upper; ++b) {
    for (size_t i = 0; i < block; ++i)
      out_bands[b + 1][i] = Clamp16(upper_gain * s->upper_buffer[b][i]);
  }
}

}  // namespace pelmor_apm
