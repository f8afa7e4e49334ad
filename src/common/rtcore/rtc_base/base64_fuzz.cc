// Decodes arbitrary text under every flag combination; the first byte picks the flags.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/base64.h"
#include "common/rtcore/rtc_base/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Each two-bit field picks one flag group, with 0 replaced by 1 because no group has a zero
  // value; a first byte of 0 gives 21, which is kDecodeStrict.
  const int flags = (data[0] & 3 ? data[0] & 3 : 1) |
                    ((data[0] >> 2 & 3 ? data[0] >> 2 & 3 : 1) << 2) |
                    ((data[0] >> 4 & 3 ? data[0] >> 4 & 3 : 1) << 4);
  std::vector<uint8_t> out;
  size_t used = 0;
  rtc::Base64::DecodeFromArray(reinterpret_cast<const char*>(data + 1), size - 1, flags, &out,
                               &used);
  RTC_CHECK_LE(used, size - 1);
  // Every full quantum yields three bytes, and a last partial one fewer.
  RTC_CHECK_LE(out.size(), (size - 1) / 4 * 3 + 3);
  return 0;
}
