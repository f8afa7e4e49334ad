/*
 * Pins the order of wrapping 16-bit and 32-bit numbers: 0 follows the highest value, equal numbers
 * are not newer, and at exactly half the range swapping the arguments flips the answer, so just
 * one of the pair is newer.
 */
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"

#include <gtest/gtest.h>

namespace rtcore_qos {
namespace {

TEST(WrapAroundTest, NewerAcrossTheWrapAndAtHalfTheRange) {
  EXPECT_TRUE(IsNewerSequenceNumber(1, 0));
  EXPECT_TRUE(IsNewerSequenceNumber(0, 0xFFFF));     // across the wrap
  EXPECT_FALSE(IsNewerSequenceNumber(0xFFFF, 0));
  EXPECT_FALSE(IsNewerSequenceNumber(7, 7));
  EXPECT_TRUE(IsNewerSequenceNumber(0x8000, 0));     // exactly half: the larger is newer
  EXPECT_FALSE(IsNewerSequenceNumber(0, 0x8000));
  EXPECT_TRUE(IsNewerTimestamp(0, 0xFFFFFFFFu));
  EXPECT_FALSE(IsNewerTimestamp(5, 5));
  EXPECT_TRUE(IsNewerTimestamp(0x80000000u, 0));
  EXPECT_FALSE(IsNewerTimestamp(0, 0x80000000u));
}

}  // namespace
}  // namespace rtcore_qos
