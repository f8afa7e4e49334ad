/*
 * Builds a query string by escaping each key and value on its own, so that a "&" or "=" inside
 * them cannot be taken for a separator.
 */
#include "report/report_query.h"

#include <cctype>
#include <cstring>

std::string PercentEncode(const std::string& text, const char* also_keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (isalnum(byte) && byte < 0x80) {
      out += c;
    } else if (byte != 0 && strchr(also_keep, c)) {
      out += c;
    } else {
      out += '%';
      // High four bits first, then the low four: a space, 0x20, becomes "%20".
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string BuildQueryString(const std::map<std::string, std::string>& params) {
  std::string query;
  for (const auto& [key, value] : params) {
    // Each pair adds at least "=", so the query is empty only before the first one.
    if (!query.empty()) query += '&';
    query += PercentEncode(key, "-._~/?") + "=" + PercentEncode(value, "-._~/?");
  }
  return query;
}
