/*
 * Checks the text form of generated UUIDs and that two calls differ.
 */
#include "common/pusher_support/uuid.h"

#include <gtest/gtest.h>

#include "testing/text_form.h"

namespace avcore {
namespace {

using morvo_testing::HasForm;

TEST(UuidTest, CanonicalUpperCaseVersion4AndDistinct) {
  const std::string first = CreateUuid();
  EXPECT_TRUE(HasForm(first, "HHHHHHHH-HHHH-4HHH-HHHH-HHHHHHHHHHHH")) << first;
  // Index 19 opens the fourth group, where the variant bits allow four digits.
  EXPECT_NE(std::string("89AB").find(first[19]), std::string::npos) << first;
  EXPECT_NE(CreateUuid(), first);
}

}  // namespace
}  // namespace avcore
