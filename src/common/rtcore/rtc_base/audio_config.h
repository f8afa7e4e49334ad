// The process-wide default audio configuration and the sample rate of an audio mode.
#ifndef COMMON_RTCORE_RTC_BASE_AUDIO_CONFIG_H_
#define COMMON_RTCORE_RTC_BASE_AUDIO_CONFIG_H_

#include <cstdint>
#include <string>

namespace avbase {

struct AudioConfig {
  int32_t audio_mode = 1;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  std::string codec_name = "opus";
  // The audio session asks for 0.01 s I/O buffers when set, 0.02 s otherwise.
  bool ten_ms_io_buffer = false;
};

// Built on first use (thread-safe), never freed; read-only in practice.
const AudioConfig& GetGlobalAudioConfig();

// 8000 for mode 0, 48000 for modes 16-19, 16000 for any other mode.
int32_t SampleRateForAudioMode(int32_t audio_mode);

}  // namespace avbase

#endif  // COMMON_RTCORE_RTC_BASE_AUDIO_CONFIG_H_
