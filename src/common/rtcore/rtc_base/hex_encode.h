// Lower-case hexadecimal text of byte ranges, for diagnostics.
#ifndef COMMON_RTCORE_RTC_BASE_HEX_ENCODE_H_
#define COMMON_RTCORE_RTC_BASE_HEX_ENCODE_H_

#include <cstddef>
#include <string>

namespace rtc {

// Two digits per byte (high nibble first), `delimiter` between bytes unless it is 0, then a
// NUL. Needs srclen x 3 characters with a delimiter, srclen x 2 + 1 without; returns the
// characters written before the NUL, or 0 (writing nothing) when the buffer is too small.
size_t HexEncodeWithDelimiter(char* buffer, size_t buflen, const char* source, size_t srclen,
                              char delimiter);

std::string ToHex(const char* source, size_t srclen);
std::string ToHexWithDelimiter(const char* source, size_t srclen, char delimiter);

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_HEX_ENCODE_H_
