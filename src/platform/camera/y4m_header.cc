/*
 * Walks a header line token by token and returns either an empty text with the frame size set, or
 * the reason for the first refusal, worded as a predicate without its subject.
 */
#include "platform/camera/y4m_header.h"

#include <sstream>

namespace platform {
namespace {

// The number after a parameter's letter; false unless it is all digits and in 1..kY4mMaxSide.
bool ParseY4mSide(const std::string& token, int* value) {
  // At most six digits follow the letter, so v stays within 999999 and cannot overflow before the
  // range check.
  if (token.size() < 2 || token.size() > 7) return false;
  int v = 0;
  for (size_t i = 1; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
    v = v * 10 + (token[i] - '0');
  }
  if (v < 1 || v > kY4mMaxSide) return false;
  *value = v;
  return true;
}

}  // namespace

std::string ReadY4mHeader(const std::string& line, int* width, int* height) {
  std::istringstream tokens(line);
  std::string token;
  if (!(tokens >> token) || token != "YUV4MPEG2") return "is not a YUV4MPEG2 stream";
  int w = 0;
  int h = 0;
  const std::string sides = " outside 1 to " + std::to_string(kY4mMaxSide) + " (";
  // Parameters with other letters are skipped, and a later W or H replaces an earlier one.
  while (tokens >> token) {
    if (token[0] == 'W' && !ParseY4mSide(token, &w)) return "has a width" + sides + token + ")";
    if (token[0] == 'H' && !ParseY4mSide(token, &h)) return "has a height" + sides + token + ")";
    if (token[0] == 'C' && token != "C420" && token != "C420jpeg" && token != "C420paldv" &&
        token != "C420mpeg2") {
      return "has colour space " + token.substr(1) + "; only 4:2:0 8-bit is supported";
    }
  }
  // Zero still means absent here, since ParseY4mSide accepts nothing below 1.
  if (w == 0 || h == 0) return "has no frame size in its header";
  *width = w;
  *height = h;
  return std::string();
}

}  // namespace platform
