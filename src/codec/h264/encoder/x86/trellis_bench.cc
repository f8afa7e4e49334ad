// The CABAC trellis kernels against the portable trellis, on a 4x4 and an 8x8 block of random
// residual quantised at QP 26 with the encoder's tables, all states equiprobable.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/trellis_quant.h"
#include "codec/h264/encoder/x86/scan8x8.h"
#include "codec/h264/encoder/x86/trellis.h"

namespace PikeCommon {
namespace {

// Indexes both quantiser multiplier tables and the lambda table, so the levels and the lambda of a
// run belong to the same QP.
constexpr int32_t kQp = 26;

struct Block {
  explicit Block(bool is8x8) : count(is8x8 ? 64 : 16) {
    // The fixed seed gives the portable, SSE2 and SSSE3 runs of one block size identical data,
    // which keeps their times comparable.
    std::mt19937 random(3);
    for (int32_t k = 0; k < count; ++k) {
      // The remainder is cast to signed before 300 is subtracted; in unsigned arithmetic the
      // values below 300 would wrap instead of going negative.
      coefs[k] = static_cast<int16_t>(static_cast<int32_t>(random() % 601) - 300);
      const int32_t mf =
          is8x8 ? PikeEnc::g_kiQuantMf8x8[kQp][k] : PikeEnc::g_kiQuantMf4x4[kQp][k & 7];
      dequant[k] = PikeEnc::TrellisDequantMultiplier(mf);
      // Rounds to the nearest level in 16.16 fixed point: |coefficient| 300 with a multiplier of
      // 8192 is 37.5, and adding 32768 before the shift makes it 38.
      const int32_t magnitude = (std::abs(coefs[k]) * mf + (1 << 15)) >> 16;
      quantised[k] = static_cast<int16_t>(coefs[k] < 0 ? -magnitude : magnitude);
    }
    const uint8_t* scan = is8x8 ? PikeCommon::kZigzag8x8Frame : PikeEnc::g_kuiZigzag4x4;
    for (int32_t i = 0; i < count; ++i) {
      levels[i] = quantised[scan[i]];
      // Ends as the highest scan index with a non-zero level, as the kernels require of `last`.
      if (levels[i] != 0) last = i;
    }
    memset(states, 126, sizeof(states));
  }
  int32_t count;
  int32_t last = 0;
  int32_t dequant[64];
  int16_t coefs[64], quantised[64], levels[64], out[64];
  uint8_t states[16];
};

void BM_Trellis(benchmark::State& state, PTrellisFunc trellis, bool is8x8) {
  Block b(is8x8);
  const uint8_t* scan = is8x8 ? PikeCommon::kZigzag8x8Frame : PikeEnc::g_kuiZigzag4x4;
  for (auto _ : state) {
    // The kernel writes its choice over `out`, so the entry levels are restored before each call;
    // the copy is timed equally for each variant.
    memcpy(b.out, b.quantised, sizeof(b.out));
    benchmark::DoNotOptimize(trellis(b.dequant, scan, PikeEnc::g_kiTrellisLambda[kQp], b.last,
                                     b.coefs, b.levels, b.out, b.states, b.states,
                                     0x7E7E7E7E7E7E7E7Eull, 0x7E7E, 0));
    benchmark::DoNotOptimize(b.out);
  }
}

BENCHMARK_CAPTURE(BM_Trellis, rdoq4x4_c, &PikeEnc::TrellisRdoq4x4_c, false);
BENCHMARK_CAPTURE(BM_Trellis, rdoq4x4_sse2, &TrellisRdoq4x4_sse2, false);
BENCHMARK_CAPTURE(BM_Trellis, rdoq4x4_ssse3, &TrellisRdoq4x4_ssse3, false);
BENCHMARK_CAPTURE(BM_Trellis, rdoq8x8_c, &PikeEnc::TrellisRdoq8x8_c, true);
BENCHMARK_CAPTURE(BM_Trellis, rdoq8x8_sse2, &TrellisRdoq8x8_sse2, true);
BENCHMARK_CAPTURE(BM_Trellis, rdoq8x8_ssse3, &TrellisRdoq8x8_ssse3, true);

}  // namespace
}  // namespace PikeCommon
