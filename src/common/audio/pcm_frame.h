// The 10 ms PCM record the mixer and the playout path hand around: interleaved 16-bit samples
// (at most 3840 in all) with their layout and a muted flag (a muted frame is silence and its
// data is not touched until a writer takes mutable_data()).
#ifndef COMMON_AUDIO_PCM_FRAME_H_
#define COMMON_AUDIO_PCM_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rtcore {

struct PcmFrame {
  static constexpr size_t kMaxDataSizeSamples = 3840;

  // Writable samples: a muted frame is zeroed and unmuted first, so what was there before
  // never leaks out as audio.
  int16_t* mutable_data() {
    if (muted_) {
      std::memset(data_, 0, sizeof(data_));
      muted_ = false;
    }
    return data_;
  }

  uint32_t timestamp_ = 0;
  size_t samples_per_channel_ = 0;
  int32_t sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  int32_t speech_type_ = 0;
  int32_t vad_activity_ = 0;
  int16_t data_[kMaxDataSizeSamples] = {};
  bool muted_ = false;
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_PCM_FRAME_H_
