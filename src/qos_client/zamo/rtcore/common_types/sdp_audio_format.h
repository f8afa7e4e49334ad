// An audio format as signalled: codec name, RTP clock rate, channel count and format
// parameters. Names compare without regard to ASCII case; parameters compare exactly.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_SDP_AUDIO_FORMAT_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_SDP_AUDIO_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace rtcore_qos {

struct SdpAudioFormat {
  using Parameters = std::map<std::string, std::string>;

  SdpAudioFormat(const std::string& name, int32_t clockrate_hz, size_t num_channels);
  SdpAudioFormat(const std::string& name, int32_t clockrate_hz, size_t num_channels,
                 const Parameters& parameters);
  SdpAudioFormat(const SdpAudioFormat&) = default;
  SdpAudioFormat(SdpAudioFormat&&) = default;
  SdpAudioFormat& operator=(const SdpAudioFormat&) = default;
  SdpAudioFormat& operator=(SdpAudioFormat&&) = default;

  bool operator==(const SdpAudioFormat& other) const;
  bool operator!=(const SdpAudioFormat& other) const { return !(*this == other); }

  // {name: opus, clockrate_hz: 48000, num_channels: 2, parameters: {stereo: 1}}
  std::string ToString() const;

  std::string name;
  int32_t clockrate_hz;
  size_t num_channels;
  Parameters parameters;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_SDP_AUDIO_FORMAT_H_
