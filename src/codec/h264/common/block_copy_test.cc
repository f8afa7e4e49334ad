/*
 * Checks the fixed-size block copies against a pixel-by-pixel reference on random planes, for
 * top-down and bottom-up pitches. Comparing whole planes also catches bytes written outside the
 * block.
 */
#include "codec/h264/common/block_copy.h"

#include <gtest/gtest.h>

#include "codec/h264/common/kernel_test_support.h"

namespace PikeCommon {
namespace {

TEST(BlockCopyTest, CopiesExactlyTheBlockAlsoWithNegativePitches) {
  const struct {
    const char* name;
    PikeBlockCopyFunc copy;
    int32_t width;
    int32_t height;
  } cases[] = {{"4x4", &BlockCopy4x4_c, 4, 4},      {"8x4", &BlockCopy8x4_c, 8, 4},
               {"4x8", &BlockCopy4x8_c, 4, 8},      {"8x8", &BlockCopy8x8_c, 8, 8},
               {"8x16", &BlockCopy8x16_c, 8, 16},   {"16x8", &BlockCopy16x8_c, 16, 8},
               {"16x16", &BlockCopy16x16_c, 16, 16}};
  // Which pitches run bottom-up: a bottom-up destination alone flips the block.
  const struct {
    bool dst_up;
    bool src_up;
  } directions[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    for (const auto& d : directions) {
      TestPlane src(24, 20, 8);
      TestPlane dst(30, 24, 8);
      src.FillRandom(1);
      dst.FillRandom(2);
      TestPlane expected = dst;
      // Rows reverse when just one side runs bottom-up; with both bottom-up the two reversals
      // cancel out.
      const bool flipped = d.dst_up != d.src_up;
      for (int32_t y = 0; y < c.height; ++y) {
        const int32_t src_row = flipped ? c.height - 1 - y : y;
        for (int32_t x = 0; x < c.width; ++x) *expected.at(x + 3, y + 2) = *src.at(x + 1, src_row);
      }
      const int32_t last = c.height - 1;
      // A bottom-up side starts at its last row and steps back. For 4x4 the destination starts at
      // row 2 + 3 = 5, so source row 0 lands there and source row 3 lands in row 2.
      c.copy(dst.at(3, d.dst_up ? 2 + last : 2), d.dst_up ? -dst.stride() : dst.stride(),
             src.at(1, d.src_up ? last : 0), d.src_up ? -src.stride() : src.stride());
      EXPECT_EQ(expected.data(), dst.data()) << c.name << " " << d.dst_up << d.src_up;
    }
  }
}

}  // namespace
}  // namespace PikeCommon
