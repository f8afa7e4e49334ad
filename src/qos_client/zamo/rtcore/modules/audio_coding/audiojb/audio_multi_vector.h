// One AudioVector per channel, with operations that act on every channel at once and convert
// to and from interleaved arrays (channel 0 first). Operations that take another multi-vector
// with a different channel count change nothing. Single-threaded.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_MULTI_VECTOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_MULTI_VECTOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_vector.h"

namespace rtcore_qos {

class AudioMultiVector {
 public:
  // A channel count of 0 is taken as 1.
  explicit AudioMultiVector(size_t channels);
  AudioMultiVector(size_t channels, size_t initial_size);
  virtual ~AudioMultiVector();
  AudioMultiVector(const AudioMultiVector&) = delete;
  AudioMultiVector& operator=(const AudioMultiVector&) = delete;

  virtual void Clear();
  virtual void SetZeros(size_t length);
  // Nothing for a null target; the target needs at least as many channels.
  virtual void CopyTo(AudioMultiVector* copy_to) const;
  virtual void PushBackInterleaved(const int16_t* append_this, size_t length);
  virtual void PushBack(const AudioMultiVector& append_this);
  // Appends each channel of `append_this` from sample `index` (capped at its last sample).
  virtual void PushBackFrom(const AudioMultiVector& append_this, size_t index);
  virtual void PopFront(size_t length);
  virtual void PopBack(size_t length);
  // Return the number of values written (length x channels).
  virtual size_t ReadInterleaved(size_t length, int16_t* destination) const;
  virtual size_t ReadInterleavedAt(size_t start_index, size_t length, int16_t* destination) const;
  virtual size_t ReadInterleavedTail(size_t length, int16_t* destination) const;
  virtual void OverwriteAt(const AudioMultiVector& insert_this, size_t length, size_t position);
  virtual void CrossFade(const AudioMultiVector& append_this, size_t fade_length);
  virtual size_t Channels() const;
  virtual size_t Size() const;
  virtual void EnsureSize(size_t required_size);
  virtual bool Empty() const;
  virtual void CopyChannel(size_t from_channel, size_t to_channel);

  const AudioVector& operator[](size_t index) const;
  AudioVector& operator[](size_t index);

 protected:
  std::vector<std::unique_ptr<AudioVector>> channels_;
  size_t num_channels_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_MULTI_VECTOR_H_
