/*
 * Converts channel layouts, ramps gain and finds peaks on interleaved 16-bit samples. The frame
 * forms check the layout, work inside the frame's own array and then update the channel count. For
 * a muted frame they change only the layout, since its samples count as silence whatever the array
 * holds. Sums are formed in 32 bits and halved or quartered with a shift, which rounds down.
 */
#include "common/audio/pcm_frame_ops.h"

#include "common/audio/pcm_frame.h"
#include "common/audio/signal_processing_library.h"

namespace rtcore {
namespace {

int16_t ScaleSample(int16_t x, float gain) {
  float v = x * gain;
  // Gains above one would otherwise turn the float-to-int conversion undefined.
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32768.0f) v = -32768.0f;
  // The cast drops the fraction toward zero: 1001 at gain 0.5 gives 500, and -1001 gives -500.
  return static_cast<int16_t>(v);
}

}  // namespace

// Runs forward, so the arrays must not overlap: writing dst[1] would destroy src[1] before it is
// read. dst needs room for 2 * n samples.
void PcmFrameOps::MonoToStereo(const int16_t* src, size_t n, int16_t* dst) {
  for (size_t i = 0; i < n; ++i) {
    dst[2 * i] = src[i];
    dst[2 * i + 1] = src[i];
  }
}

void PcmFrameOps::QuadToStereo(const int16_t* s, size_t n, int16_t* dst) {
  for (size_t i = 0; i < n; ++i) {
    dst[2 * i] = static_cast<int16_t>((static_cast<int32_t>(s[4 * i]) + s[4 * i + 1]) >> 1);
    dst[2 * i + 1] = static_cast<int16_t>((static_cast<int32_t>(s[4 * i + 2]) + s[4 * i + 3]) >> 1);
  }
}

// Each output index is at or below the inputs still to be read, so dst may be the same array as
// src; StereoToMono relies on this.
void PcmFrameOps::DownmixChannels(const int16_t* src, size_t src_channels, size_t n,
                                  size_t dst_channels, int16_t* dst) {
  if (src_channels == 2 && dst_channels == 1) {
    for (size_t i = 0; i < n; ++i) {
      dst[i] = static_cast<int16_t>((static_cast<int32_t>(src[2 * i]) + src[2 * i + 1]) >> 1);
    }
  } else if (src_channels == 4 && dst_channels == 2) {
    QuadToStereo(src, n, dst);
  } else if (src_channels == 4 && dst_channels == 1) {
    for (size_t i = 0; i < n; ++i) {
      const int32_t sum =
          static_cast<int32_t>(src[4 * i]) + src[4 * i + 1] + src[4 * i + 2] + src[4 * i + 3];
      dst[i] = static_cast<int16_t>(sum >> 2);
    }
  }
}

int PcmFrameOps::MonoToStereo(PcmFrame* frame) {
  if (frame->num_channels_ != 1) return -1;
  // A result that reaches the limit is refused too: 1919 samples become 3838 and pass, 1920 become
  // 3840 and return -1.
  if (frame->samples_per_channel_ * 2 >= PcmFrame::kMaxDataSizeSamples) return -1;
  if (!frame->muted_) {
    // Backwards, so that the expansion works in place.
    for (size_t i = frame->samples_per_channel_; i-- > 0;) {
      frame->data_[2 * i] = frame->data_[i];
      frame->data_[2 * i + 1] = frame->data_[i];
    }
  }
  frame->num_channels_ = 2;
  return 0;
}

int PcmFrameOps::StereoToMono(PcmFrame* frame) {
  if (frame->num_channels_ != 2) return -1;
  if (!frame->muted_) {
    DownmixChannels(frame->data_, 2, frame->samples_per_channel_, 1, frame->data_);
  }
  frame->num_channels_ = 1;
  return 0;
}

void PcmFrameOps::RemixChannels(size_t target_channels, PcmFrame* frame) {
  if (target_channels == 2 && frame->num_channels_ == 1) {
    MonoToStereo(frame);
  } else if (target_channels == 1 && frame->num_channels_ == 2) {
    StereoToMono(frame);
  }
}

int16_t PcmFrameOps::MaxAbsSample(const PcmFrame& frame) {
  if (frame.muted_) return 0;
  return SigProc_MaxAbsInt16(frame.data_, frame.samples_per_channel_);
}

uint32_t PcmFrameOps::ScaleWithRamp(PcmFrame* frame, bool compute_energy, float start_gain,
                                    float target_gain) {
  const size_t n = frame->samples_per_channel_;
  // Equal gains mean no ramp: the samples stay as they are and the result is 0, even when energy
  // is asked for.
  if (start_gain == target_gain || frame->muted_ || n == 0) return 0;
  const size_t channels = frame->num_channels_;
  // The gain grows after each sample, so the last one gets target_gain - step. From 0 to 1 over 4
  // samples the gains are 0, 0.25, 0.5 and 0.75.
  const float step = (target_gain - start_gain) / static_cast<float>(n);
  float gain = start_gain;
  uint32_t energy = 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < channels; ++c) {
      int16_t& x = frame->data_[i * channels + c];
      x = ScaleSample(x, gain);
    }
    if (compute_energy && channels > 0) {
      const int32_t v = frame->data_[i * channels];
      energy += static_cast<uint32_t>(v * v);
    }
    gain += step;
  }
  return compute_energy ? energy : 0;
}

}  // namespace rtcore
