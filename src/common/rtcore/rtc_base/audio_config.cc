/*
 * Keeps one shared AudioConfig, leaked so that it outlives static destruction, and picks the
 * sample rate for an audio mode.
 */
#include "common/rtcore/rtc_base/audio_config.h"

namespace avbase {

const AudioConfig& GetGlobalAudioConfig() {
  static const AudioConfig* const config = new AudioConfig();
  return *config;
}

int32_t SampleRateForAudioMode(int32_t audio_mode) {
  if (audio_mode == 0) return 8000;
  if (audio_mode >= 16 && audio_mode <= 19) return 48000;
  return 16000;
}

}  // namespace avbase
