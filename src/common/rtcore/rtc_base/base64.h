// Base64 with the standard alphabet: an encoder with "=" padding and a configurable decoder.
// H.264 "sprop"
// parameter sets are decoded with kDecodeStrict: no white space, padding required, the whole
// input consumed.
#ifndef COMMON_RTCORE_RTC_BASE_BASE64_H_
#define COMMON_RTCORE_RTC_BASE_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rtc {

class Base64 {
 public:
  // One value of each group, combined with |.
  enum DecodeFlags : int {
    // Which characters may appear.
    kParseStrict = 1,  // the alphabet only
    kParseWhite = 2,   // the alphabet and white space
    kParseAny = 3,     // anything; other characters are skipped
    kParseMask = 3,
    // Padding of the last quantum.
    kPadRequired = 4,
    kPadOptional = 8,
    kPadNone = 12,
    kPadMask = 12,
    // Where decoding may end.
    kTermBuffer = 16,  // the whole input must be consumed
    kTermChar = 32,    // at any character boundary
    kTermAny = 48,     // also inside a character, leaving bits over
    kTermMask = 48,

    kDecodeStrict = kParseStrict | kPadRequired | kTermBuffer,
  };

  // Decodes `len` characters into `result` (cleared first). Returns false when the input
  // breaks the rules of `flags`; the bytes decoded up to that point are kept. `data_used`,
  // when given, receives the number of characters consumed.
  static bool DecodeFromArray(const char* data, size_t len, int flags, std::vector<uint8_t>* result,
                              size_t* data_used);

  // Standard alphabet, "=" padding.
  static std::string Encode(const uint8_t* data, size_t len);
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_BASE64_H_
