/*
 * Formats 16 random bytes as UUID text after fixing the version and variant bits; if the generator
 * fails, the check ends the process.
 */
#include "common/pusher_support/uuid.h"

#include <cstdint>
#include <cstdio>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/random_generator.h"

namespace avcore {

std::string CreateUuid() {
  uint8_t bytes[16];
  RTC_CHECK(rtc::ProcessRandomGenerator().Generate(bytes, sizeof(bytes)));
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10, so 0xFF becomes 0xBF.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 digits, 4 hyphens and the terminating NUL.
  char text[37];
  snprintf(text, sizeof(text),
           "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
           bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace avcore
