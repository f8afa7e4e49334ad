// Runs the voice activity detector over every block of decoded audio so the jitter buffer knows
// whether the played signal is speech. Stops while the sender sends comfort noise and turns
// itself back on after 3000 ordinary blocks. Used on the pull thread under the jitter buffer's
// lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_POST_DECODE_VAD_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_POST_DECODE_VAD_H_

#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/audio_decoder.h"

struct VadInstance;

namespace rtcore_qos {

class PostDecodeVad {
 public:
  PostDecodeVad() = default;
  virtual ~PostDecodeVad();
  PostDecodeVad(const PostDecodeVad&) = delete;
  PostDecodeVad& operator=(const PostDecodeVad&) = delete;

  // Creates the detector on first use; stays disabled when that fails.
  void Enable();
  void Disable() { enabled_ = false; }
  void Init();
  // `length` samples at `fs_hz`; analysed in 30, 20 and 10 ms blocks, the rest is not.
  void Update(const int16_t* signal, size_t length, AudioDecoder::SpeechType speech_type,
              bool sid_frame, int fs_hz);

  bool enabled() const { return enabled_; }
  bool running() const { return running_; }
  bool active_speech() const { return active_speech_; }
  int16_t max_power() const { return max_power_; }

 private:
  static constexpr int kVadAutoEnable = 3000;

  bool enabled_ = false;
  bool running_ = false;
  bool active_speech_ = true;
  int16_t max_power_ = 0;
  int sid_interval_counter_ = 0;
  VadInstance* vad_instance_ = nullptr;  // owned; freed by the destructor
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_POST_DECODE_VAD_H_
