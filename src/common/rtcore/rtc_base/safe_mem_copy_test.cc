/*
 * Checks that refused copies leave the destination unchanged and that overlapping copies work in
 * both directions.
 */
#include "common/rtcore/rtc_base/safe_mem_copy.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SafeMemCopyTest, RefusesWhatDoesNotFit) {
  char dest[8] = "abcdefg";
  const char src[8] = "1234567";
  EXPECT_EQ(SafeMemCopy(dest, 4, src, 5), 0u);
  EXPECT_EQ(SafeMemCopy(nullptr, 8, src, 5), 0u);
  EXPECT_EQ(SafeMemCopy(dest, 8, nullptr, 5), 0u);
  EXPECT_EQ(SafeMemCopy(dest, 0, src, 0), 0u);
  EXPECT_EQ(SafeMemCopy(dest, 8, src, 0), 0u);
  EXPECT_STREQ(dest, "abcdefg");
  EXPECT_EQ(SafeMemCopy(dest, 8, src, 4), 4u);
  // Four bytes are copied without a terminator, so the old tail stays.
  EXPECT_STREQ(dest, "1234efg");
}

TEST(SafeMemCopyTest, OverlappingRangesAreMoved) {
  char block[16] = "0123456789abcde";
  // The destination starts inside the source; a plain forward byte copy would repeat "01"
  // throughout.
  EXPECT_EQ(SafeMemCopy(block + 2, 10, block, 8), 8u);
  EXPECT_STREQ(block, "0101234567abcde");
  char back[16] = "0123456789abcde";
  EXPECT_EQ(SafeMemCopy(back, 16, back + 2, 8), 8u);
  EXPECT_STREQ(back, "2345678989abcde");
}

}  // namespace
