// The jitter buffer's playout history and look-ahead: a multi-channel ring of fixed length whose
// samples before the next index have been played and whose samples from it on are future audio.
// It also carries the internal timestamp of its end and where a played DTMF tone starts.
// Single-threaded.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_SYNC_BUFFER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_SYNC_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"

namespace rtcore_qos {

class AudioFrame;

class SyncBuffer : public AudioMultiVector {
 public:
  SyncBuffer(size_t channels, size_t length);

  // Appends `append_this` and drops as much from the front, keeping the length; the next and
  // DTMF indexes move back by the same amount (not below 0).
  void PushBack(const AudioMultiVector& append_this) override;
  // Inserts zeros at `position`, dropping as many at the back (both capped to the size).
  virtual void InsertZerosAtIndex(size_t length, size_t position);
  virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t length, size_t position);
  virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t position);

  void PushFrontZeros(size_t length);
  // Resets `output` and reads up to `requested_len` future samples per channel into it.
  void GetNextAudioInterleaved(size_t requested_len, AudioFrame* output);
  void IncreaseEndTimestamp(uint32_t increment);
  // Zeros everywhere, nothing left to play.
  void Flush();

  size_t FutureLength() const;
  size_t next_index() const { return next_index_; }
  void set_next_index(size_t value);
  uint32_t end_timestamp() const { return end_timestamp_; }
  void set_end_timestamp(uint32_t value) { end_timestamp_ = value; }
  size_t dtmf_index() const { return dtmf_index_; }
  void set_dtmf_index(size_t value);

 private:
  size_t next_index_;
  uint32_t end_timestamp_ = 0;
  size_t dtmf_index_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_SYNC_BUFFER_H_
