/*
 * Returns an audio block to its starting state; the constructor relies on this, so a field added
 * to the class must be set here too.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"

#include <cstring>

namespace rtcore_qos {

void AudioFrame::Reset() {
  id_ = -1;
  timestamp_ = 0;
  elapsed_time_ms_ = -1;
  ntp_time_ms_ = -1;
  samples_per_channel_ = 0;
  sample_rate_hz_ = 0;
  num_channels_ = 0;
  speech_type_ = kUndefined;
  vad_activity_ = kVadUnknown;
  ssrc_ = 0;
  voice_ = false;
  profile_timestamp_ms_ = -1;
  std::memset(data_, 0, sizeof(data_));
  muted_ = false;
}

}  // namespace rtcore_qos
