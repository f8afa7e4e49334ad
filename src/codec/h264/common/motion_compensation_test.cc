/*
 * Checks the portable luma, chroma, average and plane-filter functions sample by sample against
 * reference formulas evaluated in the test itself. StandardLuma recomputes each expected luma
 * sample from single picture reads, sharing no filter code with the functions under test. The
 * planes-to-block tests then use McLumaInterp_c as their expectation, so they rest on the
 * quarter-position test: if both fail, start with that one. Several tests prefill destinations
 * with 0xEE and also compare samples outside the block, which turns a write past the block into a
 * failure.
 */
#include "codec/h264/common/motion_compensation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codec/h264/common/kernel_test_support.h"

namespace PikeCommon {
namespace {

// Luma sample interpolation written directly from ITU-T H.264 8.4.2.2.1, on a picture whose
// margins make clamping unnecessary.
class StandardLuma {
 public:
  explicit StandardLuma(TestPlane* picture) : p_(picture) {}

  // (x, y) is the integer sample and xf, yf are the quarter fractions, with the table indexed
  // horizontal fraction first. All entries are computed before one is picked, so every call reads
  // columns x - 2 to x + 3 and rows y - 2 to y + 3, even for position (0, 0). The picture must be
  // readable over that whole area.
  int Sample(int x, int y, int xf, int yf) {
    const int G = At(x, y), H = At(x + 1, y), M = At(x, y + 1);
    const int b = Half(B1(x, y)), h = Half(H1(x, y)), j = Centre(x, y);
    const int s = Half(B1(x, y + 1)), m = Half(H1(x + 1, y));
    const int table[4][4] = {
        {G, Avg(G, h), h, Avg(M, h)},
        {Avg(G, b), Avg(b, h), Avg(h, j), Avg(h, s)},
        {b, Avg(b, j), j, Avg(j, s)},
        {Avg(H, b), Avg(b, m), Avg(j, m), Avg(m, s)},
    };
    return table[xf][yf];
  }
  int HalfHor(int x, int y) { return Half(B1(x, y)); }
  int HalfVer(int x, int y) { return Half(H1(x, y)); }
  // Filters the raw row sums B1, not the rounded half samples, because rounding after the first
  // pass would change the result. Each pass has a gain of 32, together 1024, hence + 512 and >>
  // 10. A flat 255 gives 255 * 32 * 32 = 261120, and (261120 + 512) >> 10 is 255 again.
  int Centre(int x, int y) {
    int j1 = 0;
    const int taps[6] = {1, -5, 20, 20, -5, 1};
    for (int i = 0; i < 6; ++i) j1 += taps[i] * B1(x, y - 2 + i);
    return std::clamp((j1 + 512) >> 10, 0, 255);
  }

 private:
  int At(int x, int y) { return *p_->at(x, y); }
  // Unrounded six-tap sum for the half sample between x and x + 1. For 8-bit input it lies between
  // -10 * 255 = -2550 and 42 * 255 = 10710, so callers must round and clamp it themselves.
  int B1(int x, int y) {
    return At(x - 2, y) - 5 * At(x - 1, y) + 20 * At(x, y) + 20 * At(x + 1, y) - 5 * At(x + 2, y) +
           At(x + 3, y);
  }
  int H1(int x, int y) {
    return At(x, y - 2) - 5 * At(x, y - 1) + 20 * At(x, y) + 20 * At(x, y + 1) - 5 * At(x, y + 2) +
           At(x, y + 3);
  }
  // The taps add up to 32, so + 16 and >> 5 round to the nearest value. The clamp is needed at
  // both ends: a lone 255 under a -5 tap gives (-1275 + 16) >> 5 = -40, which becomes 0.
  static int Half(int v) { return std::clamp((v + 16) >> 5, 0, 255); }
  static int Avg(int a, int b) { return (a + b + 1) >> 1; }

  // Borrowed, so the plane must outlive this object. Samples are read on each call, not cached.
  TestPlane* p_;
};

constexpr int kPitch = 32;  // destination pitch of the block tests

TEST(MotionCompensationTest, AllQuarterPositionsMatchTheStandard) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    TestPlane picture(40, 40, 8);
    picture.FillRandom(seed);
    StandardLuma standard(&picture);
    for (int size : {4, 8, 16}) {
      for (int xf = 0; xf < 4; ++xf) {
        for (int yf = 0; yf < 4; ++yf) {
          // The 17th row and the columns from size up to the pitch are guard space that must keep
          // 0xEE.
          std::vector<uint8_t> dst(kPitch * 17, 0xEE);
          // Vectors with integer parts: only the fraction bits select.
          const int32_t mv_x = xf + 4 * static_cast<int32_t>(seed) - 12;
          // The four seeds give integer parts of both signs. Seed 1 with yf 3 makes mv_y -1, and
          // -1 & 3 is still 3. The source pointer stays at (7, 9) throughout, since this function
          // does not move it by the integer part.
          const int32_t mv_y = yf - 4 * static_cast<int32_t>(seed);
          McLumaInterp_c(picture.at(7, 9), picture.stride(), dst.data(), kPitch, mv_x, mv_y, size,
                         size);
          for (int y = 0; y < 17; ++y) {
            for (int x = 0; x < kPitch; ++x) {
              const int expected =
                  (x < size && y < size) ? standard.Sample(7 + x, 9 + y, xf, yf) : 0xEE;
              ASSERT_EQ(expected, dst[y * kPitch + x]) << "size " << size << " position (" << xf
                                                       << "," << yf << ") at " << x << "," << y;
            }
          }
        }
      }
    }
  }
}

TEST(MotionCompensationTest, HalfSampleSearchSizesMatchTheStandard) {
  TestPlane picture(40, 40, 8);
  picture.FillRandom(21);
  StandardLuma standard(&picture);
  McKernelTable table{};
  // Flag word 0 installs the portable entries, which TableAndPositionLayout checks, so the calls
  // below reach the _c functions through the table.
  InitMcFunc(&table, 0);
  // One more than the block sizes 16, 8 and 4: the half samples on both sides of a block's samples
  // are one more than the samples themselves. The extra one is a column for the horizontal filter,
  // a row for the vertical filter and both for the centre.
  for (int size : {17, 9, 5}) {
    std::vector<uint8_t> hor(kPitch * 17), ver(kPitch * 17), centre(kPitch * 17);
    table.HalfpelHor(picture.at(3, 4), picture.stride(), hor.data(), kPitch, size, 16);
    table.HalfpelVer(picture.at(3, 4), picture.stride(), ver.data(), kPitch, 16, size);
    table.HalfpelCenter(picture.at(3, 4), picture.stride(), centre.data(), kPitch, size, size);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // The horizontal filter ran on 16 rows, the vertical one on 16 columns.
        if (y < 16) {
          ASSERT_EQ(standard.HalfHor(3 + x, 4 + y), hor[y * kPitch + x]) << size;
        }
        if (x < 16) {
          ASSERT_EQ(standard.HalfVer(3 + x, 4 + y), ver[y * kPitch + x]) << size;
        }
        ASSERT_EQ(standard.Centre(3 + x, 4 + y), centre[y * kPitch + x]) << size;
      }
    }
  }
}

TEST(MotionCompensationTest, CentreAtTheLargestFirstPassAndFlatPictures) {
  TestPlane picture(16, 16, 8);
  // These rows put 255 under every positive tap and 0 under every -5 tap, so a vertical pass
  // reaches its maximum of 42 * 255 = 10710. The rows are flat horizontally, so the second pass
  // gives 10710 * 32 = 342720, too large for 16 bits. Rounding yields 335, which must clamp to
  // 255.
  const uint8_t rows[6] = {255, 0, 255, 255, 0, 255};
  for (int y = -2; y <= 3; ++y) {
    for (int x = -8; x < 24; ++x) *picture.at(x, y) = rows[y + 2];
  }
  uint8_t out[16 * 16];
  // Height 1 keeps the filter on rows -2 to 3, the only ones set above.
  McHalfpelCenter_c(picture.origin(), picture.stride(), out, 16, 16, 1);
  for (int x = 0; x < 16; ++x) EXPECT_EQ(255, out[x]);

  // The taps sum to 32 and averaging two equal values changes nothing, so a flat picture must come
  // back unchanged at every position. For example, (131 * 32 + 16) >> 5 is 131.
  for (uint8_t v : {0, 131, 255}) {
    picture.Fill(v);
    for (int xf = 0; xf < 4; ++xf) {
      for (int yf = 0; yf < 4; ++yf) {
        McLumaInterp_c(picture.origin(), picture.stride(), out, 16, xf, yf, 16, 16);
        ASSERT_EQ(std::vector<uint8_t>(256, v), std::vector<uint8_t>(out, out + 256));
      }
    }
  }
}

TEST(MotionCompensationTest, ChromaMatchesTheStandardForEveryEighth) {
  TestPlane picture(16, 16, 4);
  picture.FillRandom(8);
  for (int dy = 0; dy < 8; ++dy) {
    for (int dx = 0; dx < 8; ++dx) {
      for (int size : {2, 4, 8}) {
        std::vector<uint8_t> dst(16 * 9, 0xEE);
        // Adding 8 and subtracting 16 changes only the integer part in eighth-sample units. With
        // dy 3 the vector is -13, and -13 & 7 is 3.
        McChromaInterp_c(picture.at(2, 3), picture.stride(), dst.data(), 16, dx + 8, dy - 16, size,
                         size);
        for (int y = 0; y < 9; ++y) {
          for (int x = 0; x < 16; ++x) {
            int expected = 0xEE;
            if (x < size && y < size) {
              const int a = *picture.at(2 + x, 3 + y), b = *picture.at(3 + x, 3 + y);
              const int c = *picture.at(2 + x, 4 + y), d = *picture.at(3 + x, 4 + y);
              expected = ((8 - dx) * (8 - dy) * a + dx * (8 - dy) * b + (8 - dx) * dy * c +
                          dx * dy * d + 32) >>
                         6;
            }
            ASSERT_EQ(expected, dst[y * 16 + x]) << dx << "," << dy << " size " << size;
          }
        }
      }
    }
  }
  // The first index is dy and the second dx, the reverse of the luma position table. Entry [0][1]
  // proves it: dx 1 weights the right neighbour, giving 56, 8, 0, 0, while swapped indices would
  // give 56, 0, 8, 0.
  const uint8_t* w = ChromaWeightTable[0][1];
  EXPECT_EQ((std::vector<uint8_t>{56, 8, 0, 0}), std::vector<uint8_t>(w, w + 4));
  for (int dy = 0; dy < 8; ++dy) {
    for (int dx = 0; dx < 8; ++dx) {
      const uint8_t* e = ChromaWeightTable[dy][dx];
      // Weights must total 64 to match the >> 6; otherwise flat areas would change brightness.
      EXPECT_EQ(64, e[0] + e[1] + e[2] + e[3]);
    }
  }
}

TEST(MotionCompensationTest, AverageRoundsUp) {
  // The pair 10 and 13 shows the rounding, (10 + 13 + 1) >> 1 = 12. The pairs near 255 have sums
  // that do not fit in 8 bits.
  const uint8_t a[4] = {0, 254, 10, 255};
  const uint8_t b[4] = {1, 255, 13, 255};
  uint8_t dst[4] = {};
  McSampleAverage_c(dst, 4, a, 4, b, 4, 4, 1);
  EXPECT_EQ((std::vector<uint8_t>{1, 255, 12, 255}), std::vector<uint8_t>(dst, dst + 4));
}

// A picture with its three half-sample planes, filtered the way the encoder does it: from 8
// rows above and 8 samples left of the picture.
struct PlanePicture {
  static constexpr int kSize = 48;
  static constexpr int kMargin = 40;
  PlanePicture()
      : src(kSize, kSize, kMargin),
        hor(kSize, kSize, kMargin),
        ver(kSize, kSize, kMargin),
        centre(kSize, kSize, kMargin) {
    src.FillRandom(77);
    hor.Fill(0);
    ver.Fill(0);
    centre.Fill(0);
    const int32_t width = kSize + 16;
    // (48 + 31) & ~15 is 64, so with the start at -8 both directions cover -8 to 55. The margin of
    // 40 leaves room for the filter taps beyond that.
    const int32_t height = (kSize + 31) & ~15;
    std::vector<int16_t> scratch(width + 5);
    // One stride serves all four planes, which is why they are built with identical dimensions and
    // margins.
    McFramePlaneFilter_c(hor.at(-8, -8), ver.at(-8, -8), centre.at(-8, -8), src.at(-8, -8),
                         src.stride(), width, height, scratch.data());
  }
  // The four planes at sample (x, y).
  void At(int x, int y, const uint8_t* planes[4]) {
    // This order, integer, horizontal, vertical, centre, is the one the planes-to-block functions
    // index by. The pointers are valid only while this object lives.
    planes[0] = src.at(x, y);
    planes[1] = hor.at(x, y);
    planes[2] = ver.at(x, y);
    planes[3] = centre.at(x, y);
  }
  TestPlane src, hor, ver, centre;
};

TEST(MotionCompensationTest, BlocksFromPlanesEqualThePositionFunctions) {
  PlanePicture picture;
  const uint8_t* planes[4];
  picture.At(16, 16, planes);
  const intptr_t pitch = picture.src.stride();
  for (int size : {4, 8, 16}) {
    for (int32_t mv_y = -13; mv_y <= 13; ++mv_y) {
      for (int32_t mv_x = -13; mv_x <= 13; ++mv_x) {
        uint8_t expected[16 * kPitch];
        // McLumaInterp_c uses only the fraction, so the integer part is applied here, while the
        // planes functions apply it themselves. The shift rounds down, as the fraction requires:
        // -5 is -2 whole samples plus 3 quarters.
        McLumaInterp_c(picture.src.at(16 + (mv_x >> 2), 16 + (mv_y >> 2)),
                       static_cast<int32_t>(pitch), expected, kPitch, mv_x, mv_y, size, size);
        uint8_t from_planes[16 * kPitch];
        McLumaFromPlanes_c(from_planes, kPitch, planes, pitch, mv_x, mv_y, size, size, nullptr);
        uint8_t ref_dst[16 * kPitch];
        // Holds the destination pitch on entry and the pitch of the returned block on exit, so it
        // is set anew for every call and used to read block.
        intptr_t ref_pitch = kPitch;
        const uint8_t* block =
            McRefFromPlanes_c(ref_dst, &ref_pitch, planes, pitch, mv_x, mv_y, size, size, nullptr);
        for (int y = 0; y < size; ++y) {
          for (int x = 0; x < size; ++x) {
            ASSERT_EQ(expected[y * kPitch + x], from_planes[y * kPitch + x])
                << "LumaFromPlanes mv " << mv_x << "," << mv_y << " size " << size;
            ASSERT_EQ(expected[y * kPitch + x], block[y * ref_pitch + x])
                << "RefFromPlanes mv " << mv_x << "," << mv_y << " size " << size;
          }
        }
      }
    }
  }
}

TEST(MotionCompensationTest, RefFromPlanesReturnsAPlaneOrTheDestination) {
  PlanePicture picture;
  const uint8_t* planes[4];
  picture.At(16, 16, planes);
  const intptr_t pitch = picture.src.stride();
  uint8_t dst[16 * kPitch];
  std::fill(std::begin(dst), std::end(dst), 0xEE);

  intptr_t dst_pitch = kPitch;
  // Vector (8, -4) is two samples right and one row up with no fraction, so the result points
  // straight into the integer plane and the pitch becomes the plane's.
  EXPECT_EQ(planes[0] - pitch + 2,
            McRefFromPlanes_c(dst, &dst_pitch, planes, pitch, 8, -4, 16, 16, nullptr));
  EXPECT_EQ(pitch, dst_pitch);
  EXPECT_EQ(0xEE, dst[0]);  // untouched

  dst_pitch = kPitch;
  EXPECT_EQ(planes[1], McRefFromPlanes_c(dst, &dst_pitch, planes, pitch, 2, 0, 16, 16, nullptr));
  dst_pitch = kPitch;
  EXPECT_EQ(planes[3], McRefFromPlanes_c(dst, &dst_pitch, planes, pitch, 2, 2, 16, 16, nullptr));
  dst_pitch = kPitch;
  // A quarter position has no plane of its own: the average is written to dst, and the pitch stays
  // as passed.
  EXPECT_EQ(dst, McRefFromPlanes_c(dst, &dst_pitch, planes, pitch, 1, 0, 16, 16, nullptr));
  EXPECT_EQ(kPitch, dst_pitch);

  // Position 3 averages the horizontal plane with the integer plane one sample right.
  uint8_t block[4 * 4];
  McLumaFromPlanes_c(block, 4, planes, pitch, 3, 0, 4, 4, nullptr);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ((planes[1][y * pitch + x] + planes[0][y * pitch + x + 1] + 1) >> 1,
                block[y * 4 + x]);
    }
  }
}

TEST(MotionCompensationTest, FramePlaneFilterWritesItsColumnsOnly) {
  // Height 0 must leave all three planes untouched.
  for (int32_t height : {0, 3}) {
    TestPlane src(20, 8, 8);
    src.FillRandom(5);
    TestPlane hor(20, 8, 8), ver(20, 8, 8), centre(20, 8, 8);
    hor.Fill(0xEE);
    ver.Fill(0xEE);
    centre.Fill(0xEE);
    std::vector<int16_t> scratch(16 + 5);
    McFramePlaneFilter_c(hor.origin(), ver.origin(), centre.origin(), src.origin(), src.stride(),
                         16, height, scratch.data());
    StandardLuma standard(&src);
    for (int y = -8; y < 16; ++y) {
      for (int x = -8; x < 28; ++x) {
        const bool row = y >= 0 && y < height;
        // The reference is evaluated only for samples that should be written, which keeps its taps
        // from reading outside the plane at the far margins.
        ASSERT_EQ(row && x >= 0 && x < 16 ? standard.HalfHor(x, y) : 0xEE, *hor.at(x, y));
        // The vertical plane is written from column -2 to width + 2, here 21 columns for width 16,
        // so its buffer needs that room on both sides of each row.
        ASSERT_EQ(row && x >= -2 && x < 19 ? standard.HalfVer(x, y) : 0xEE, *ver.at(x, y));
        ASSERT_EQ(row && x >= 0 && x < 16 ? standard.Centre(x, y) : 0xEE, *centre.at(x, y));
      }
    }
  }
}

TEST(MotionCompensationTest, TableAndPositionLayout) {
  McKernelTable table{};
  InitMcFunc(&table, 0);
  EXPECT_EQ(&McHalfpelHor_c, table.HalfpelHor);
  EXPECT_EQ(&McHalfpelVer_c, table.HalfpelVer);
  EXPECT_EQ(&McHalfpelCenter_c, table.HalfpelCenter);
  EXPECT_EQ(&McChromaInterp_c, table.ChromaInterp);
  EXPECT_EQ(&McLumaInterp_c, table.LumaInterp);
  EXPECT_EQ(&McSampleAverage_c, table.SampleAverage);
  EXPECT_EQ(&McFramePlaneFilter_c, table.FramePlaneFilter);
  EXPECT_EQ(&McLumaFromPlanes_c, table.LumaFromPlanes);
  EXPECT_EQ(&McRefFromPlanes_c, table.RefFromPlanes);
  // The first index is the horizontal fraction, so [0][2] is the vertical half sample and [2][0]
  // the horizontal one.
  EXPECT_EQ(&McHalfpelVer_c, LumaPosTable_c[0][2]);
  EXPECT_EQ(&McHalfpelHor_c, LumaPosTable_c[2][0]);
  EXPECT_EQ(&McHalfpelCenter_c, LumaPosTable_c[2][2]);
  // (5, 2) is position (1, 2), (-3, -1) position (1, 3).
  TestPlane picture(16, 16, 8);
  picture.FillRandom(4);
  // Exactly 8 x 8 at pitch 8, so memcmp compares written samples only.
  uint8_t a[64], b[64];
  McLumaInterp_c(picture.origin(), picture.stride(), a, 8, 5, 2, 8, 8);
  McLumaPos12_c(picture.origin(), picture.stride(), b, 8, 8, 8);
  EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
  McLumaInterp_c(picture.origin(), picture.stride(), a, 8, -3, -1, 8, 8);
  McLumaPos13_c(picture.origin(), picture.stride(), b, 8, 8, 8);
  EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
}

}  // namespace
}  // namespace PikeCommon
