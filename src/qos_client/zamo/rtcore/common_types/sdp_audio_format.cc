/*
 * Builds audio formats, compares them and renders them as text; the formats are plain values, and
 * comparing or printing leaves them unchanged.
 */
#include "qos_client/zamo/rtcore/common_types/sdp_audio_format.h"

#include <sstream>

#include "common/rtcore/rtc_base/case_compare.h"

namespace rtcore_qos {

// Leaves parameters empty, so the result equals a format built with an empty map.
SdpAudioFormat::SdpAudioFormat(const std::string& name, int32_t clockrate_hz, size_t num_channels)
    : name(name), clockrate_hz(clockrate_hz), num_channels(num_channels) {}

SdpAudioFormat::SdpAudioFormat(const std::string& name, int32_t clockrate_hz, size_t num_channels,
                               const Parameters& parameters)
    : name(name), clockrate_hz(clockrate_hz), num_channels(num_channels), parameters(parameters) {}

// The names opus and OPUS match when rate, channels and parameters are the same, but the parameter
// keys stereo and Stereo differ.
bool SdpAudioFormat::operator==(const SdpAudioFormat& other) const {
  // Maps compare key by key in order, byte for byte.
  return rtc::strcasecmp(name.c_str(), other.name.c_str()) == 0 &&
         clockrate_hz == other.clockrate_hz && num_channels == other.num_channels &&
         parameters == other.parameters;
}

std::string SdpAudioFormat::ToString() const {
  std::ostringstream out;
  out << "{name: " << name << ", clockrate_hz: " << clockrate_hz
      << ", num_channels: " << num_channels << ", parameters: {";
  // Stays empty for the first pair only, so no comma leads or trails the list.
  const char* separator = "";
  for (const auto& [key, value] : parameters) {
    out << separator << key << ": " << value;
    separator = ", ";
  }
  out << "}}";
  return out.str();
}

}  // namespace rtcore_qos
