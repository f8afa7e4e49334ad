#include "codec/h264/encoder/x86/quant8x8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::GuardedOutput;

constexpr int kRounds = 3000;

typedef int32_t (*Quant8Func)(int16_t*, const uint16_t*, const uint16_t*);
typedef void (*Dequant8Func)(int16_t*, const int32_t (*)[64], int32_t);

struct Quant8Case {
  const char* name;
  uint32_t flags;
  Quant8Func kernel;
};

const Quant8Case kQuant8Cases[] = {
    {"quant_bias8x8_sse2", kCpuSse2, &QuantBias8x8_sse2},
    {"quant_bias8x8_avx2", kCpuAvx2, &QuantBias8x8_avx2},
};

class Quant8Kernel : public ::testing::TestWithParam<Quant8Case> {};

// Rows of the encoder's tables, or any rows it could have (m below 32768, b * m below 65536,
// b below 32768 so that |x| + b never saturates);
// coefficients over the whole 16-bit range, small ones, the extremes, or sparse ones.
TEST_P(Quant8Kernel, EqualsPortable) {
  const Quant8Case& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  for (int round = 0; round < kRounds; ++round) {
    GuardedOutput<int16_t> got(64), want(64);
    uint16_t mf[64], bias[64];
    const int qp = static_cast<int>(random() % PikeEnc::kQpCount);
    for (int i = 0; i < 64; ++i) {
      const uint32_t r = random();
      switch (round % 4) {
        case 0:
          got.data()[i] = static_cast<int16_t>(r);
          break;
        case 1:
          got.data()[i] = static_cast<int16_t>(static_cast<int32_t>(r % 2001) - 1000);
          break;
        case 2:
          got.data()[i] = static_cast<int16_t>(r & 1 ? -32768 : 32767);
          break;
        default:
          got.data()[i] =
              static_cast<int16_t>(r % 8 == 0 ? static_cast<int32_t>(r % 201) - 100 : 0);
      }
      if (round % 2) {
        mf[i] = PikeEnc::g_kiQuantMf8x8[qp][i];
        bias[i] = PikeEnc::g_kiQuantBias8x8[qp][i];
      } else {
        mf[i] = static_cast<uint16_t>(1 + random() % 32767);
        bias[i] = static_cast<uint16_t>(random() % std::min(32768, (65535 + mf[i]) / mf[i]));
      }
    }
    std::copy(got.data(), got.data() + 64, want.data());
    const int32_t result = c.kernel(got.data(), mf, bias);
    ASSERT_EQ(result, PikeEnc::Quant8x8_c(want.data(), mf, bias)) << "round " << round;
    ASSERT_TRUE(got.GuardsIntact()) << "round " << round;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], want[i]) << "round " << round << " at " << i;
  }
}

// (x, m, b) -> level; a block of zeros quantises to zeros and reports 0.
TEST_P(Quant8Kernel, ExtremesAndEmptyBlocks) {
  const Quant8Case& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  struct Case {
    int16_t x;
    uint16_t m, b;
    int16_t level;
  };
  const Case kCases[] = {{-32768, 65535, 0, -32767},
                         {32767, 2, 1, 1},
                         {-32767, 2, 1, -1},
                         {100, 600, 9, 0},
                         {0, 20000, 3, 0}};
  for (const Case& k : kCases) {
    alignas(32) int16_t coefs[64] = {};
    alignas(32) uint16_t mf[64], bias[64];
    std::fill(mf, mf + 64, k.m);
    std::fill(bias, bias + 64, k.b);
    coefs[17] = k.x;
    EXPECT_EQ(c.kernel(coefs, mf, bias), k.level != 0) << k.x;
    EXPECT_EQ(coefs[17], k.level) << k.x;
    for (int i = 0; i < 64; ++i) {
      if (i == 17) continue;
      ASSERT_EQ(coefs[i], 0) << k.x << " at " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(X86, Quant8Kernel, ::testing::ValuesIn(kQuant8Cases),
                         kernel_check::CaseName());

struct Dequant8Case {
  const char* name;
  uint32_t flags;
  Dequant8Func kernel;
  bool flat;  // built-in flat scales from qp 12: only the encoder's flat table applies
};

const Dequant8Case kDequant8Cases[] = {
    {"dequant8x8_flat_sse2", kCpuSse2, &Dequant8x8Flat_sse2, true},
    {"dequant8x8_flat_avx2", kCpuAvx2, &Dequant8x8Flat_avx2, true},
    {"dequant8x8_sse2", kCpuSse2, &Dequant8x8_sse2, false},
    {"dequant8x8_avx2", kCpuAvx2, &Dequant8x8_avx2, false},
};

class Dequant8Kernel : public ::testing::TestWithParam<Dequant8Case> {};

// Every qp with the encoder's flat table: levels whose results fit in 16 bits (the rounding path
// saturates where the portable version truncates) and, where both sides keep the low 16 bits of
// a product (flat scales, or qp from 36), any level. The table-driven members also with random
// scales and levels of magnitude 0 or 1.
TEST_P(Dequant8Kernel, EqualsPortable) {
  const Dequant8Case& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  alignas(32) int32_t random_scales[6][64];
  for (int round = 0; round < kRounds; ++round) {
    const int32_t qp = round % PikeEnc::kQpCount;
    const bool own_table = !c.flat && round % 3 == 2;
    const bool any_level = !own_table && (qp >= 36 || (c.flat && qp >= 12)) && round % 2;
    if (own_table)
      for (auto& row : random_scales)
        for (int32_t& s : row) s = static_cast<int32_t>(random() % 32768);
    const int32_t(*table)[64] = own_table ? random_scales : PikeEnc::g_kiDequant8x8;
    const int32_t q = qp / 6;
    const int32_t limit = q < 6 ? std::min(1000, (32767 << (6 - q)) / (16 * 58)) : 1000;
    GuardedOutput<int16_t> got(64), want(64);
    for (int i = 0; i < 64; ++i) {
      const uint32_t r = random();
      got.data()[i] =
          static_cast<int16_t>(any_level   ? static_cast<int32_t>(r)
                               : own_table ? static_cast<int32_t>(r % 3) - 1
                                           : static_cast<int32_t>(r % (2 * limit + 1)) - limit);
    }
    std::copy(got.data(), got.data() + 64, want.data());
    c.kernel(got.data(), table, qp);
    PikeEnc::Dequant8x8_c(want.data(), table, qp);
    ASSERT_TRUE(got.GuardsIntact()) << "qp " << qp;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], want[i]) << "qp " << qp << " at " << i;
  }
}

// (qp, level at (0, 0)) -> value: the rounding path below qp 12, the unshifted flat row 0 at 12,
// the flat path that equals the rounding one at 35, the largest shift at 51.
TEST_P(Dequant8Kernel, KnownValues) {
  const Dequant8Case& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  struct Case {
    int32_t qp;
    int16_t level, value;
  };
  const Case kCases[] = {{51, 1, 1792}, {51, -1, -1792}, {35, 1, 288},
                         {12, 3, 60},   {11, 1, 18},     {0, -2, -10}};
  for (const Case& k : kCases) {
    alignas(32) int16_t coefs[64] = {k.level};
    c.kernel(coefs, PikeEnc::g_kiDequant8x8, k.qp);
    EXPECT_EQ(coefs[0], k.value) << "qp " << k.qp;
    for (int i = 1; i < 64; ++i) ASSERT_EQ(coefs[i], 0) << "qp " << k.qp << " at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(X86, Dequant8Kernel, ::testing::ValuesIn(kDequant8Cases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
