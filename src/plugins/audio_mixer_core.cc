/*
 * Mixes 10 ms PCM frames from the registered sources into one output frame. MixFrames holds the
 * mutex for a whole pass: it gathers the preferred rates, picks the output rate, fetches and ranks
 * the frames, fades in the chosen ones and hands them to Combine. Combine copies a lone source
 * straight through, or sums the frames in a planar float buffer, limits the sum if asked to and
 * rounds it to 16 bits. Source gains and the limiter's envelope and last factor carry over between
 * passes. A source must not call back into the mixer from a fetch, because the mutex is not
 * recursive.
 */
#include "plugins/audio_mixer_core.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "common/audio/pcm_frame_ops.h"
#include "common/audio/signal_processing_library.h"

namespace vyx {

int32_t DefaultOutputRateCalculator::ChooseOutputRate(const int32_t* preferred_rates,
                                                      size_t count) {
  static constexpr int32_t kNativeRates[] = {8000, 16000, 32000, 48000};
  // Must come first: with no rates there is no maximum to read, and the pointer may be null.
  if (count == 0) return 48000;
  const int32_t highest = *std::max_element(preferred_rates, preferred_rates + count);
  // The table ascends, so the first match is the lowest one that fits: 22050 skips 8000 and 16000
  // and gives 32000.
  for (int32_t rate : kNativeRates) {
    if (rate >= highest) return rate;
  }
  // Reached only when a source prefers more than 48000, for example 96000; the output is then
  // capped.
  return 48000;
}

}  // namespace vyx

namespace rtcore {
namespace {

constexpr float kKneeStart = 30057.296875f;  // levels up to here pass unchanged
constexpr float kLastKnot = 36575.03125f;
constexpr float kSaturation = 36766.3008f;  // from here on the output is held at full scale
constexpr int kKnots = 32;

// Piecewise-linear gain between 32 knots: the output level follows a cubic knee that leaves
// the identity with slope 1 at the knee start and arrives at full scale with slope 0.
struct GainCurve {
  // Segment i begins at level x[i], and its gain is m[i] * level + q[i].
  std::array<float, kKnots> x;
  std::array<float, kKnots> m;
  std::array<float, kKnots> q;

  GainCurve() {
    // One point more than there are segments: the extra one, at saturation, closes the last
    // segment.
    std::array<float, kKnots + 1> xs;
    std::array<float, kKnots + 1> g;
    for (int i = 0; i < kKnots; ++i) {
      xs[i] = kKneeStart + (kLastKnot - kKneeStart) * static_cast<float>(i) / (kKnots - 1);
    }
    xs[kKnots] = kSaturation;
    const double span = kSaturation - kKneeStart;
    for (int i = 0; i <= kKnots; ++i) {
      const double s = (xs[i] - kKneeStart) / span;
      // Cubic Hermite weights over s from 0 to 1. The fourth weight is left out because the end
      // slope is 0. At s = 0, y is kKneeStart and the gain 1; at s = 1, y is 32768 and the gain
      // about 0.891, which meets 32768 / level there.
      const double h00 = 2 * s * s * s - 3 * s * s + 1;
      const double h10 = s * s * s - 2 * s * s + s;
      const double h01 = -2 * s * s * s + 3 * s * s;
      const double y = h00 * kKneeStart + h10 * span + h01 * 32768.0;
      g[i] = static_cast<float>(y / xs[i]);
    }
    for (int i = 0; i < kKnots; ++i) {
      x[i] = xs[i];
      m[i] = (g[i + 1] - g[i]) / (xs[i + 1] - xs[i]);
      q[i] = g[i] - m[i] * xs[i];
    }
  }
};

const GainCurve& Curve() {
  // Built once, on first use; C++ makes this initialisation thread-safe.
  static const GainCurve curve;
  return curve;
}

// Rounds halves away from zero (2.5 to 3, -2.5 to -3). The limits are tested before the cast,
// since casting an out-of-range float is undefined.
int16_t RoundToInt16(float x) {
  if (x > 0) return x >= 32766.5f ? 32767 : static_cast<int16_t>(std::trunc(x + 0.5f));
  return x <= -32767.5f ? -32768 : static_cast<int16_t>(std::trunc(x - 0.5f));
}

}  // namespace

PeakLimiter::PeakLimiter() = default;

void PeakLimiter::SetSampleRate(int32_t rate) {
  // At 48000 Hz this gives 480 samples in 20 sub-frames of 24; at 16000 Hz, 160 in sub-frames of
  // 8.
  samples_per_frame_ = rate / 100;
  samples_per_sub_frame_ = rate / 2000;
}

float PeakLimiter::GainAt(float level) {
  if (level <= kKneeStart) return 1.0f;
  if (level >= kSaturation) return 32768.0f / level;
  const GainCurve& c = Curve();
  int j = 0;
  while (j < kKnots && c.x[j] < level) ++j;
  // j is at least 1, because level is above kKneeStart, which is x[0]. Past the last knot the loop
  // stops at 32, which selects segment 31.
  const int i = j - 1;
  return c.m[i] * level + c.q[i];
}

void PeakLimiter::Process(float* planar, size_t channels) {
  constexpr int kSubFrames = 20;
  const int32_t n = samples_per_frame_;
  const int32_t s = samples_per_sub_frame_;
  if (s <= 0) return;
  // One peak per sub-frame across all channels, so every channel gets the same gain and the
  // balance between them is kept.
  float envelope[kSubFrames] = {};
  for (int k = 0; k < kSubFrames; ++k) {
    for (size_t c = 0; c < channels; ++c) {
      const float* x = planar + c * AudioMixerImpl::kMaxMixSamples + k * s;
      for (int32_t j = 0; j < s; ++j) envelope[k] = std::max(envelope[k], std::fabs(x[j]));
    }
  }
  // Rise one sub-frame early, so the gain is already down when the peak arrives.
  for (int k = 0; k < kSubFrames - 1; ++k) {
    // Going upwards reads the next value before it is raised, so a peak spreads back one sub-frame
    // only: 1, 1, 9 becomes 1, 9, 9.
    if (envelope[k] < envelope[k + 1]) envelope[k] = envelope[k + 1];
  }
  for (int k = 0; k < kSubFrames; ++k) {
    // The envelope jumps up at once but falls slowly: after a sudden silence it loses only about
    // 0.23 percent per 10 ms frame.
    if (envelope[k] > filter_state_) {
      filter_state_ = envelope[k];
    } else {
      filter_state_ = filter_state_ * 0.9998849f + envelope[k] * 0.00011509657f;
    }
    envelope[k] = filter_state_;
  }
  // Entry 0 is the gain the previous frame ended on, and entry k + 1 the gain reached at the end
  // of sub-frame k.
  scaling_factors_[0] = last_scaling_factor_;
  for (int k = 0; k < kSubFrames; ++k) scaling_factors_[k + 1] = GainAt(envelope[k]);
  if (n >= kSubFrames) {
    int first = 0;
    if (scaling_factors_[0] > scaling_factors_[1]) {
      // Attack: hold the previous factor over the first sub-frame.
      for (int32_t j = 0; j < s; ++j) per_sample_factors_[j] = scaling_factors_[0];
      first = 1;
    }
    for (int k = first; k < kSubFrames; ++k) {
      const float step = (scaling_factors_[k + 1] - scaling_factors_[k]) / static_cast<float>(s);
      for (int32_t j = 0; j < s; ++j) {
        per_sample_factors_[k * s + j] = scaling_factors_[k] + step * static_cast<float>(j);
      }
    }
    for (size_t c = 0; c < channels; ++c) {
      float* x = planar + c * AudioMixerImpl::kMaxMixSamples;
      for (int32_t j = 0; j < n; ++j) {
        // The clamp catches samples the gain has not yet come down for, such as a peak of 40000 in
        // a sub-frame held at factor 1.
        x[j] = std::min(32767.0f, std::max(-32768.0f, x[j] * per_sample_factors_[j]));
      }
    }
  }
  last_scaling_factor_ = scaling_factors_[kSubFrames];
}

AudioMixerImpl::AudioMixerImpl(std::unique_ptr<vyx::OutputRateCalculator> rate_calculator,
                               bool use_limiter, int32_t max_mixed_sources)
    : max_mixed_sources_(max_mixed_sources),
      use_limiter_(use_limiter),
      rate_calculator_(std::move(rate_calculator)),
      mix_buffer_(kMaxMixChannels * kMaxMixSamples) {
  RtCoreSpl_Init();
}

AudioMixerImpl::~AudioMixerImpl() = default;

// The source is not owned and must stay alive until removed. Adding it twice creates two states,
// each fetched and mixed separately.
bool AudioMixerImpl::AddMixSource(Source* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto state = std::make_unique<MixSourceState>();
  state->source = source;
  state->frame.muted_ = true;
  states_.push_back(std::move(state));
  mix_list_.reserve(states_.size());
  ranked_.reserve(states_.size());
  // MixFrames writes this vector by index, so its size must follow states_.
  preferred_rates_.resize(states_.size());
  return true;
}

void AudioMixerImpl::RemoveMixSource(Source* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(states_.begin(), states_.end(),
                         [source](const auto& s) { return s->source == source; });
  // An unknown source changes nothing. mix_list_ and ranked_ may still point into the erased
  // state, but MixFrames clears both before using them.
  if (it != states_.end()) states_.erase(it);
  preferred_rates_.resize(states_.size());
}

bool AudioMixerImpl::IsMixedForTesting(Source* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& s : states_) {
    if (s->source == source) return s->is_mixed;
  }
  return false;
}

void AudioMixerImpl::MixFrames(size_t channels, PcmFrame* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < states_.size(); ++i)
    preferred_rates_[i] = states_[i]->source->PreferredRate();
  const int32_t rate = rate_calculator_->ChooseOutputRate(preferred_rates_.data(), states_.size());

  ranked_.clear();
  for (auto& state : states_) {
    const AudioFrameInfo info = state->source->FetchFrame(rate, &state->frame);
    // A failed fetch leaves the source's gain and is_mixed untouched, yet the source still counts
    // in the total given to Combine.
    if (info == kError) continue;
    const bool muted = info == kMuted;
    const uint32_t level =
        muted ? 0 : static_cast<uint32_t>(PcmFrameOps::MaxAbsSample(state->frame));
    ranked_.push_back({state.get(), &state->frame, muted, level});
  }
  std::sort(ranked_.begin(), ranked_.end(), [](const RankedFrame& a, const RankedFrame& b) {
    if (a.muted != b.muted) return !a.muted;
    return a.level > b.level;
  });

  mix_list_.clear();
  int32_t budget = max_mixed_sources_;
  for (RankedFrame& r : ranked_) {
    // The gain is not reset here, so a source that returns after losing its place comes back at
    // full gain.
    if (r.muted || budget == 0) {
      r.state->is_mixed = false;
      continue;
    }
    mix_list_.push_back(r.frame);
    r.state->is_mixed = true;
    --budget;
    // A source mixed for the first time fades in from its last gain (0 at first).
    PcmFrameOps::ScaleWithRamp(r.frame, false, r.state->gain, 1.0f);
    r.state->gain = 1.0f;
  }
  Combine(channels, rate, states_.size(), out);
}

void AudioMixerImpl::Combine(size_t channels, int32_t rate, size_t source_count, PcmFrame* out) {
  const size_t samples = static_cast<size_t>(rate / 100);
  out->timestamp_ = 0xFFFFFFFF;
  out->samples_per_channel_ = samples;
  out->sample_rate_hz_ = rate;
  out->num_channels_ = channels;
  out->speech_type_ = 0;
  out->vad_activity_ = 0;
  out->muted_ = true;
  for (PcmFrame* f : mix_list_) PcmFrameOps::RemixChannels(channels, f);

  // This counts registered sources, not mixed ones: with two sources and one of them muted, the
  // other still goes through the sum and the limiter.
  if (source_count <= 1) {
    if (mix_list_.empty()) return;
    const PcmFrame* f = mix_list_.front();
    int16_t* dst = out->mutable_data();
    if (!f->muted_) {
      // Only what the frame holds: samples past its length are stale or unwritten.
      const size_t n = std::min(samples, f->samples_per_channel_) * channels;
      std::memcpy(dst, f->data_, n * sizeof(int16_t));
    }
    return;
  }

  std::fill(mix_buffer_.begin(), mix_buffer_.end(), 0.0f);
  const size_t mix_channels = std::min(channels, kMaxMixChannels);
  const size_t mix_samples = std::min(samples, kMaxMixSamples);
  for (const PcmFrame* f : mix_list_) {
    if (f->muted_) continue;
    // A frame shorter than the pass (a 441-sample block in a 480-sample pass) adds only the
    // samples it holds; the rest of its buffer is left over from earlier passes.
    const size_t n = std::min(mix_samples, f->samples_per_channel_);
    const size_t fc = f->num_channels_;
    for (size_t c = 0; c < mix_channels && c < fc; ++c) {
      float* dst = mix_buffer_.data() + c * kMaxMixSamples;
      // Interleaved to planar: in a stereo frame, sample 3 of channel 1 is data_[7] and is added
      // at mix_buffer_[483]. Floats let 30000 + 30000 exceed the 16-bit range until the limiter
      // has run.
      for (size_t k = 0; k < n; ++k) dst[k] += f->data_[k * fc + c];
    }
  }
  if (use_limiter_) {
    // Derived from the capped length rather than from rate, so the limiter never covers more than
    // the 480 samples a channel holds.
    limiter_.SetSampleRate(static_cast<int32_t>(100 * mix_samples));
    limiter_.Process(mix_buffer_.data(), mix_channels);
  }
  int16_t* dst = out->mutable_data();
  for (size_t k = 0; k < mix_samples; ++k) {
    for (size_t c = 0; c < mix_channels; ++c) {
      dst[k * channels + c] = RoundToInt16(mix_buffer_[c * kMaxMixSamples + k]);
    }
  }
}

}  // namespace rtcore
