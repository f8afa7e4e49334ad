#include "common/rtcore/rtc_base/hex_encode.h"

#include <vector>

namespace rtc {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

size_t HexEncodeWithDelimiter(char* buffer, size_t buflen, const char* source, size_t srclen,
                              char delimiter) {
  const size_t needed = delimiter ? srclen * 3 : srclen * 2 + 1;
  if (buflen == 0 || buflen < needed) return 0;
  size_t out = 0;
  for (size_t i = 0; i < srclen; ++i) {
    const unsigned char byte = static_cast<unsigned char>(source[i]);
    buffer[out++] = kHexDigits[byte >> 4];
    buffer[out++] = kHexDigits[byte & 0x0F];
    if (delimiter && i + 1 < srclen) buffer[out++] = delimiter;
  }
  buffer[out] = '\0';
  return out;
}

std::string ToHexWithDelimiter(const char* source, size_t srclen, char delimiter) {
  std::vector<char> scratch(srclen * 3);
  const size_t length =
      HexEncodeWithDelimiter(scratch.data(), scratch.size(), source, srclen, delimiter);
  return std::string(scratch.data(), length);
}

std::string ToHex(const char* source, size_t srclen) {
  return ToHexWithDelimiter(source, srclen, 0);
}

std::string PrintableBytes(const char* source, size_t srclen, size_t max_bytes) {
  const size_t shown = srclen < max_bytes ? srclen : max_bytes;
  std::string out;
  out.reserve(shown);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char byte = static_cast<unsigned char>(source[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0x0F];
    }
  }
  if (shown < srclen) out += "...(" + std::to_string(srclen) + " bytes)";
  return out;
}

std::string PrintableBytes(const std::string& source, size_t max_bytes) {
  return PrintableBytes(source.data(), source.size(), max_bytes);
}

}  // namespace rtc
