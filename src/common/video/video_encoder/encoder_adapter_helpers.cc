/*
 * Parses an SSRC, draws a starting picture id and builds an error event, with no state kept
 * between calls.
 */
#include "common/video/video_encoder/encoder_adapter_helpers.h"

#include <cstdlib>

#include "common/rtcore/rtc_base/time_utils.h"

namespace avbase {

uint32_t ParseSsrcParameter(const std::string& text) {
  // Ten digits reach at most 9999999999, which strtoull holds without saturating, so the range
  // test below sees the true value.
  if (text.empty() || text.size() > 10) return 0;
  for (char c : text) {
    // strtoull alone would skip leading spaces and take a sign.
    if (c < '0' || c > '9') return 0;
  }
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  return value <= 0xFFFFFFFFull ? static_cast<uint32_t>(value) : 0;
}

uint16_t SeedPictureId() {
  uint64_t x = static_cast<uint64_t>(rtc::MonotonicMicros());
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return static_cast<uint16_t>((x * 2685821657736338717ull) & 0x7FFF);
}

std::shared_ptr<VideoEncoderEventError> MakeErrorEvent(const std::string& implementation_name,
                                                       int32_t major, int32_t minor) {
  auto event = std::make_shared<VideoEncoderEventError>();
  event->implementation_name = implementation_name;
  event->major_code = major;
  event->minor_code = minor;
  return event;
}

}  // namespace avbase
