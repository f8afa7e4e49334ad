// Lower-case hexadecimal text of byte ranges, and escaped peer bytes, for diagnostics.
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

// Bytes from a peer for a log line: printable ASCII as it is, every other byte (line breaks,
// escape sequences, NULs, the backslash itself) as \xNN, so a peer can neither break the line
// nor colour the terminal. At most `max_bytes` of `source` are shown; a longer source ends in
// "...(N bytes)".
std::string PrintableBytes(const char* source, size_t srclen, size_t max_bytes = 64);
std::string PrintableBytes(const std::string& source, size_t max_bytes = 64);

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_HEX_ENCODE_H_
