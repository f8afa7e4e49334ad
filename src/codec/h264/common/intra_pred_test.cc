/*
 * Tests the portable intra predictions on small pictures whose margin of one sample holds the row
 * above, the left column and the corner. One table runs all five kernels over flat neighbours; the
 * copying modes are then compared directly with their neighbours. The plane modes are checked with
 * a ramp worked out by hand, with inputs that must clip, and against a second implementation on
 * random samples.
 */
#include "codec/h264/common/intra_pred.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codec/h264/common/kernel_test_support.h"

namespace PikeCommon {
namespace {

// `size` is the block side and also the pitch of the prediction buffer; `name` only labels
// failures.
struct IntraCase {
  const char* name;
  PikeIntraPredFunc predict;
  int size;
};

const IntraCase kKernels[] = {{"V16x16", &PikeIntraPredV16x16_c, 16},
                              {"H16x16", &PikeIntraPredH16x16_c, 16},
                              {"Plane16x16", &PikeIntraPredPlane16x16_c, 16},
                              {"V8x8", &PikeIntraPredV8x8_c, 8},
                              {"Plane8x8", &PikeIntraPredPlane8x8_c, 8}};

// For the plane kernels flat neighbours make both gradients 0, leaving (32 * v + 16) >> 5 = v; for
// 255 that is 8176 >> 5 = 255.
TEST(IntraPredTest, FlatNeighboursPredictTheirValue) {
  for (const IntraCase& c : kKernels) {
    for (uint8_t v : {0, 77, 255}) {
      TestPlane picture(16, 16, 1);
      picture.Fill(v);
      // The start value 1 is none of the tested values, so a sample the kernel leaves unwritten
      // shows.
      std::vector<uint8_t> prediction(c.size * c.size, 1);
      c.predict(prediction.data(), picture.origin(), picture.stride());
      EXPECT_EQ(std::vector<uint8_t>(c.size * c.size, v), prediction) << c.name;
    }
  }
}

TEST(IntraPredTest, VerticalAndHorizontalCopyTheirNeighbours) {
  TestPlane picture(16, 16, 1);
  picture.FillRandom(5);
  std::vector<uint8_t> prediction(256);
  PikeIntraPredV16x16_c(prediction.data(), picture.origin(), picture.stride());
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) ASSERT_EQ(*picture.at(x, -1), prediction[y * 16 + x]);
  }
  PikeIntraPredH16x16_c(prediction.data(), picture.origin(), picture.stride());
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) ASSERT_EQ(*picture.at(-1, y), prediction[y * 16 + x]);
  }
  PikeIntraPredV8x8_c(prediction.data(), picture.origin(), picture.stride());
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) ASSERT_EQ(*picture.at(x, -1), prediction[y * 8 + x]);
  }
}

TEST(IntraPredTest, PlaneRampGivesRowsOneToSixteen) {
  TestPlane picture(16, 16, 1);
  picture.Fill(0);
  // With the left column 0, H = 2 * (1 + 4 + ... + 64) = 408, b = (5 * 408 + 32) >> 6 = 32, c = 0
  // and a = 16 * 16 = 256. A sample is then (256 + 32 * (x - 7) + 16) >> 5 = x + 1.
  for (int x = -1; x < 16; ++x) *picture.at(x, -1) = static_cast<uint8_t>(x + 1);
  std::vector<uint8_t> prediction(256);
  PikeIntraPredPlane16x16_c(prediction.data(), picture.origin(), picture.stride());
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) ASSERT_EQ(x + 1, prediction[y * 16 + x]) << x << "," << y;
  }
  // A steep falling top row clips at 0 on the right, a high corner at 255.
  for (int x = -1; x < 16; ++x) *picture.at(x, -1) = static_cast<uint8_t>(255 - 15 * (x + 1));
  PikeIntraPredPlane16x16_c(prediction.data(), picture.origin(), picture.stride());
  // Here b = -478, c = -159 and a = 240, so sample (15, 0) is -2455 before the shift and clips to
  // 0.
  EXPECT_EQ(0, prediction[15]);
  picture.Fill(255);
  *picture.at(-1, -1) = 0;
  PikeIntraPredPlane16x16_c(prediction.data(), picture.origin(), picture.stride());
  // The zero corner gives b = c = 159 with a = 8160; sample (15, 15) becomes 10720 >> 5 = 335 and
  // clips to 255.
  EXPECT_EQ(255, prediction[255]);
}

// The chroma plane prediction as the standard writes it (8.3.4.4), with (34 * H + 32) >> 6.
std::vector<uint8_t> StandardChromaPlane(TestPlane& p) {
  int h = 0, v = 0;
  for (int i = 0; i < 4; ++i) {
    h += (i + 1) * (*p.at(4 + i, -1) - *p.at(2 - i, -1));
    v += (i + 1) * (*p.at(-1, 4 + i) - *p.at(-1, 2 - i));
  }
  const int a = 16 * (*p.at(-1, 7) + *p.at(7, -1));
  // The kernel computes (17 * H + 16) >> 5; numerator and divisor are exactly half of those here,
  // so both forms agree for every H, negative ones included.
  const int b = (34 * h + 32) >> 6;
  const int c = (34 * v + 32) >> 6;
  std::vector<uint8_t> out(64);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      out[y * 8 + x] =
          static_cast<uint8_t>(std::clamp((a + b * (x - 3) + c * (y - 3) + 16) >> 5, 0, 255));
    }
  }
  return out;
}

TEST(IntraPredTest, EightByEightPlaneMatchesTheStandardOnRandomNeighbours) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    TestPlane picture(8, 8, 1);
    picture.FillRandom(seed);
    std::vector<uint8_t> prediction(64);
    PikeIntraPredPlane8x8_c(prediction.data(), picture.origin(), picture.stride());
    ASSERT_EQ(StandardChromaPlane(picture), prediction) << seed;
  }
}

}  // namespace
}  // namespace PikeCommon
