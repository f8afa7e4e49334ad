// Smoothed buffer level of the jitter buffer in packets (Q8): a first-order filter whose
// forgetting factor follows the target level, corrected by the samples a time stretch removed.
// Owned by the jitter buffer; used on its pull thread under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_BUFFER_LEVEL_FILTER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_BUFFER_LEVEL_FILTER_H_

#include <cstddef>

namespace rtcore_qos {

class BufferLevelFilter {
 public:
  BufferLevelFilter() { Reset(); }
  virtual ~BufferLevelFilter() = default;

  virtual void Reset();
  // `time_stretched_samples` removed by the last accelerate lower the level by as many
  // packets of `packet_length_samples` (never below 0).
  virtual void Update(size_t buffer_size_packets, int time_stretched_samples,
                      size_t packet_length_samples);
  virtual void SetTargetLevel(int target_buffer_level_packets);
  virtual int FilteredLevel() const { return filtered_current_level_; }

  int level_factor() const { return level_factor_; }

 private:
  int level_factor_ = 253;          // Q8
  int filtered_current_level_ = 0;  // Q8 packets
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_BUFFER_LEVEL_FILTER_H_
