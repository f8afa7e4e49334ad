#include "codec/h264/encoder/x86/intra_cost.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/encoder/x86/intra_cost_reference.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::ForEachBlockPair;
using kernel_check::GuardedOutput;
using kernel_check::SampleArea;
namespace ref = intra_cost_reference;

// Mode costs and lambdas up to 40000, past the 16-bit range of a cost comparison.
int32_t RandomRateTerm(std::mt19937& random) { return static_cast<int32_t>(random() % 40001); }

TEST(IntraCostKernel, Luma4x4SatdEqualsScalarForm) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "intra4x4_satd_sse2");
  std::mt19937 random(kernel_check::Seed());
  ForEachBlockPair(4, 4, 1, [&](SampleArea& src, SampleArea& rec, const std::string& trace) {
    const int32_t dc = RandomRateTerm(random), h = RandomRateTerm(random),
                  v = RandomRateTerm(random);
    GuardedOutput<uint8_t> got(16), want(16);
    int32_t got_mode = -1, want_mode = -1;
    const int32_t got_cost = PikeIntraPred4x4BestSatd_sse2(
        rec.origin(), rec.stride(), src.origin(), src.stride(), got.data(), &got_mode, dc, h, v);
    const int32_t want_cost = ref::Best4x4Satd(rec.origin(), rec.stride(), src.origin(),
                                               src.stride(), want.data(), &want_mode, dc, h, v);
    ASSERT_EQ(got_cost, want_cost) << trace;
    ASSERT_EQ(got_mode, want_mode) << trace;
    ASSERT_TRUE(got.GuardsIntact()) << trace;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(got[i], want[i]) << trace;
  });
}

TEST(IntraCostKernel, Luma4x4SadsEqualScalarForm) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "intra4x4_sad_dchv_sse2");
  ForEachBlockPair(4, 4, 1, [&](SampleArea& src, SampleArea& rec, const std::string& trace) {
    GuardedOutput<uint8_t> got(48), want(48);
    int32_t got_costs[3] = {-1, -1, -1}, want_costs[3];
    PikeIntraPred4x4SadDcHv_sse2(rec.origin(), rec.stride(), src.origin(), src.stride(), got_costs,
                                 got.data());
    ref::SadDcHv4x4(rec.origin(), rec.stride(), src.origin(), src.stride(), want_costs,
                    want.data());
    for (int m = 0; m < 3; ++m) ASSERT_EQ(got_costs[m], want_costs[m]) << trace << " mode " << m;
    ASSERT_TRUE(got.GuardsIntact()) << trace;
    for (int i = 0; i < 48; ++i) ASSERT_EQ(got[i], want[i]) << trace << " sample " << i;
  });
}

// Against a packed prediction (exactly its 16 bytes allocated): the block SAD at stride 4.
TEST(IntraCostKernel, Sad4x4PackedEqualsBlockSad) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "sad4x4_packed_sse2");
  ForEachBlockPair(4, 4, 0, [&](SampleArea& src, SampleArea& ref, const std::string& trace) {
    std::vector<uint8_t> packed(16);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) packed[4 * y + x] = ref.origin()[y * ref.stride() + x];
    ASSERT_EQ(PikeSampleSad4x4Packed_sse2(src.origin(), src.stride(), packed.data()),
              PikeBlockSad4x4_c(src.origin(), src.stride(), packed.data(), 4))
        << trace;
  });
}

TEST(IntraCostKernel, Luma16x16SatdEqualsScalarForm) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse41, "intra16x16_satd_sse41");
  std::mt19937 random(kernel_check::Seed());
  ForEachBlockPair(16, 16, 1, [&](SampleArea& src, SampleArea& rec, const std::string& trace) {
    const int32_t lambda = RandomRateTerm(random) % 64;
    GuardedOutput<int16_t> scratch(32);
    int32_t got_mode = -1, want_mode = -1;
    const int32_t got = PikeIntraPred16x16BestSatd_sse41(
        rec.origin(), rec.stride(), src.origin(), src.stride(), &got_mode, lambda, scratch.data());
    const int32_t want = ref::Best16x16Satd(rec.origin(), rec.stride(), src.origin(), src.stride(),
                                            &want_mode, lambda, nullptr);
    ASSERT_EQ(got, want) << trace;
    ASSERT_EQ(got_mode, want_mode) << trace;
    ASSERT_TRUE(scratch.GuardsIntact()) << trace;
  });
}

// The SAD kernels of each level against the scalar form: cost, mode and the whole prediction.
TEST(IntraCostKernel, Luma16x16SadEqualsScalarForm) {
  const struct {
    const char* name;
    uint32_t flags;
    PikeIntraCost16x16SadFunc kernel;
  } kKernels[] = {{"intra16x16_sad_ssse3", kCpuSsse3, &PikeIntraPred16x16BestSad_ssse3},
                  {"intra16x16_sad_avx2", kCpuAvx2, &PikeIntraPred16x16BestSad_avx2}};
  for (const auto& k : kKernels) {
    if ((kernel_check::DetectedCpuFlags() & k.flags) != k.flags) continue;
    SCOPED_TRACE(k.name);
    std::mt19937 random(kernel_check::Seed());
    ForEachBlockPair(16, 16, 1, [&](SampleArea& src, SampleArea& rec, const std::string& trace) {
      const int32_t lambda = RandomRateTerm(random) % 64;
      GuardedOutput<uint8_t> got(256), want(256);
      int32_t got_mode = -1, want_mode = -1;
      const int32_t got_cost = k.kernel(rec.origin(), rec.stride(), src.origin(), src.stride(),
                                        &got_mode, lambda, got.data());
      const int32_t want_cost = ref::Best16x16Sad(rec.origin(), rec.stride(), src.origin(),
                                                  src.stride(), &want_mode, lambda, want.data());
      ASSERT_EQ(got_cost, want_cost) << trace;
      ASSERT_EQ(got_mode, want_mode) << trace;
      ASSERT_TRUE(got.GuardsIntact()) << trace;
      for (int i = 0; i < 256; ++i) ASSERT_EQ(got[i], want[i]) << trace;
    });
  }
}

// With the plane mode: every other case codes a source equal to the plane prediction (a sample
// or two off), so that plane wins, with its clipped ramps, as often as the others do.
TEST(IntraCostKernel, Luma16x16SadWithPlaneEqualsScalarForm) {
  MORVO_SKIP_UNLESS_CPU(kCpuAvx2, "intra16x16_sad_plane_avx2");
  std::mt19937 random(kernel_check::Seed());
  int32_t plane_wins = 0, other_wins = 0;
  bool toward_plane = false;
  ForEachBlockPair(16, 16, 1, [&](SampleArea& src, SampleArea& rec, const std::string& trace) {
    const int32_t lambda = RandomRateTerm(random) % 64;
    toward_plane = !toward_plane;
    if (toward_plane) {
      uint8_t plane[256];
      PikeIntraPredPlane16x16_c(plane, rec.origin(), rec.stride());
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          const int v = plane[16 * y + x] + static_cast<int>(random() % 3) - 1;
          src.origin()[y * src.stride() + x] =
              static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
      }
    }
    GuardedOutput<uint8_t> got(256), want(256);
    int32_t got_mode = -1, want_mode = -1;
    const int32_t got_cost = PikeIntraPred16x16BestSadPlane_avx2(
        rec.origin(), rec.stride(), src.origin(), src.stride(), &got_mode, lambda, got.data());
    const int32_t want_cost = ref::Best16x16SadPlane(rec.origin(), rec.stride(), src.origin(),
                                                     src.stride(), &want_mode, lambda, want.data());
    ASSERT_EQ(got_cost, want_cost) << trace;
    ASSERT_EQ(got_mode, want_mode) << trace;
    ASSERT_TRUE(got.GuardsIntact()) << trace;
    for (int i = 0; i < 256; ++i) ASSERT_EQ(got[i], want[i]) << trace;
    ++(want_mode == 3 ? plane_wins : other_wins);
  });
  EXPECT_GT(plane_wins, 100);
  EXPECT_GT(other_wins, 100);
}

TEST(IntraCostKernel, ChromaSatdEqualsScalarForm) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse41, "chroma_satd_sse41");
  std::mt19937 random(kernel_check::Seed());
  // Cr is the same pair of areas seen from another sample (both planes share the strides).
  ForEachBlockPair(8, 8, 2, [&](SampleArea& src, SampleArea& rec, const std::string& trace) {
    const int32_t lambda = RandomRateTerm(random) % 64;
    const intptr_t rs = rec.stride(), ss = src.stride();
    const uint8_t* cr_rec = rec.origin() + rs + 1;
    const uint8_t* cr_src = src.origin() - ss - 1;
    GuardedOutput<int16_t> scratch(32);
    int32_t got_mode = -1, want_mode = -1;
    const int32_t got =
        PikeIntraPredChroma8x8BestSatd_sse41(rec.origin(), rec.stride(), src.origin(), src.stride(),
                                             &got_mode, lambda, scratch.data(), cr_rec, cr_src);
    const int32_t want = ref::BestChromaSatd(rec.origin(), rec.stride(), src.origin(), src.stride(),
                                             &want_mode, lambda, nullptr, cr_rec, cr_src);
    ASSERT_EQ(got, want) << trace;
    ASSERT_EQ(got_mode, want_mode) << trace;
    ASSERT_TRUE(scratch.GuardsIntact()) << trace;
  });
}

// The chroma SAD kernel against the scalar form: cost and mode over both planes.
TEST(IntraCostKernel, ChromaSadEqualsScalarForm) {
  MORVO_SKIP_UNLESS_CPU(kCpuSsse3, "chroma_sad_ssse3");
  std::mt19937 random(kernel_check::Seed());
  ForEachBlockPair(8, 8, 2, [&](SampleArea& src, SampleArea& rec, const std::string& trace) {
    const int32_t lambda = RandomRateTerm(random) % 64;
    const intptr_t rs = rec.stride(), ss = src.stride();
    const uint8_t* cr_rec = rec.origin() + rs + 1;
    const uint8_t* cr_src = src.origin() - ss - 1;
    int32_t got_mode = -1, want_mode = -1;
    const int32_t got =
        PikeIntraPredChroma8x8BestSad_ssse3(rec.origin(), rec.stride(), src.origin(), src.stride(),
                                            &got_mode, lambda, nullptr, cr_rec, cr_src);
    const int32_t want = ref::BestChromaSad(rec.origin(), rec.stride(), src.origin(), src.stride(),
                                            &want_mode, lambda, nullptr, cr_rec, cr_src);
    ASSERT_EQ(got, want) << trace;
    ASSERT_EQ(got_mode, want_mode) << trace;
  });
}

// Equal chroma SADs on a flat picture: vertical over horizontal over DC once their rate terms
// are equal, DC when it is strictly cheapest.
// Both blocks of the chroma form with the plane mode; as for luma, every other case codes
// sources near the plane predictions so that plane wins often.
TEST(IntraCostKernel, ChromaSadWithPlaneEqualsScalarForm) {
  MORVO_SKIP_UNLESS_CPU(kCpuAvx2, "chroma_sad_plane_avx2");
  std::mt19937 random(kernel_check::Seed());
  int32_t wins[4] = {};
  bool toward_plane = false;
  // The Cb blocks at the areas' origins, the Cr blocks eight samples on (the margin covers them).
  ForEachBlockPair(16, 8, 1, [&](SampleArea& src, SampleArea& rec, const std::string& trace) {
    const int32_t lambda = RandomRateTerm(random) % 64;
    toward_plane = !toward_plane;
    if (toward_plane) {
      for (int block = 0; block < 2; ++block) {
        uint8_t plane[64];
        PikeIntraPredPlane8x8_c(plane, rec.origin() + 8 * block, rec.stride());
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) {
            const int v = plane[8 * y + x] + static_cast<int>(random() % 3) - 1;
            src.origin()[y * src.stride() + 8 * block + x] =
                static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
          }
        }
      }
    }
    GuardedOutput<uint8_t> got(128), want(128);
    int32_t got_mode = -1, want_mode = -1;
    const int32_t got_cost = PikeIntraPredChroma8x8BestSadPlane_avx2(
        rec.origin(), rec.stride(), src.origin(), src.stride(), &got_mode, lambda, got.data(),
        rec.origin() + 8, src.origin() + 8);
    const int32_t want_cost =
        ref::BestChromaSadPlane(rec.origin(), rec.stride(), src.origin(), src.stride(), &want_mode,
                                lambda, want.data(), rec.origin() + 8, src.origin() + 8);
    ASSERT_EQ(got_cost, want_cost) << trace;
    ASSERT_EQ(got_mode, want_mode) << trace;
    ASSERT_TRUE(got.GuardsIntact()) << trace;
    for (int i = 0; i < 128; ++i) ASSERT_EQ(got[i], want[i]) << trace << " sample " << i;
    ++wins[want_mode];
  });
  for (int mode = 0; mode < 4; ++mode) EXPECT_GT(wins[mode], 20) << "mode " << mode;
}

TEST(IntraCostKernel, ChromaSadTies) {
  MORVO_SKIP_UNLESS_CPU(kCpuSsse3, "chroma_sad_ssse3");
  const std::vector<uint8_t> samples(32 * 32, 77);
  const uint8_t* block = samples.data() + 32 * 8 + 8;
  int32_t mode = -1;
  EXPECT_EQ(
      PikeIntraPredChroma8x8BestSad_ssse3(block, 32, block, 32, &mode, 0, nullptr, block, block),
      0);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(
      PikeIntraPredChroma8x8BestSad_ssse3(block, 32, block, 32, &mode, 3, nullptr, block, block),
      0);
  EXPECT_EQ(mode, 0);
}

// A picture of one value: every mode costs 0 before its rate term.
struct FlatPicture {
  FlatPicture() : samples(32 * 32, 77) {}
  const uint8_t* block() const { return samples.data() + 32 * 8 + 8; }
  std::vector<uint8_t> samples;
};

// The 4x4 kernel's ties go to DC, then to horizontal; a SATD past 32767 with a mode cost is
// still compared in full (a 16-bit comparison would pick the dearer mode here).
TEST(IntraCostKernel, Luma4x4TiesAndWideCosts) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "intra4x4_satd_sse2");
  FlatPicture flat;
  uint8_t pred[16];
  int32_t mode = -1;
  EXPECT_EQ(PikeIntraPred4x4BestSatd_sse2(flat.block(), 32, flat.block(), 32, pred, &mode, 5, 5, 5),
            5);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(PikeIntraPred4x4BestSatd_sse2(flat.block(), 32, flat.block(), 32, pred, &mode, 6, 5, 5),
            5);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(PikeIntraPred4x4BestSatd_sse2(flat.block(), 32, flat.block(), 32, pred, &mode, 40000,
                                          40001, 32768),
            32768);
  EXPECT_EQ(mode, 0);
  for (uint8_t v : pred) EXPECT_EQ(v, 77);
}

// Equal 16x16 SATDs: vertical over horizontal over DC (vertical has no rate term).
TEST(IntraCostKernel, Luma16x16TiesGoToVerticalThenHorizontal) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse41 | kCpuSsse3, "intra16x16_sse41");
  FlatPicture flat;
  int16_t scratch[32];
  uint8_t pred[256];
  int32_t mode = -1;
  EXPECT_EQ(PikeIntraPred16x16BestSatd_sse41(flat.block(), 32, flat.block(), 32, &mode, 0, scratch),
            0);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(PikeIntraPred16x16BestSad_ssse3(flat.block(), 32, flat.block(), 32, &mode, 3, pred), 0);
  EXPECT_EQ(mode, 0);
  // Neighbours above alternating 67, 87 (sum 16 x 77), left all 77, source all 77: horizontal
  // and DC both cost 0, vertical more; horizontal wins the tie.
  FlatPicture mixed;
  for (int x = 0; x < 16; ++x)
    mixed.samples[32 * 7 + 8 + x] = static_cast<uint8_t>(x & 1 ? 87 : 67);
  EXPECT_EQ(
      PikeIntraPred16x16BestSatd_sse41(mixed.block(), 32, flat.block(), 32, &mode, 0, scratch), 0);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(PikeIntraPred16x16BestSad_ssse3(mixed.block(), 32, flat.block(), 32, &mode, 0, pred),
            0);
  EXPECT_EQ(mode, 1);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(pred[i], 77);
}

// The chroma DC of the top-right block uses only its samples above; of the bottom-left block
// only its left samples.
TEST(IntraCostKernel, ChromaDcCornersIgnoreTheOtherSide) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse41, "chroma_satd_sse41");
  std::vector<uint8_t> rec(32 * 32, 0);
  uint8_t* block = rec.data() + 32 * 8 + 8;
  for (int i = 0; i < 4; ++i) {
    block[-32 + 4 + i] = 100;      // above the top-right block
    block[32 * (4 + i) - 1] = 60;  // left of the bottom-left block
    block[32 * i - 1] = 200;       // left of the top-right block's row: must not count there
  }
  // The source equals the 4:2:0 DC prediction, so DC costs 0 and wins.
  std::vector<uint8_t> source(8 * 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const int top_left = (0 + 4 * 200 + 4) >> 3, top_right = 100, bottom_left = 60;
      const int bottom_right = (4 * 100 + 4 * 60 + 4) >> 3;
      source[8 * y + x] = static_cast<uint8_t>(y < 4 ? (x < 4 ? top_left : top_right)
                                                     : (x < 4 ? bottom_left : bottom_right));
    }
  }
  int16_t scratch[32];
  int32_t mode = -1;
  EXPECT_EQ(PikeIntraPredChroma8x8BestSatd_sse41(block, 32, source.data(), 8, &mode, 0, scratch,
                                                 block, source.data()),
            0);
  EXPECT_EQ(mode, 0);
}

}  // namespace
}  // namespace PikeCommon
