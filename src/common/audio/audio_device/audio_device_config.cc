/*
 * Renders an AudioDeviceConfig as a single line of text by passing its members one after another,
 * in struct order, to a small local helper that writes to a string stream.
 */
#include "common/audio/audio_device/audio_device_config.h"

#include <sstream>

namespace rtcore {

std::string AudioDeviceConfigToString(const AudioDeviceConfig& c) {
  std::ostringstream s;
  // The separator goes before each name, which is why the text opens with "[ , enable_voip_mode:
  // 1". Taking the value as int64_t lets one helper serve both kinds of member: a bool prints as 0
  // or 1, and an int32_t, negative or not, fits without loss. A member added to the struct shows
  // up only after it gets its own call here.
  auto field = [&s](const char* name, int64_t value) { s << ", " << name << ": " << value; };
  s << "[AudioDeviceConfig]::[ ";
  field("enable_voip_mode", c.enable_voip_mode);
  field("is_interactive_mode", c.is_interactive_mode);
  field("is_specified_device", c.is_specified_device);
  field("audio_mode", c.audio_mode);
  field("audio_source", c.audio_source);
  field("stream_type", c.stream_type);
  field("manual_config_sample_rate", c.manual_config_sample_rate);
  field("audio_sample_rate", c.audio_sample_rate);
  field("manual_config_audio_api_type", c.manual_config_audio_api_type);
  field("audio_api_type", c.audio_api_type);
  field("enable_stereo_capture", c.enable_stereo_capture);
  field("enable_stereo_render", c.enable_stereo_render);
  field("use_external_audio_recorder", c.use_external_audio_recorder);
  field("external_audio_record_samplerate", c.external_audio_record_samplerate);
  field("external_audio_record_channels", c.external_audio_record_channels);
  field("use_external_audio_player", c.use_external_audio_player);
  field("external_audio_play_samplerate", c.external_audio_play_samplerate);
  field("external_audio_play_channels", c.external_audio_play_channels);
  field("enable_media_player_mode", c.enable_media_player_mode);
  field("enable_hardware_earback", c.enable_hardware_earback);
  field("enable_high_quality_with_wired_headset", c.enable_high_quality_with_wired_headset);
  field("enable_volume_calibration", c.enable_volume_calibration);
  field("min_volume_threshold", c.min_volume_threshold);
  field("enable_abnormal_reset", c.enable_abnormal_reset);
  s << " ]";
  return s.str();
}

}  // namespace rtcore
