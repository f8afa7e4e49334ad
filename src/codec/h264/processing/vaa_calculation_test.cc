/*
 * Compares the SSE2 and AVX2 analysis kernels with the portable ones, and checks the strategy
 * built on them against values worked out by hand. The kernel tests run both versions on the same
 * pictures into separate marker-filled arrays and then compare whole arrays, so a stray write
 * shows as well as a wrong value. The strategy tests go through Set and then Process, once with no
 * CPU features and once with those detected. The last group checks the 16x16 variance measures on
 * blocks with known answers and on random ones.
 */
#include "codec/h264/processing/vaa_calculation.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/encoder/x86/kernel_check.h"
#include "codec/h264/processing/processing_test_support.h"

namespace DudoZE {
namespace {

using PikeCommon::kCpuAvx2;
using PikeCommon::kCpuSse2;

// Every output array of a picture, filled with a marker so untouched entries show.
struct VaaArrays {
  // Takes the macroblock count: quadrant arrays get four entries for each macroblock, the others
  // one.
  explicit VaaArrays(int32_t mbs)
      : sad(4 * mbs, -7),
        ssd(mbs, -7),
        sum(mbs, -7),
        sq(mbs, -7),
        sd(4 * mbs, -7),
        mad(4 * mbs, 0xEE),
        intra8(4 * mbs, -7),
        intra16(mbs, -7) {
    // The record holds raw pointers into the vectors below, so they must not be resized, and a
    // copy of this struct would still point at the arrays of its source.
    r.sad8x8 = sad.data();
    r.pSsd16x16 = ssd.data();
    r.pSum16x16 = sum.data();
    r.pSumOfSquare16x16 = sq.data();
    r.pSumOfDiff8x8 = sd.data();
    r.pMad8x8 = mad.data();
    r.pIntraSad8x8 = intra8.data();
    // Despite its name this field receives the array with one entry for each macroblock; the
    // quadrant costs go to pIntraSad8x8.
    r.intrasad8x8 = intra16.data();
    // The frame total gets the marker too, which lets a test tell a stored zero from a total that
    // was not written.
    r.iFrameSad = -7;
  }
  std::vector<int32_t> sad, ssd, sum, sq, sd;
  std::vector<uint8_t> mad;
  std::vector<int32_t> intra8, intra16;
  VpVaaResult r;
};

// One instruction set's six kernels with the CPU flags they need. The argument lists differ by the
// outputs a kernel fills, hence a pointer type for each.
struct VaaMember {
  const char* name;
  uint32_t flags;
  PVaaSadSsdBgdFunc all;
  PVaaSadFunc sad;
  PVaaSadVarFunc var;
  PVaaSadSsdFunc ssd;
  PVaaSadBgdFunc bgd;
  PVaaSadVarBgdFunc var_bgd;
};

const VaaMember kVaaMembers[] = {
    {"vaa_sse2", kCpuSse2, &VaaFrameSadSsdBgd_sse2, &VaaFrameSad_sse2, &VaaFrameSadVar_sse2,
     &VaaFrameSadSsd_sse2, &VaaFrameSadBgd_sse2, &VaaFrameSadVarBgd_sse2},
    {"vaa_avx2", kCpuAvx2, &VaaFrameSadSsdBgd_avx2, &VaaFrameSad_avx2, &VaaFrameSadVar_avx2,
     &VaaFrameSadSsd_avx2, &VaaFrameSadBgd_avx2, &VaaFrameSadVarBgd_avx2},
};

class VaaKernel : public ::testing::TestWithParam<VaaMember> {};

// Each member of the six kernels equals the portable one on random and extreme pictures of
// whole, partial and too-small sizes, and writes no entry past the analysed macroblocks.
TEST_P(VaaKernel, EqualsPortable) {
  const VaaMember& m = GetParam();
  // Has to come before the first kernel call, since instructions the CPU does not have would stop
  // the whole test program.
  MORVO_SKIP_UNLESS_CPU(m.flags, m.name);
  // Widths 48, 80 and 176 hold 3, 5 and 11 macroblocks, so the AVX2 code also takes its
  // single-macroblock path after the pairs. 40x40 leaves eight samples over on each side, and a
  // side of 15 holds no whole macroblock.
  const int32_t sizes[][2] = {{16, 16}, {40, 40}, {48, 32},  {80, 48},
                              {15, 64}, {64, 15}, {176, 144}};
  uint32_t seed = PikeCommon::kernel_check::Seed();
  for (const auto& size : sizes) {
    for (int pattern = 0; pattern < 3; ++pattern) {
      TestPicture cur(size[0], size[1]), ref(size[0], size[1]);
      cur.FillRandom(seed++);
      ref.FillRandom(seed++);
      // The largest difference in both directions: each quadrant has a SAD of 64 * 255 = 16320,
      // while its signed sum of differences is 16320 here and -16320 in the next pattern. This
      // exercises the range of the accumulators and the sign of the subtraction.
      if (pattern == 1) {
        cur.FillPlane(0, 255);
        ref.FillPlane(0, 0);
      } else if (pattern == 2) {
        cur.FillPlane(0, 0);
        ref.FillPlane(0, 255);
      }
      // For 15x64 the product is 0, so the arrays hold the spare entry alone and must come back
      // unchanged.
      const int32_t mbs = (size[0] / 16) * (size[1] / 16) + 1;  // one spare entry
      const uint8_t* c = cur.origin(0);
      const uint8_t* r = ref.origin(0);
      const int32_t st = cur.stride(0);
      const int32_t w = size[0], h = size[1];
      const std::string trace = std::string(m.name) + " " + std::to_string(w) + "x" +
                                std::to_string(h) + " pattern " + std::to_string(pattern);
      // Compares every array, also those a kernel is not given: these must still hold the marker
      // on both sides.
      auto expect_same = [&](const VaaArrays& got, const VaaArrays& want) {
        EXPECT_EQ(got.r.iFrameSad, want.r.iFrameSad) << trace;
        EXPECT_EQ(got.sad, want.sad) << trace;
        EXPECT_EQ(got.ssd, want.ssd) << trace;
        EXPECT_EQ(got.sum, want.sum) << trace;
        EXPECT_EQ(got.sq, want.sq) << trace;
        EXPECT_EQ(got.sd, want.sd) << trace;
        EXPECT_EQ(got.mad, want.mad) << trace;
      };
      {
        VaaArrays got(mbs), want(mbs);
        m.all(c, r, w, h, st, &got.r.iFrameSad, got.sad.data(), got.sum.data(), got.sq.data(),
              got.ssd.data(), got.sd.data(), got.mad.data());
        VaaFrameSadSsdBgd_c(c, r, w, h, st, &want.r.iFrameSad, want.sad.data(), want.sum.data(),
                            want.sq.data(), want.ssd.data(), want.sd.data(), want.mad.data());
        expect_same(got, want);
      }
      {
        VaaArrays got(mbs), want(mbs);
        m.sad(c, r, w, h, st, &got.r.iFrameSad, got.sad.data());
        VaaFrameSad_c(c, r, w, h, st, &want.r.iFrameSad, want.sad.data());
        m.var(c, r, w, h, st, &got.r.iFrameSad, got.sad.data(), got.sum.data(), got.sq.data());
        VaaFrameSadVar_c(c, r, w, h, st, &want.r.iFrameSad, want.sad.data(), want.sum.data(),
                         want.sq.data());
        expect_same(got, want);
      }
      {
        // The SSD and background kernels share one pair of arrays, since between them they fill
        // all the outputs. The frame total and the quadrant SADs are written by both.
        VaaArrays got(mbs), want(mbs);
        m.ssd(c, r, w, h, st, &got.r.iFrameSad, got.sad.data(), got.sum.data(), got.sq.data(),
              got.ssd.data());
        VaaFrameSadSsd_c(c, r, w, h, st, &want.r.iFrameSad, want.sad.data(), want.sum.data(),
                         want.sq.data(), want.ssd.data());
        m.bgd(c, r, w, h, st, &got.r.iFrameSad, got.sad.data(), got.sd.data(), got.mad.data());
        VaaFrameSadBgd_c(c, r, w, h, st, &want.r.iFrameSad, want.sad.data(), want.sd.data(),
                         want.mad.data());
        expect_same(got, want);
      }
      {
        VaaArrays got(mbs), want(mbs);
        m.var_bgd(c, r, w, h, st, &got.r.iFrameSad, got.sad.data(), got.sum.data(), got.sq.data(),
                  got.sd.data(), got.mad.data());
        VaaFrameSadVarBgd_c(c, r, w, h, st, &want.r.iFrameSad, want.sad.data(), want.sum.data(),
                            want.sq.data(), want.sd.data(), want.mad.data());
        expect_same(got, want);
        // The one pass gives what the background and variance passes give together.
        VaaArrays apart(mbs);
        // Neither of these passes takes the SSD array, so it keeps its marker here just as it does
        // after the combined kernel.
        VaaFrameSadBgd_c(c, r, w, h, st, &apart.r.iFrameSad, apart.sad.data(), apart.sd.data(),
                         apart.mad.data());
        VaaFrameSadVar_c(c, r, w, h, st, &apart.r.iFrameSad, apart.sad.data(), apart.sum.data(),
                         apart.sq.data());
        expect_same(want, apart);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Members, VaaKernel, ::testing::ValuesIn(kVaaMembers),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the strategy with the given switches on the two pictures.
VpResult RunVaa(uint32_t cpu, VpVaaParam param, TestPicture& cur, TestPicture& ref) {
  // A new instance for each run, so no switches carry over from an earlier one. param is a local
  // copy that outlives Process, whether or not Set keeps the pointer.
  CVAACalculation vaa(cpu);
  EXPECT_EQ(vaa.Set(0, &param), VP_RET_SUCCESS);
  return vaa.Process(0, cur.map(), ref.map());
}

// The parameter is the CPU flag word given to the strategy, where 0 leaves it without any optional
// instruction set.
class VaaStrategy : public ::testing::TestWithParam<uint32_t> {};

TEST_P(VaaStrategy, IdenticalPicturesGiveZeroDifferencesAndTheCurrentSums) {
  TestPicture cur(32, 32), ref(32, 32);
  cur.FillRandom(1);
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 32; ++x) ref.at(0, x, y) = cur.at(0, x, y);
  VaaArrays a(4);
  VpVaaParam param;
  // The variance switch is not set, yet sums and squares are expected below: the kernels that
  // compute the SSD deliver them as well.
  param.iCalcBackground = 1;
  param.iCalcSsd = 1;
  param.pResult = &a.r;
  ASSERT_EQ(RunVaa(GetParam(), param, cur, ref), VP_RET_SUCCESS);
  EXPECT_EQ(a.r.iFrameSad, 0);
  EXPECT_EQ(a.r.pCurLuma, cur.origin(0));
  EXPECT_EQ(a.r.pRefLuma, ref.origin(0));
  for (int32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(a.sad[i], 0);
    EXPECT_EQ(a.sd[i], 0);
    EXPECT_EQ(a.mad[i], 0);
  }
  for (int32_t mb = 0; mb < 4; ++mb) {
    int32_t sum = 0, sq = 0;
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        // Macroblocks are numbered in raster order, two to a row here, so macroblock 3 starts at
        // sample (16, 16).
        const int32_t v = cur.at(0, (mb % 2) * 16 + x, (mb / 2) * 16 + y);
        sum += v;
        sq += v * v;
      }
    EXPECT_EQ(a.ssd[mb], 0);
    EXPECT_EQ(a.sum[mb], sum);
    EXPECT_EQ(a.sq[mb], sq);
  }
}

// 40x40 is 2x2 macroblocks: the samples past 32 do not count and the second row starts at 16.
TEST_P(VaaStrategy, PartialMacroblocksAreIgnoredAndTinyPicturesWriteNothing) {
  TestPicture cur(40, 40), ref(40, 40);
  cur.FillPlane(0, 0);
  ref.FillPlane(0, 0);
  // Swapping x and y in the second assignment fills the right-hand band in the same loop as the
  // bottom one. Any of these 200s counted by mistake would change the frame total of 5.
  for (int32_t y = 32; y < 40; ++y)
    for (int32_t x = 0; x < 40; ++x) cur.at(0, x, y) = cur.at(0, y, x) = 200;
  cur.at(0, 3, 16) = 5;  // first sample of the second macroblock row
  VaaArrays a(5);
  VpVaaParam param;
  param.iCalcVariance = 1;
  param.pResult = &a.r;
  ASSERT_EQ(RunVaa(GetParam(), param, cur, ref), VP_RET_SUCCESS);
  // The only sample that counts is at (3, 16), in the top left quadrant of macroblock 2. It
  // therefore shows in sad[4 * 2 + 0] and sum[2], while sum[4] and sad[16] belong to the spare
  // fifth entry.
  EXPECT_EQ(a.r.iFrameSad, 5);
  EXPECT_EQ(a.sad[8], 5);
  EXPECT_EQ(a.sum[2], 5);
  EXPECT_EQ(a.sum[4], -7);
  EXPECT_EQ(a.sad[16], -7);

  TestPicture thin(15, 64), thin_ref(15, 64);
  thin.FillRandom(3);
  VaaArrays b(1);
  param.iCalcBackground = 1;
  param.iCalcSsd = 1;
  param.pResult = &b.r;
  ASSERT_EQ(RunVaa(GetParam(), param, thin, thin_ref), VP_RET_SUCCESS);
  // With no macroblock to analyse the total is still stored, as 0 in place of the marker, and the
  // arrays stay untouched.
  EXPECT_EQ(b.r.iFrameSad, 0);
  EXPECT_EQ(b.sad[0], -7);
  EXPECT_EQ(b.sum[0], -7);
  EXPECT_EQ(b.mad[0], 0xEE);
}

// Background and variance without SSD fill both sets and leave the SSD alone.
TEST_P(VaaStrategy, BackgroundAndVarianceFillBothSets) {
  TestPicture cur(16, 16), ref(16, 16);
  cur.FillPlane(0, 10);
  ref.FillPlane(0, 4);
  VaaArrays a(1);
  VpVaaParam param;
  param.iCalcBackground = 1;
  param.iCalcVariance = 1;
  param.pResult = &a.r;
  ASSERT_EQ(RunVaa(GetParam(), param, cur, ref), VP_RET_SUCCESS);
  // Each sample differs by 10 - 4 = 6. The frame has 256 of them and a quadrant 64; the sums use
  // the current picture alone, 256 * 10 and 256 * 100.
  EXPECT_EQ(a.r.iFrameSad, 256 * 6);
  EXPECT_EQ(a.sd[3], 64 * 6);
  EXPECT_EQ(a.mad[3], 6);
  EXPECT_EQ(a.sum[0], 2560);
  EXPECT_EQ(a.sq[0], 25600);
  EXPECT_EQ(a.ssd[0], -7);  // not asked for
}

TEST_P(VaaStrategy, IntraCostsLeaveTheFirstMacroblockAtZero) {
  TestPicture cur(48, 32), ref(48, 32);
  cur.FillRandom(9);
  VaaArrays a(6);
  // The intra costs are switched on in the result record, not in the parameters, and so is the
  // block size below.
  a.r.iIntraCostEnable = 1;
  VpVaaParam param;
  param.pResult = &a.r;
  // Both block sizes run on the same arrays, and the checks come after the loop, on what the two
  // runs leave behind.
  for (int32_t block : {16, 8}) {
    a.r.iIntraCostBlockSize = block;
    ASSERT_EQ(RunVaa(GetParam(), param, cur, ref), VP_RET_SUCCESS);
  }
  EXPECT_EQ(a.intra16[0], 0);
  // First row beyond the first macroblock: the plane cost alone.
  alignas(16) uint8_t pred[256];
  // Rebuilds the expected cost with the portable functions: the plane prediction for the block at
  // x = 16, then its SAD against the picture. The prediction is packed, hence its stride of 16.
  PikeCommon::PikeIntraPredPlane16x16_c(pred, cur.origin(0) + 16, cur.stride(0));
  EXPECT_EQ(a.intra16[1], static_cast<int32_t>(PikeCommon::PikeBlockSad16x16_c(
                              cur.origin(0) + 16, cur.stride(0), pred, 16)));
  for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(a.intra8[k], 0);
  // Entry 4 is the first quadrant of macroblock 1. Only the fact that it was written is checked,
  // not its value.
  EXPECT_NE(a.intra8[4], -7);
}

INSTANTIATE_TEST_SUITE_P(Cpu, VaaStrategy,
                         ::testing::Values(0u, 0xFFFFFFFFu &
                                                   PikeCommon::kernel_check::DetectedCpuFlags()));

// Follows the order of calls a user must keep: Process is refused until a Set has succeeded, and
// Set needs a parameter block that names a result record.
TEST(VaaStrategyErrors, ProcessBeforeSetAndMissingPlanesAreRefused) {
  CVAACalculation vaa(0);
  TestPicture cur(16, 16), ref(16, 16);
  EXPECT_EQ(vaa.Process(0, cur.map(), ref.map()), VP_RET_INVALID_PARAM);
  VpVaaParam param;
  EXPECT_EQ(vaa.Set(0, nullptr), VP_RET_INVALID_PARAM);
  EXPECT_EQ(vaa.Set(0, &param), VP_RET_INVALID_PARAM);  // no result record
  VaaArrays a(1);
  param.pResult = &a.r;
  ASSERT_EQ(vaa.Set(0, &param), VP_RET_SUCCESS);
  VpPixelMap none;
  EXPECT_EQ(vaa.Process(0, cur.map(), &none), VP_RET_INVALID_PARAM);
  // The refused call must leave the record alone, so the current luma pointer is still null
  // although that picture was valid.
  EXPECT_EQ(a.r.pCurLuma, nullptr);
}

// Flags of 0 ask for no CPU feature, so the portable kernel can go through the same checks.
struct VarianceMember {
  const char* name;
  uint32_t flags;
  PSampleVarianceFunc kernel;
};
const VarianceMember kVarianceMembers[] = {{"variance_c", 0, &SampleVarianceBlock16x16_c},
                                           {"variance_sse2", kCpuSse2, &SampleVariance16x16_sse2}};

class SampleVariance : public ::testing::TestWithParam<VarianceMember> {};

TEST_P(SampleVariance, MotionAndTextureMeasures) {
  const VarianceMember& m = GetParam();
  MORVO_SKIP_UNLESS_CPU(m.flags, m.name);
  // The SSE2 kernel uses aligned loads, so the arrays need 16-byte alignment and the strides must
  // be multiples of 16.
  alignas(16) uint8_t ref[256], cur[256];
  // ref stops at 199, so adding 10 cannot wrap. Every difference is then 10, and the motion index
  // is 100 - 10 * 10 = 0.
  for (int i = 0; i < 256; ++i) {
    ref[i] = static_cast<uint8_t>(i % 200);
    cur[i] = static_cast<uint8_t>(ref[i] + 10);
  }
  VpMotionTextureUnit u;
  m.kernel(ref, 16, cur, 16, &u);
  EXPECT_EQ(u.uiMotionIndex, 0u);
  // Half zeros and half 255: the mean is 32640 >> 8 = 127, the mean square 8323200 >> 8 = 32512,
  // and 32512 - 127 * 127 = 16383. The dropped fractions are part of the expected result.
  for (int i = 0; i < 256; ++i) cur[i] = i < 128 ? 0 : 255;
  m.kernel(ref, 16, cur, 16, &u);
  EXPECT_EQ(u.uiTextureIndex, 16383u);
  for (int i = 0; i < 256; ++i) cur[i] = 77;
  m.kernel(ref, 16, cur, 16, &u);
  EXPECT_EQ(u.uiTextureIndex, 0u);
  // Random blocks against the portable twin.
  std::mt19937 random(PikeCommon::kernel_check::Seed());
  // A stride of 32 leaves sixteen bytes after each row that must not be counted. Even rounds use
  // an all-zero cur, odd rounds random data in both blocks.
  for (int round = 0; round < 200; ++round) {
    alignas(16) uint8_t a[16 * 32], b[16 * 32];
    for (auto& v : a) v = static_cast<uint8_t>(random());
    for (auto& v : b) v = static_cast<uint8_t>(round % 2 ? random() : 0);
    VpMotionTextureUnit got, want;
    m.kernel(a, 32, b, 32, &got);
    SampleVarianceBlock16x16_c(a, 32, b, 32, &want);
    ASSERT_EQ(got.uiMotionIndex, want.uiMotionIndex) << round;
    ASSERT_EQ(got.uiTextureIndex, want.uiTextureIndex) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Members, SampleVariance, ::testing::ValuesIn(kVarianceMembers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace DudoZE
