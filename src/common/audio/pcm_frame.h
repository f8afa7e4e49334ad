// The 10 ms PCM record the mixer and the playout path hand around: interleaved 16-bit samples
// (at most 3840 in all) with their layout and a muted flag (a muted frame is silence and its
// data is not touched).
#ifndef COMMON_AUDIO_PCM_FRAME_H_
#define COMMON_AUDIO_PCM_FRAME_H_

#include <cstddef>
#include <cstdint>

namespace rtcore {

struct PcmFrame {
  static constexpr size_t kMaxDataSizeSamples = 3840;

  size_t samples_per_channel_ = 0;
  size_t num_channels_ = 0;
  int16_t data_[kMaxDataSizeSamples] = {};
  bool muted_ = false;
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_PCM_FRAME_H_
