#include "codec/h264/encoder/x86/transform8x8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/x86/kernel_check.h"

namespace PikeCommon {
namespace {

using kernel_check::GuardedOutput;
using kernel_check::Pattern;

constexpr int32_t kSrcStride = 16;
constexpr int32_t kRecStride = 32;
// Bytes a 16-row area at a stride spans: the last row ends after its 16 samples.
constexpr size_t kSrcBytes = 15 * kSrcStride + 16;
constexpr size_t kRecBytes = 15 * kRecStride + 16;

// A sample area allocated to exactly its bytes past `offset`, so a read beyond it is reported.
struct Area {
  Area(size_t bytes, int32_t offset) : storage(bytes + static_cast<size_t>(offset)), at(offset) {}
  uint8_t* data() { return storage.data() + at; }
  std::vector<uint8_t> storage;
  int32_t at;
};

typedef void (*Dct8Func)(int16_t*, const uint8_t*, const uint8_t*);
typedef void (*Idct8Func)(uint8_t*, const int16_t*);

struct Dct8Case {
  const char* name;
  uint32_t flags;
  Dct8Func kernel;
};

const Dct8Case kDct8Cases[] = {
    {"sub16x16_dct8_sse2", kCpuSse2, &Sub16x16Dct8_sse2},
    {"sub16x16_dct8_avx2", kCpuAvx2, &Sub16x16Dct8_avx2},
};

class Dct8Kernel : public ::testing::TestWithParam<Dct8Case> {};

// Every pattern (the extremes against their complements) at several row alignments.
TEST_P(Dct8Kernel, EqualsPortable) {
  const Dct8Case& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  for (Pattern pattern : kernel_check::kPatterns) {
    for (int32_t offset : {0, 1, 7, 15}) {
      for (int round = 0; round < 20; ++round) {
        Area src(kSrcBytes, offset), rec(kRecBytes, (offset * 3) % 16);
        kernel_check::FillPattern(src.data(), kSrcBytes, pattern, false, random);
        kernel_check::FillPattern(rec.data(), kRecBytes, pattern, true, random);
        GuardedOutput<int16_t> got(256), want(256);
        c.kernel(got.data(), src.data(), rec.data());
        PikeEnc::Dct8x8Four_c(want.data(), src.data(), rec.data());
        const std::string trace =
            std::string(kernel_check::PatternName(pattern)) + " offset " + std::to_string(offset);
        ASSERT_TRUE(got.GuardsIntact()) << trace;
        for (int i = 0; i < 256; ++i) ASSERT_EQ(got[i], want[i]) << trace << " at " << i;
      }
    }
  }
}

TEST_P(Dct8Kernel, EqualBlocksGiveNoCoefficients) {
  const Dct8Case& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::vector<uint8_t> src(kSrcBytes), rec(kRecBytes);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      src[y * kSrcStride + x] = rec[y * kRecStride + x] = static_cast<uint8_t>(x * 13 + y * 29);
  int16_t coefs[256];
  c.kernel(coefs, src.data(), rec.data());
  for (int i = 0; i < 256; ++i) ASSERT_EQ(coefs[i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(X86, Dct8Kernel, ::testing::ValuesIn(kDct8Cases),
                         kernel_check::CaseName());

struct Idct8Case {
  const char* name;
  uint32_t flags;
  Idct8Func kernel;
  Idct8Func oracle;
  int32_t blocks;  // 1, or 4 for a 16x16 area
};

const Idct8Case kIdct8Cases[] = {
    {"add8x8_idct8_sse2", kCpuSse2, &Add8x8Idct8_sse2, &PikeEnc::Idct8x8ResAddPred_c, 1},
    {"add8x8_idct8_avx", kCpuAvx, &Add8x8Idct8_avx, &PikeEnc::Idct8x8ResAddPred_c, 1},
    {"add16x16_idct8_sse2", kCpuSse2, &Add16x16Idct8_sse2, &PikeEnc::IdctFour8x8ResAddPred_c, 4},
    {"add16x16_idct8_avx", kCpuAvx, &Add16x16Idct8_avx, &PikeEnc::IdctFour8x8ResAddPred_c, 4},
};

class Idct8Kernel : public ::testing::TestWithParam<Idct8Case> {};

// Coefficients up to 2000 in magnitude: dense ones up to 1000, sparse ones up to 2000, and a
// few at +-2000 (dense blocks at 2000 overflow the 16-bit intermediates that conforming blocks
// keep within range). The whole reconstruction buffer is compared, so a write outside the
// blocks fails too, and the coefficients must come back unchanged.
TEST_P(Idct8Kernel, EqualsPortable) {
  const Idct8Case& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  const size_t count = static_cast<size_t>(64 * c.blocks);
  for (int round = 0; round < 3000; ++round) {
    std::vector<int16_t> coefs(count);
    for (int16_t& v : coefs) {
      const int32_t r = static_cast<int32_t>(random() % 4001) - 2000;
      switch (round % 3) {
        case 0:
          v = static_cast<int16_t>(r / 2);
          break;
        case 1:
          v = static_cast<int16_t>(random() % 4 == 0 ? r : 0);
          break;
        default:
          v = static_cast<int16_t>(random() % 16 == 0 ? (r < 0 ? -2000 : 2000) : 0);
      }
    }
    const std::vector<int16_t> before = coefs;
    Area got(kRecBytes, round % 16), want(kRecBytes, 0);
    for (size_t i = 0; i < kRecBytes; ++i)
      got.data()[i] = want.data()[i] = static_cast<uint8_t>(random());
    c.kernel(got.data(), coefs.data());
    c.oracle(want.data(), coefs.data());
    ASSERT_TRUE(std::equal(got.data(), got.data() + kRecBytes, want.data())) << "round " << round;
    ASSERT_EQ(coefs, before) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(X86, Idct8Kernel, ::testing::ValuesIn(kIdct8Cases),
                         kernel_check::CaseName());

// A lone DC adds (dc + 32) >> 6 to every sample of its block, clipped to 0..255.
TEST(Idct8KernelEdges, LoneDcRoundsAndClips) {
  struct Case {
    uint8_t sample;
    int16_t dc;
    uint8_t expected;
  };
  const Case kCases[] = {{100, 64, 101},  {100, 32, 101}, {100, 31, 100}, {100, -33, 99},
                         {250, 640, 255}, {5, -640, 0},   {255, 0, 255}};
  for (const Idct8Case& c : kIdct8Cases) {
    if ((kernel_check::DetectedCpuFlags() & c.flags) != c.flags) continue;
    for (const Case& k : kCases) {
      std::vector<uint8_t> rec(kRecBytes, k.sample);
      std::vector<int16_t> coefs(static_cast<size_t>(64 * c.blocks), 0);
      for (int b = 0; b < c.blocks; ++b) coefs[64 * b] = k.dc;
      c.kernel(rec.data(), coefs.data());
      const int32_t size = c.blocks == 1 ? 8 : 16;
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
          ASSERT_EQ(rec[y * kRecStride + x], k.expected) << c.name << " dc " << k.dc;
    }
  }
}

}  // namespace
}  // namespace PikeCommon
