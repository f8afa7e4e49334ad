// Plain decoded output. When the previous block was concealment or comfort noise, it fades
// from that into the decoded signal over one millisecond and ramps the gain up from the mute
// level (never above what the background noise allows right after concealment). Owned by the
// jitter buffer; used on its pull thread under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_NORMAL_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_NORMAL_H_

#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audiojb_modes.h"

namespace rtcore_qos {

class AudioMultiVector;
class BackgroundNoise;
class DecoderDatabase;
class Expand;

class Normal {
 public:
  // Everything passed in is borrowed. The rate must be a whole number of kHz.
  Normal(int fs_hz, DecoderDatabase* decoder_database, const BackgroundNoise& background_noise,
         Expand* expand);
  virtual ~Normal();
  Normal(const Normal&) = delete;
  Normal& operator=(const Normal&) = delete;

  // Appends `length` interleaved samples to `output`, faded from `last_mode`'s output; returns
  // `length`, or 0 with `output` cleared when the length is 0 or not whole frames.
  int Process(const int16_t* input, size_t length, AudioJbMode last_mode,
              int16_t* external_mute_factor_array, AudioMultiVector* output);

 private:
  const int fs_hz_;
  DecoderDatabase* const decoder_database_;
  const BackgroundNoise& background_noise_;
  Expand* const expand_;
  const size_t samples_per_ms_;
  const int16_t default_win_slope_Q14_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_NORMAL_H_
