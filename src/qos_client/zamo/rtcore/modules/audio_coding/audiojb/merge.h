// Joins newly decoded audio to concealment: expand produces one more pitch period, a 4 kHz
// correlation finds where in that continuation the new audio fits best, the new audio is
// levelled to the concealment and ramped up, and the two are cross-faded. Owned by the jitter
// buffer; used on its pull thread under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_MERGE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_MERGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"

namespace rtcore_qos {

class Expand;
class SyncBuffer;

class Merge {
 public:
  // Expand and the sync buffer are borrowed and must outlive this object.
  Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer);
  virtual ~Merge();
  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // `input` holds `input_length` interleaved samples; `external_mute_factor_array` one Q14 gain
  // per channel, updated. The sync buffer's future samples are replaced by the start of the
  // merged signal; `output` gets the rest. Returns the samples per channel added beyond the
  // sync buffer's future part. Without a whole sample for every channel (a packet that decoded
  // to nothing) nothing is merged: 0, with the sync buffer and `output` left as they were.
  virtual size_t Process(const int16_t* input, size_t input_length,
                         int16_t* external_mute_factor_array, AudioMultiVector* output);
  virtual size_t RequiredFutureSamples();

 private:
  static constexpr size_t kMaxOldLength = 1260;  // 210 samples per 8 kHz at 48 kHz
  static constexpr size_t kExpandDownsampledLength = 100;
  static constexpr size_t kInputDownsampledLength = 40;
  static constexpr size_t kMaxCorrelationLength = 60;

  // Returns the expanded length; fills the old length and the expand period.
  size_t GetExpandedSignal(size_t* old_length, size_t* expand_period);
  // Q14 gain that brings `input` to the energy of `expanded` (16384 when not louder).
  int16_t SignalScaling(const int16_t* input, size_t input_length, const int16_t* expanded) const;
  void Downsample(const int16_t* input, size_t input_length, const int16_t* expanded_signal,
                  size_t expanded_length);
  size_t CorrelateAndPeakSearch(size_t start_position, size_t input_length,
                                size_t expand_period) const;

  const int fs_hz_;
  const size_t num_channels_;
  const int fs_mult_;
  const size_t timestamps_per_call_;
  Expand* const expand_;
  SyncBuffer* const sync_buffer_;
  int16_t expanded_downsampled_[kExpandDownsampledLength] = {0};
  int16_t input_downsampled_[kInputDownsampledLength] = {0};
  AudioMultiVector expanded_;
  std::vector<int16_t> temp_data_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_MERGE_H_
