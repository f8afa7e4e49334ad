// The audio device module's device configuration and its one-line text form.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_CONFIG_H_
#define COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_CONFIG_H_

#include <cstdint>
#include <string>

namespace rtcore {

// Plain values with a default for every member, so a default-constructed config is fully defined.
// Being an aggregate, it can also be brace-initialised by position, so inserting or reordering
// members can silently change what such code sets.
struct AudioDeviceConfig {
  bool enable_voip_mode = true;
  bool is_interactive_mode = false;
  bool is_specified_device = false;
  int32_t audio_mode = 3;
  int32_t audio_source = 7;
  int32_t stream_type = 0;
  // Nothing in the struct ties this flag to audio_sample_rate: assigning a rate leaves the flag
  // false until it is set as well.
  bool manual_config_sample_rate = false;
  int32_t audio_sample_rate = 16000;
  bool manual_config_audio_api_type = false;
  int32_t audio_api_type = 0;
  bool manual_config_aec = false;
  bool use_hardware_aec = false;
  bool enable_stereo_capture = false;
  bool enable_stereo_render = false;
  // Setting only this flag yields a 16000 Hz, one-channel external recorder, from the two defaults
  // below.
  bool use_external_audio_recorder = false;
  int32_t external_audio_record_samplerate = 16000;
  int32_t external_audio_record_channels = 1;
  bool use_external_audio_player = false;
  int32_t external_audio_play_samplerate = 16000;
  int32_t external_audio_play_channels = 1;
  bool enable_media_player_mode = false;
  bool enable_hardware_earback = false;
  bool enable_high_quality_with_wired_headset = false;
  bool enable_volume_calibration = false;
  int32_t min_volume_threshold = 0;
  bool enable_abnormal_reset = false;
};

// "[AudioDeviceConfig]::[ , enable_voip_mode: 1, ... ]" (the two AEC fields are left out).
std::string AudioDeviceConfigToString(const AudioDeviceConfig& config);

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_AUDIO_DEVICE_CONFIG_H_
