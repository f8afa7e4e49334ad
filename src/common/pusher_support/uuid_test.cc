#include "common/pusher_support/uuid.h"

#include <gtest/gtest.h>

namespace avcore {
namespace {

// True when `text` has the form of `pattern`: 'H' an upper-case hexadecimal digit, 'x' a
// lower-case one, 'd' a decimal digit, any other character itself.
bool HasForm(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool ok = pattern[i] == 'H'   ? digit || (c >= 'A' && c <= 'F')
                    : pattern[i] == 'x' ? digit || (c >= 'a' && c <= 'f')
                    : pattern[i] == 'd' ? digit
                                        : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

TEST(UuidTest, CanonicalUpperCaseVersion4AndDistinct) {
  const std::string first = CreateUuid();
  EXPECT_TRUE(HasForm(first, "HHHHHHHH-HHHH-4HHH-HHHH-HHHHHHHHHHHH")) << first;
  EXPECT_NE(std::string("89AB").find(first[19]), std::string::npos) << first;
  EXPECT_NE(CreateUuid(), first);
}

}  // namespace
}  // namespace avcore
