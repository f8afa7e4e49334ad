// The screen-content kernels against their portable versions: block features of a 720p picture,
// single-block sums, and eight-position SADs against eight portable SADs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/encoder/screen_block_feature.h"
#include "codec/h264/encoder/x86/screen_feature.h"
#include "codec/h264/encoder/x86/screen_line_search.h"

namespace PikeCommon {
namespace {

// The plane has no padding, so kWidth is also the stride in every benchmark.
constexpr int32_t kWidth = 1280, kHeight = 720;

// The fixed seed gives each benchmark the same pixels, so timings of a kernel and its portable
// version compare like with like.
std::vector<uint8_t> RandomPlane() {
  std::vector<uint8_t> plane(kWidth * kHeight);
  std::mt19937 random(1);
  for (uint8_t& v : plane) v = static_cast<uint8_t>(random());
  return plane;
}

void BM_FrameFeatures(benchmark::State& state, PikeEnc::PSumOfBlockOfFrameFunc kernel,
                      int32_t block) {
  const std::vector<uint8_t> plane = RandomPlane();
  // Position counts, not picture sizes: 1272 x 712 for 8x8 blocks and 1264 x 704 for 16x16. Both
  // widths are multiples of 8, as the _sse4 kernels require.
  const int32_t w = kWidth - block, h = kHeight - block;
  std::vector<uint16_t> features(static_cast<size_t>(w) * h);
  // Sized for 16x16 sums, which also covers the 8x8 ones: at most 64 * 255 = 16320 against 256 *
  // 255 = 65280. The buffers are made once, outside the timed loop.
  std::vector<uint32_t> counts(PikeEnc::kFeatureValueCount16x16);
  for (auto _ : state) {
    kernel(plane.data(), w, h, kWidth, features.data(), counts.data());
    benchmark::DoNotOptimize(features.data());
  }
}

void BM_SingleSum(benchmark::State& state, PikeEnc::PSumOfSingleBlockFunc kernel) {
  const std::vector<uint8_t> plane = RandomPlane();
  for (auto _ : state) benchmark::DoNotOptimize(kernel(plane.data() + 64, kWidth));
}

typedef uint32_t (*SadEightFunc)(const uint8_t*, int32_t, const uint8_t*, int32_t, const uint16_t*,
                                 int32_t*);

void BM_SadEight(benchmark::State& state, SadEightFunc kernel) {
  const std::vector<uint8_t> plane = RandomPlane();
  // The same cost values as in the portable loop, here 16-byte aligned for the vector kernel.
  alignas(16) uint16_t costs[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int32_t index = 0;
  for (auto _ : state) {
    // The reference starts at row 5, column 40, and the eight positions reach column 47, so even a
    // 16-pixel block stays inside the plane.
    benchmark::DoNotOptimize(
        kernel(plane.data() + 32, kWidth, plane.data() + 5 * kWidth + 40, kWidth, costs, &index));
  }
}

// The same eight positions with the portable SAD.
void BM_SadEightPortable(benchmark::State& state, PikeBlockSadFunc sad) {
  const std::vector<uint8_t> plane = RandomPlane();
  const uint16_t costs[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    // Starts at the largest value so that the first position always replaces it. Only the lowest
    // cost is kept, not its position.
    uint32_t best = 0xFFFFFFFF;
    for (int32_t j = 0; j < 8; ++j) {
      const uint32_t c =
          costs[j] + sad(plane.data() + 32, kWidth, plane.data() + 5 * kWidth + 40 + j, kWidth);
      if (c < best) best = c;
    }
    benchmark::DoNotOptimize(best);
  }
}

// The last argument must match the kernel's block size, since the position counts come from it.
// With 8 given to a 16x16 kernel, the last row of positions, 711, would read down to row 726 of a
// 720-row plane.
BENCHMARK_CAPTURE(BM_FrameFeatures, frame8x8_c, &PikeEnc::SumOf8x8BlockOfFrame_c, 8);
BENCHMARK_CAPTURE(BM_FrameFeatures, frame8x8_sse2, &SumOf8x8BlockOfFrame_sse2, 8);
BENCHMARK_CAPTURE(BM_FrameFeatures, frame8x8_sse4, &SumOf8x8BlockOfFrame_sse4, 8);
BENCHMARK_CAPTURE(BM_FrameFeatures, frame16x16_c, &PikeEnc::SumOf16x16BlockOfFrame_c, 16);
BENCHMARK_CAPTURE(BM_FrameFeatures, frame16x16_sse2, &SumOf16x16BlockOfFrame_sse2, 16);
BENCHMARK_CAPTURE(BM_FrameFeatures, frame16x16_sse4, &SumOf16x16BlockOfFrame_sse4, 16);
BENCHMARK_CAPTURE(BM_SingleSum, sum8x8_c, &PikeEnc::SumOf8x8SingleBlock_c);
BENCHMARK_CAPTURE(BM_SingleSum, sum8x8_sse2, &SumOf8x8SingleBlock_sse2);
BENCHMARK_CAPTURE(BM_SingleSum, sum16x16_c, &PikeEnc::SumOf16x16SingleBlock_c);
BENCHMARK_CAPTURE(BM_SingleSum, sum16x16_sse2, &SumOf16x16SingleBlock_sse2);
BENCHMARK_CAPTURE(BM_SadEightPortable, sad8pos16x16_c, &PikeBlockSad16x16_c);
BENCHMARK_CAPTURE(BM_SadEight, sad8pos16x16_sse41, &SadEightPositions16x16_sse41);
BENCHMARK_CAPTURE(BM_SadEightPortable, sad8pos8x8_c, &PikeBlockSad8x8_c);
BENCHMARK_CAPTURE(BM_SadEight, sad8pos8x8_sse41, &SadEightPositions8x8_sse41);

}  // namespace
}  // namespace PikeCommon
