#include "codec/h264/common/motion_compensation_simd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/kernel_test_support.h"
#include "codec/h264/common/motion_compensation.h"
#include "codec/h264/encoder/x86/hpel_plane.h"
#include "codec/h264/encoder/x86/kernel_check.h"
#include "codec/h264/encoder/x86/mc_filter.h"

namespace PikeCommon {
namespace {

struct Level {
  const char* name;
  uint32_t flags;
  const PikeMcHalfpelFunc (*positions)[4];
  PikeMcInterpFunc luma;
};

const Level kLevels[] = {
    {"sse2", kCpuSse2, LumaPosTable_sse2, &McLumaInterp_sse2},
    {"ssse3", kCpuSsse3, LumaPosTable_ssse3, &McLumaInterp_ssse3},
    {"avx2", kCpuAvx2, LumaPosTable_avx2, &McLumaInterp_avx2},
};

class PositionTable : public ::testing::TestWithParam<Level> {};

constexpr int32_t kDstPitch = 24;

// All 16 positions, widths and heights 4, 8 and 16, random and extreme pictures: the samples
// of the portable position functions, and nothing written beyond the block.
TEST_P(PositionTable, AllPositionsEqualPortable) {
  const Level& level = GetParam();
  MORVO_SKIP_UNLESS_CPU(level.flags, level.name);
  std::mt19937 random(kernel_check::Seed());
  for (kernel_check::Pattern pattern : kernel_check::kPatterns) {
    TestPlane picture(24, 24, 8);
    kernel_check::FillPattern(picture.at(-8, -8), picture.data().size(), pattern, false, random);
    for (int32_t x = 0; x < 4; ++x) {
      for (int32_t y = 0; y < 4; ++y) {
        for (int32_t width : {4, 8, 16}) {
          for (int32_t height : {4, 8, 16}) {
            std::vector<uint8_t> got(kDstPitch * 17, 0xA5), want = got;
            // Through the entry, with a vector of that fraction and some integer part (the
            // source pointer already holds the integer part).
            level.luma(picture.at(1, 2), picture.stride(), got.data(), kDstPitch, 8 + x, -4 + y,
                       width, height);
            LumaPosTable_c[x][y](picture.at(1, 2), picture.stride(), want.data(), kDstPitch, width,
                                 height);
            ASSERT_EQ(got, want) << kernel_check::PatternName(pattern) << " position " << x << ","
                                 << y << " " << width << "x" << height;
          }
        }
      }
    }
  }
}

// A zero picture with one column of 255 at k: half samples 8, 0, 159, 159, 0, 8 around it;
// position (1, 0) at column k - 1 is 80 and (3, 0) is 207. A flat picture gives its value at
// every position.
TEST_P(PositionTable, ImpulseAndFlatAreas) {
  const Level& level = GetParam();
  MORVO_SKIP_UNLESS_CPU(level.flags, level.name);
  TestPlane picture(16, 16, 8);
  picture.Fill(0);
  const int32_t k = 8;
  for (int32_t y = -8; y < 24; ++y) *picture.at(k, y) = 255;
  uint8_t block[16 * 16];
  level.positions[2][0](picture.origin(), picture.stride(), block, 16, 16, 4);
  const uint8_t half[6] = {8, 0, 159, 159, 0, 8};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(block[k - 3 + i], half[i]) << i;
  level.positions[1][0](picture.origin(), picture.stride(), block, 16, 16, 4);
  EXPECT_EQ(block[k - 1], 80);
  level.positions[3][0](picture.origin(), picture.stride(), block, 16, 16, 4);
  EXPECT_EQ(block[k - 1], 207);
  for (uint8_t v : {0, 77, 255}) {
    picture.Fill(v);
    for (int32_t x = 0; x < 4; ++x) {
      for (int32_t y = 0; y < 4; ++y) {
        std::memset(block, v ^ 1, sizeof(block));
        level.positions[x][y](picture.origin(), picture.stride(), block, 16, 16, 16);
        for (uint8_t s : block) ASSERT_EQ(s, v) << x << "," << y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Simd, PositionTable, ::testing::ValuesIn(kLevels),
                         kernel_check::CaseName());

// Half-sample, chroma and average entries of every level against the portable entries, for
// the sizes their callers pass.
TEST(McEntriesTest, HalfpelChromaAndAverageEqualPortable) {
  McKernelTable portable{};
  InitMcFunc(&portable, 0);
  std::mt19937 random(kernel_check::Seed());
  const uint32_t levels[] = {kCpuSse2, kCpuSse2 | kCpuSsse3, kCpuSse2 | kCpuSsse3 | kCpuAvx2};
  for (uint32_t flags : levels) {
    if ((kernel_check::DetectedCpuFlags() & flags) != flags) continue;
    McKernelTable simd{};
    InitMcFunc(&simd, flags);
    TestPlane picture(32, 32, 8);
    picture.FillRandom(random());
    // The refinement's areas are its block's size + 2 each way, the older searches' + 1.
    for (int32_t n : {5, 6, 9, 10, 17, 18}) {
      for (int32_t m : {4, 6, 8, 10, 16, 18}) {
        const PikeMcHalfpelFunc entries[3][2] = {{simd.HalfpelHor, portable.HalfpelHor},
                                                 {simd.HalfpelVer, portable.HalfpelVer},
                                                 {simd.HalfpelCenter, portable.HalfpelCenter}};
        for (int e = 0; e < 3; ++e) {
          // Horizontal search blocks are n wide and m tall, vertical ones m wide and n tall,
          // centre ones n by n.
          const int32_t w = e == 1 ? m : n, h = e == 0 ? m : n;
          std::vector<uint8_t> got(32 * 18, 0xA5), want = got;
          entries[e][0](picture.at(3, 2), picture.stride(), got.data(), 32, w, h);
          entries[e][1](picture.at(3, 2), picture.stride(), want.data(), 32, w, h);
          ASSERT_EQ(got, want) << "flags " << flags << " entry " << e << " " << w << "x" << h;
        }
      }
    }
    for (int32_t size : {2, 4, 8}) {
      for (int32_t height : {2, 4, 8}) {
        for (int32_t mv = 0; mv < 64; ++mv) {
          std::vector<uint8_t> got(16 * 9, 0xA5), want = got;
          simd.ChromaInterp(picture.at(1, 1), picture.stride(), got.data(), 16, mv & 7, mv >> 3,
                            size, height);
          portable.ChromaInterp(picture.at(1, 1), picture.stride(), want.data(), 16, mv & 7,
                                mv >> 3, size, height);
          ASSERT_EQ(got, want) << "chroma " << size << "x" << height << " mv " << mv;
        }
        std::vector<uint8_t> got(32 * 9, 0xA5), want = got;
        const int32_t width = size * 2;
        simd.SampleAverage(got.data(), 32, picture.at(0, 0), picture.stride(), picture.at(5, 3),
                           picture.stride(), width, height);
        portable.SampleAverage(want.data(), 32, picture.at(0, 0), picture.stride(),
                               picture.at(5, 3), picture.stride(), width, height);
        ASSERT_EQ(got, want) << "average " << width << "x" << height;
      }
    }
  }
}

// The planes of a picture, each allocated on its own so their alignments differ.
struct FourPlanes {
  static constexpr int32_t kPitch = 96;
  static constexpr int32_t kRows = 64;
  explicit FourPlanes(std::mt19937& random) {
    for (int i = 0; i < 4; ++i) {
      data[i].resize(kPitch * kRows + 64);
      for (uint8_t& v : data[i]) v = static_cast<uint8_t>(random());
      // Column 0 of row 0 at offsets 0, 7, 16 and 33 from the allocation: not congruent.
      at[i] = data[i].data() + 24 * kPitch + 24 + (i * 23) % 40;
    }
  }
  std::vector<uint8_t> data[4];
  const uint8_t* at[4];
};

// Every vector fraction and width 4 to 20 at any height: the portable planes-to-block samples,
// exactly width columns written, and RefFromPlanes hands out the plane for integer and
// half-sample vectors. The planes need not start congruent modulo 32.
TEST(McEntriesTest, PlanesToBlockEqualPortable) {
  std::mt19937 random(kernel_check::Seed());
  FourPlanes planes(random);
  const uint32_t levels[] = {kCpuMmxExt, kCpuSse2, kCpuSsse3 | kCpuCacheLine64, kCpuAvx2};
  for (uint32_t flags : levels) {
    if ((kernel_check::DetectedCpuFlags() & flags) != flags) continue;
    McKernelTable simd{};
    InitMcFunc(&simd, flags);
    for (int32_t width : {4, 8, 12, 16, 20}) {
      for (int32_t height : {1, 3, 4, 8, 9, 16}) {
        for (int32_t mv_y = -5; mv_y < 7; ++mv_y) {
          for (int32_t mv_x = -5; mv_x < 7; ++mv_x) {
            std::vector<uint8_t> got(32 * 17, 0xA5), want = got;
            simd.LumaFromPlanes(got.data(), 32, planes.at, FourPlanes::kPitch, mv_x, mv_y, width,
                                height, nullptr);
            McLumaFromPlanes_c(want.data(), 32, planes.at, FourPlanes::kPitch, mv_x, mv_y, width,
                               height, nullptr);
            ASSERT_EQ(got, want) << flags << " " << width << "x" << height << " mv " << mv_x << ","
                                 << mv_y;
            std::vector<uint8_t> ref_got(32 * 17, 0xA5), ref_want = ref_got;
            intptr_t pitch_got = 32, pitch_want = 32;
            const uint8_t* a =
                simd.RefFromPlanes(ref_got.data(), &pitch_got, planes.at, FourPlanes::kPitch, mv_x,
                                   mv_y, width, height, nullptr);
            const uint8_t* b =
                McRefFromPlanes_c(ref_want.data(), &pitch_want, planes.at, FourPlanes::kPitch, mv_x,
                                  mv_y, width, height, nullptr);
            ASSERT_EQ(pitch_got, pitch_want);
            if (b != ref_want.data()) {
              ASSERT_EQ(a, b);
            } else {
              ASSERT_EQ(a, ref_got.data());
              ASSERT_EQ(ref_got, ref_want);
            }
          }
        }
      }
    }
  }
}

TEST(McEntriesTest, PlaneFilterDriverEqualsPortable) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "McFramePlaneFilter_mmx");
  std::mt19937 random(kernel_check::Seed());
  const int32_t width = 40, height = 6, pitch = 64;
  std::vector<uint8_t> got[4], want[4];
  for (int i = 0; i < 4; ++i) got[i].assign(pitch * (height + 8), 0xA5);
  for (uint8_t& v : got[0]) v = static_cast<uint8_t>(random());
  for (int i = 0; i < 4; ++i) want[i] = got[i];
  const intptr_t origin = 3 * pitch + 8;
  std::vector<int16_t> scratch(width + 5);
  McFramePlaneFilter_mmx(got[1].data() + origin, got[2].data() + origin, got[3].data() + origin,
                         got[0].data() + origin, pitch, width, height, scratch.data());
  McFramePlaneFilter_c(want[1].data() + origin, want[2].data() + origin, want[3].data() + origin,
                       want[0].data() + origin, pitch, width, height, scratch.data());
  for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i], want[i]) << "plane " << i;
}

// InitMcFunc with synthetic flag words fills the sets level by level.
TEST(McEntriesTest, InstallationFollowsTheFlagWord) {
  McKernelTable t{};
  InitMcFunc(&t, kCpuMmxExt);
  EXPECT_EQ(t.HalfpelHor, &McHalfpelHor_c);
  EXPECT_EQ(t.FramePlaneFilter, &McFramePlaneFilter_mmx);
  EXPECT_EQ(t.LumaFromPlanes, &McLumaFromPlanes_mmx);
  EXPECT_EQ(t.RefFromPlanes, &McRefFromPlanes_mmx);

  InitMcFunc(&t, kCpuSse2);
  EXPECT_EQ(t.HalfpelHor, &McHalfpelHor_sse2);
  EXPECT_EQ(t.HalfpelVer, &McHalfpelVer_sse2);
  EXPECT_EQ(t.HalfpelCenter, &McHalfpelCenter_sse2);
  EXPECT_EQ(t.ChromaInterp, &McChromaInterp_sse2);
  EXPECT_EQ(t.LumaInterp, &McLumaInterp_sse2);
  EXPECT_EQ(t.SampleAverage, &McSampleAverage_sse2);
  EXPECT_EQ(t.FramePlaneFilter, &HpelFilterFrame_sse2);
  EXPECT_EQ(t.LumaFromPlanes, &McLumaFromPlanes_sse2);
  EXPECT_EQ(t.RefFromPlanes, &McRefFromPlanes_sse2);

  // SSSE3 without the 64-byte bit keeps the SSE2 planes-to-block entries.
  InitMcFunc(&t, kCpuSse2 | kCpuSsse3);
  EXPECT_EQ(t.HalfpelHor, &McHalfpelHor_ssse3);
  EXPECT_EQ(t.HalfpelVer, &McLumaVerFilter_ssse3);
  EXPECT_EQ(t.HalfpelCenter, &McHalfpelCenter_ssse3);
  EXPECT_EQ(t.ChromaInterp, &McChromaInterp_ssse3);
  EXPECT_EQ(t.LumaInterp, &McLumaInterp_ssse3);
  EXPECT_EQ(t.SampleAverage, &McSampleAverage_sse2);
  EXPECT_EQ(t.FramePlaneFilter, &HpelFilterFrame_ssse3);
  EXPECT_EQ(t.LumaFromPlanes, &McLumaFromPlanes_sse2);
  InitMcFunc(&t, kCpuSse2 | kCpuSsse3 | kCpuCacheLine64);
  EXPECT_EQ(t.LumaFromPlanes, &McLumaFromPlanes_ssse3);
  EXPECT_EQ(t.RefFromPlanes, &McRefFromPlanes_ssse3);

  // AVX2 keeps the average entry of the earlier levels.
  InitMcFunc(&t, kCpuSse2 | kCpuSsse3 | kCpuAvx2);
  EXPECT_EQ(t.HalfpelHor, &McHalfpelHor_avx2);
  EXPECT_EQ(t.HalfpelVer, &McLumaVerFilter_avx2);
  EXPECT_EQ(t.HalfpelCenter, &McHalfpelCenter_avx2);
  EXPECT_EQ(t.ChromaInterp, &McChromaInterp_avx2);
  EXPECT_EQ(t.LumaInterp, &McLumaInterp_avx2);
  EXPECT_EQ(t.SampleAverage, &McSampleAverage_sse2);
  EXPECT_EQ(t.FramePlaneFilter, &HpelFilterFrame_avx2);
  EXPECT_EQ(t.LumaFromPlanes, &McLumaFromPlanes_avx2);
  EXPECT_EQ(t.RefFromPlanes, &McRefFromPlanes_avx2);
  InitMcFunc(&t, kCpuAvx2);  // each level tests its own bit only
  EXPECT_EQ(t.ChromaInterp, &McChromaInterp_avx2);
  EXPECT_EQ(t.SampleAverage, &McSampleAverage_c);

  // The SSSE3 and AVX2 tables hold the half-sample filters and the SSSE3 copy directly.
  EXPECT_EQ(LumaPosTable_ssse3[0][2], &McLumaVerFilter_ssse3);
  EXPECT_EQ(LumaPosTable_ssse3[2][0], &McQpelHor_ssse3);
  EXPECT_EQ(LumaPosTable_avx2[0][2], &McLumaVerFilter_avx2);
  EXPECT_EQ(LumaPosTable_avx2[2][0], &McQpelHor_avx2);
  EXPECT_EQ(LumaPosTable_avx2[0][0], LumaPosTable_ssse3[0][0]);
}

}  // namespace
}  // namespace PikeCommon
