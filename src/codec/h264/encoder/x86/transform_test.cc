/*
 * Checks the x86 transform and chroma quantisation kernels for exact equality with their portable
 * counterparts in PikeEnc. Tables of cases pair a kernel with its oracle and the CPU flags it
 * needs, and the parameterised suites run each row over blocks supplied by kernel_check, skipping
 * rows the machine cannot execute. Guard or canary bytes around the outputs catch stray writes. A
 * few tests with hand-computed results stand beside the comparisons, so that they do not rest on
 * the oracle alone.
 */
#include "codec/h264/encoder/x86/transform.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::ForEachBlockPair;
using kernel_check::GuardedOutput;
using kernel_check::SampleArea;

// Kernel and oracle share one signature, so a table row can hold both and a test can pass them
// identical arguments. The DCT writes its first argument from the difference of the two sample
// areas; the inverse writes samples from a prediction plus coefficients.
typedef void (*DctFunc)(int16_t*, const uint8_t*, int32_t, const uint8_t*, int32_t);
typedef void (*IdctFunc)(uint8_t*, int32_t, const uint8_t*, int32_t, const int16_t*);

struct DctCase {
  const char* name;
  uint32_t flags;
  DctFunc kernel;
  DctFunc oracle;
  int32_t blocks;  // 1, 4 for an 8x8 area, 16 for a 16x16 one
};

// Implementations of the same size share one oracle, which also holds them to the same coefficient
// order, since the outputs are compared element by element.
const DctCase kDctCases[] = {
    {"dct4x4_mmx", kCpuMmxExt, &ResidualDct4x4_mmx, &PikeEnc::Dct4x4_c, 1},
    {"dct4x4_sse2", kCpuSse2, &ResidualDct4x4_sse2, &PikeEnc::Dct4x4_c, 1},
    {"dct4x4_avx2", kCpuAvx2, &ResidualDct4x4_avx2, &PikeEnc::Dct4x4_c, 1},
    {"dct_four4x4_sse2", kCpuSse2, &ResidualDctFour4x4_sse2, &PikeEnc::DctFour4x4_c, 4},
    {"dct_four4x4_avx2", kCpuAvx2, &ResidualDctFour4x4_avx2, &PikeEnc::DctFour4x4_c, 4},
    {"dct16x16_sse2", kCpuSse2, &ResidualDct16x16_sse2, &PikeEnc::Dct16x16_c, 16},
    {"dct16x16_avx2", kCpuAvx2, &ResidualDct16x16_avx2, &PikeEnc::Dct16x16_c, 16},
};

class DctKernel : public ::testing::TestWithParam<DctCase> {};

TEST_P(DctKernel, EqualsPortable) {
  const DctCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  // Side of the square area that holds the blocks: 1 block gives 4, 4 give 8 and 16 give 16. The
  // output is 16 coefficients per block, so 16, 64 or 256 values.
  const int32_t size = c.blocks == 1 ? 4 : (c.blocks == 4 ? 8 : 16);
  const size_t count = static_cast<size_t>(16 * c.blocks);
  // A failed ASSERT returns from this lambda only, not from the test body, so anything added after
  // the ForEachBlockPair call would still run.
  ForEachBlockPair(size, size, 0, [&](SampleArea& a, SampleArea& b, const std::string& trace) {
    GuardedOutput<int16_t> got(count), want(count);
    c.kernel(got.data(), a.origin(), a.stride(), b.origin(), b.stride());
    c.oracle(want.data(), a.origin(), a.stride(), b.origin(), b.stride());
    ASSERT_TRUE(got.GuardsIntact()) << trace;
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(got[i], want[i]) << trace << " at " << i;
  });
}

// A difference of 1 everywhere gives 16 in element 0 of every block and nothing else.
TEST_P(DctKernel, UnitDifferenceIsPureDc) {
  const DctCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  // Both areas have the size the largest kernel needs; smaller ones read just the top left corner.
  // Element 0 is the plain sum of a block's 16 differences, hence 16 * 1, while the other basis
  // functions sum to zero over a constant block.
  std::vector<uint8_t> a(16 * 16, 101), b(16 * 16, 100);
  int16_t coefs[256];
  c.kernel(coefs, a.data(), 16, b.data(), 16);
  for (int i = 0; i < 16 * c.blocks; ++i) EXPECT_EQ(coefs[i], i % 16 == 0 ? 16 : 0) << i;
}

INSTANTIATE_TEST_SUITE_P(X86, DctKernel, ::testing::ValuesIn(kDctCases), kernel_check::CaseName());

struct IdctCase {
  const char* name;
  uint32_t flags;
  IdctFunc kernel;
  IdctFunc oracle;
  int32_t size;  // the reconstructed block's width and height
  int32_t coef_count;
  int32_t coef_limit;  // coefficient magnitudes the encoder produces for this kernel
};

// The H.264 inverse transform grows a value at most 3.5 times per pass, so a limit of 2048 stays
// within 2048 * 3.5 * 3.5 = 25088 and fits 16-bit lanes. The DC-only rows use 32768 to cover all
// of int16_t. idct_dc_four4x4 gets 64 coefficients though its kernel reads four of them, so the
// rest are filled with values it must ignore.
const IdctCase kIdctCases[] = {
    {"idct4x4_mmx", kCpuMmxExt, &IdctResAddPred_mmx, &PikeEnc::IdctResAddPred_c, 4, 16, 2048},
    {"idct4x4_sse2", kCpuSse2, &IdctResAddPred_sse2, &PikeEnc::IdctResAddPred_c, 4, 16, 2048},
    {"idct4x4_avx2", kCpuAvx2, &IdctResAddPred_avx2, &PikeEnc::IdctResAddPred_c, 4, 16, 2048},
    {"idct_four4x4_sse2", kCpuSse2, &IdctFourResAddPred_sse2, &PikeEnc::IdctFourResAddPred_c, 8, 64,
     2048},
    {"idct_four4x4_avx2", kCpuAvx2, &IdctFourResAddPred_avx2, &PikeEnc::IdctFourResAddPred_c, 8, 64,
     2048},
    {"idct_dc16x16_sse2", kCpuSse2, &IdctDc16x16AddPred_sse2, &PikeEnc::IdctI16x16DcAddPred_c, 16,
     16, 32768},
    {"idct_dc16x16_avx2", kCpuAvx2, &IdctDc16x16AddPred_avx2, &PikeEnc::IdctI16x16DcAddPred_c, 16,
     16, 32768},
    {"idct16x16_sse2", kCpuSse2, &Idct16x16ResAddPred_sse2, &PikeEnc::Idct16x16ResAddPred_c, 16,
     256, 2048},
    {"idct16x16_avx2", kCpuAvx2, &Idct16x16ResAddPred_avx2, &PikeEnc::Idct16x16ResAddPred_c, 16,
     256, 2048},
    {"idct_dc_four4x4_sse2", kCpuSse2, &IdctDcFourAddPred_sse2, &PikeEnc::IdctDcFourAddPred_c, 8,
     64, 32768},
};

// A destination block of `size` rows at `stride` between canary bytes.
struct Destination {
  // The 64 extra bytes are 32 in front of the block and 32 behind it. When stride exceeds size,
  // the gap at the end of each row keeps the fill value too, so a store that is too wide shows up
  // in a comparison of the whole vector.
  Destination(int32_t size, int32_t stride) : stride(stride), bytes(size * stride + 64, 0xA5) {}
  uint8_t* block() { return bytes.data() + 32; }
  int32_t stride;
  std::vector<uint8_t> bytes;
};

class IdctKernel : public ::testing::TestWithParam<IdctCase> {};

// Into a separate destination (compared whole, canaries included) and in place over the
// prediction.
TEST_P(IdctKernel, EqualsPortable) {
  const IdctCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  std::vector<int16_t> coefs(static_cast<size_t>(c.coef_count));
  int round = 0;
  kernel_check::ForEachBlock(c.size, c.size, 0, [&](SampleArea& pred, const std::string& trace) {
    // Random coefficients, then the extremes of the range, then sparse ones.
    for (int16_t& v : coefs) {
      // The range is -coef_limit..coef_limit - 1: for 2048 the remainder 0..4095 becomes
      // -2048..2047, and for 32768 the result still fits int16_t.
      const int32_t r = static_cast<int32_t>(random() % (2 * c.coef_limit)) - c.coef_limit;
      // The kind of input changes with each block, as round counts calls of the lambda. In the
      // extreme case only the sign of r matters (-2048 or 2047); in the sparse case a second draw
      // keeps about one value in five.
      v = static_cast<int16_t>(round % 3 == 0   ? r
                               : round % 3 == 1 ? (r < 0 ? -c.coef_limit : c.coef_limit - 1)
                                                : (random() % 5 == 0 ? r : 0));
    }
    ++round;
    // A stride of 24 leaves at least 8 canary bytes after each row, even for the 16-wide kernels.
    Destination got(c.size, 24), want(c.size, 24);
    c.kernel(got.block(), got.stride, pred.origin(), pred.stride(), coefs.data());
    c.oracle(want.block(), want.stride, pred.origin(), pred.stride(), coefs.data());
    ASSERT_EQ(got.bytes, want.bytes) << trace;
    // The expected samples come from the oracle's output and not from a second oracle run, because
    // the in-place call below overwrites the prediction. That call has to stay last for the same
    // reason.
    std::vector<uint8_t> expected(static_cast<size_t>(c.size * c.size));
    for (int y = 0; y < c.size; ++y)
      for (int x = 0; x < c.size; ++x) expected[c.size * y + x] = want.block()[y * 24 + x];
    c.kernel(pred.origin(), pred.stride(), pred.origin(), pred.stride(), coefs.data());
    for (int y = 0; y < c.size; ++y)
      for (int x = 0; x < c.size; ++x)
        ASSERT_EQ(pred.origin()[y * pred.stride() + x], expected[c.size * y + x]) << trace;
  });
}

// All-zero coefficients leave the prediction as it is.
TEST_P(IdctKernel, ZeroResidualKeepsThePrediction) {
  const IdctCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::vector<uint8_t> pred(16 * 16);
  // Steps of 7 modulo 256 make neighbouring samples differ, so a sample written to the wrong
  // column is noticed.
  for (size_t i = 0; i < pred.size(); ++i) pred[i] = static_cast<uint8_t>(i * 7);
  std::vector<int16_t> coefs(static_cast<size_t>(c.coef_count), 0);
  Destination out(c.size, 16);
  c.kernel(out.block(), 16, pred.data(), 16, coefs.data());
  for (int y = 0; y < c.size; ++y)
    for (int x = 0; x < c.size; ++x) ASSERT_EQ(out.block()[16 * y + x], pred[16 * y + x]);
}

INSTANTIATE_TEST_SUITE_P(X86, IdctKernel, ::testing::ValuesIn(kIdctCases),
                         kernel_check::CaseName());

// A DC of 31 adds nothing and 32 adds 1; -32 nothing and -33 subtracts 1; sums clip at 0 and 255.
TEST(IdctDc16x16, RoundsAndClips) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "idct_dc16x16_sse2");
  // The two extremes check that rounding happens in more than 16 bits: 32767 gives 512 and 100 +
  // 512 clips to 255, whereas a wrapped sum would turn negative and give 0. -32768 gives -512,
  // which clips to 0.
  const int16_t dc[16] = {31, 32, -32, -33, 32767, -32768, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> pred(16 * 16, 100);
  for (IdctFunc kernel : {&IdctDc16x16AddPred_sse2, &IdctDc16x16AddPred_avx2}) {
    // Skipping here instead of at the top keeps the SSE2 check running on machines without AVX2.
    if (kernel == &IdctDc16x16AddPred_avx2 && (kernel_check::DetectedCpuFlags() & kCpuAvx2) == 0)
      continue;
    uint8_t out[256];
    kernel(out, 16, pred.data(), 16, dc);
    const uint8_t expected[6] = {100, 101, 100, 99, 255, 0};
    for (int k = 0; k < 6; ++k) {
      // DCs are in raster order of the blocks: k = 5 is bx = 1, by = 1, the samples from x = 4, y
      // = 4.
      const int bx = k % 4, by = k / 4;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
          EXPECT_EQ(out[16 * (4 * by + y) + 4 * bx + x], expected[k]) << "dc " << dc[k];
    }
  }
}

typedef int32_t (*ChromaPlaneQuantFunc)(int16_t*, const uint8_t*, int32_t, const uint8_t*, int32_t,
                                        int16_t, int16_t, const int16_t*, const int16_t*, int16_t*,
                                        int16_t*, int16_t*);

struct ChromaPlaneQuantCase {
  const char* name;
  uint32_t flags;
  ChromaPlaneQuantFunc kernel;
  ChromaPlaneQuantFunc oracle;
};

const ChromaPlaneQuantCase kChromaPlaneQuantCases[] = {
    {"chroma_plane_quant_avx2", kCpuAvx2, &ChromaPlaneQuant_avx2, &PikeEnc::ChromaPlaneQuant_c},
};

class ChromaPlaneQuantKernel : public ::testing::TestWithParam<ChromaPlaneQuantCase> {};

// Every input at a QP and rounding row that change from call to call (the intra rows, QP + 6,
// and the inter ones), all outputs compared: levels, DC levels and their copy, maxima, count.
TEST_P(ChromaPlaneQuantKernel, EqualsPortable) {
  const ChromaPlaneQuantCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  int32_t call = 0;
  ForEachBlockPair(8, 8, 0, [&](SampleArea& a, SampleArea& b, const std::string& trace) {
    // The QP advances with every call and the rounding row switches after each full cycle: call 0
    // uses qp 0 with row 0, call kQpCount uses qp 0 with row 6. The rounding table therefore needs
    // kQpCount + 6 rows, the multiplier table only kQpCount.
    const int32_t qp = call % PikeEnc::kQpCount;
    const int32_t row = (call / PikeEnc::kQpCount) % 2 == 0 ? qp : qp + 6;
    ++call;
    // The DC parameters are derived from entry 0 as in SkipScoreChroma8x8_avx2: twice the rounding
    // and half the multiplier.
    const int16_t dc_rounding = static_cast<int16_t>(2 * PikeEnc::g_kiQuantRound4x4[row][0]);
    const int16_t dc_mf = static_cast<int16_t>(PikeEnc::g_kiQuantMf4x4[qp][0] >> 1);
    // The DC buffers hold the four levels in 0..3 and their copy in 4..7, so one guarded buffer
    // and one loop check both outputs.
    GuardedOutput<int16_t> got(64), want(64), got_dc(8), want_dc(8), got_max(4), want_max(4);
    const int32_t got_count =
        c.kernel(got.data(), a.origin(), a.stride(), b.origin(), b.stride(), dc_rounding, dc_mf,
                 PikeEnc::g_kiQuantRound4x4[row], PikeEnc::g_kiQuantMf4x4[qp], got_dc.data(),
                 got_dc.data() + 4, got_max.data());
    const int32_t want_count =
        c.oracle(want.data(), a.origin(), a.stride(), b.origin(), b.stride(), dc_rounding, dc_mf,
                 PikeEnc::g_kiQuantRound4x4[row], PikeEnc::g_kiQuantMf4x4[qp], want_dc.data(),
                 want_dc.data() + 4, want_max.data());
    const std::string where = trace + " qp " + std::to_string(qp) + " row " + std::to_string(row);
    ASSERT_TRUE(got.GuardsIntact() && got_dc.GuardsIntact() && got_max.GuardsIntact()) << where;
    ASSERT_EQ(got_count, want_count) << where;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], want[i]) << where << " level " << i;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(got_dc[i], want_dc[i]) << where << " dc " << i;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(got_max[i], want_max[i]) << where << " max " << i;
  });
}

INSTANTIATE_TEST_SUITE_P(X86, ChromaPlaneQuantKernel, ::testing::ValuesIn(kChromaPlaneQuantCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
