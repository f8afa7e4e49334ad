// The CABAC residual block writer on sparse blocks like those of P macroblocks at camera bit
// rates: level magnitudes mostly 1, fewer non-zero levels towards the end of the scan.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/cabac_writer.h"

namespace PikeEnc {
namespace {

constexpr int32_t kBlocks = 1024;

std::vector<int16_t> SparseBlocks(int32_t count) {
  std::mt19937 random(7);
  std::vector<int16_t> levels(static_cast<size_t>(kBlocks) * count);
  for (int32_t b = 0; b < kBlocks; ++b) {
    for (int32_t i = 0; i < count; ++i) {
      // Non-zero with a probability falling from 1/2 to 1/16 along the scan.
      if (random() % (2 + 14 * i / count) != 0) continue;
      const int32_t magnitude = random() % 4 == 0 ? 2 + static_cast<int32_t>(random() % 20) : 1;
      levels[static_cast<size_t>(b) * count + i] =
          static_cast<int16_t>(random() % 2 == 0 ? magnitude : -magnitude);
    }
  }
  return levels;
}

void BM_WriteResidualBlocks(benchmark::State& state, int32_t category, int32_t count) {
  const std::vector<int16_t> levels = SparseBlocks(count);
  std::vector<uint8_t> buffer(static_cast<size_t>(kBlocks) * count * 8);
  for (auto _ : state) {
    SBitWriter bs;
    BsInit(&bs, buffer.data(), static_cast<int32_t>(buffer.size()));
    SCabacEncoder engine;
    CabacEncoderInit(&engine, &bs);
    for (int32_t b = 0; b < kBlocks; ++b) {
      CabacWriteResidualBlock(&engine, category, 0, levels.data() + b * count, count, false);
    }
    benchmark::DoNotOptimize(engine.uiLow);
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

BENCHMARK_CAPTURE(BM_WriteResidualBlocks, luma4x4, kCabacLuma4x4, 16);
BENCHMARK_CAPTURE(BM_WriteResidualBlocks, chroma_dc, kCabacChromaDc, 4);
BENCHMARK_CAPTURE(BM_WriteResidualBlocks, luma8x8, kCabacLuma8x8, 64);

}  // namespace
}  // namespace PikeEnc
