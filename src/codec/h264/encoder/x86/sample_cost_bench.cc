// The SAD, multi-candidate SAD, SATD and SA8D families' x86 members against their portable versions, on random
// 16-byte-aligned blocks inside a 64-sample-wide plane.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/encoder/sample_cost.h"
#include "codec/h264/encoder/x86/sample_sa8d.h"
#include "codec/h264/encoder/x86/sample_sad.h"
#include "codec/h264/encoder/x86/sample_sad_multi.h"
#include "codec/h264/encoder/x86/sample_satd.h"

namespace PikeCommon {
namespace {

// Both planes share this row distance. A 16-sample-wide reference moved one sample left or right
// spans columns 16 to 33 at most, so no candidate wraps into the next row.
constexpr int32_t kStride = 64;

// The 40 rows leave a margin around the blocks, which start at row 4: a 16x16 candidate moved up
// begins at row 3, and one moved down ends at row 20.
struct Planes {
  Planes() : source(kStride * 40), reference(kStride * 40) {
    // The fixed seed gives every construction the same samples, so a portable version and its x86
    // members are timed on identical data.
    std::mt19937 random(1);
    for (uint8_t& v : source) v = static_cast<uint8_t>(random());
    for (uint8_t& v : reference) v = static_cast<uint8_t>(random());
  }
  // Row 4, column 16 is offset 272, a multiple of 16, so the block is 16-byte aligned whenever the
  // vector's storage is.
  const uint8_t* src() const { return source.data() + kStride * 4 + 16; }
  // Offset 273 lies one byte past such a boundary, so the reference rows need unaligned loads.
  const uint8_t* ref() const { return reference.data() + kStride * 4 + 17; }
  std::vector<uint8_t> source;
  std::vector<uint8_t> reference;
};

// Any (source, stride, reference, stride) cost: SAD, SATD or SA8D.
void BM_Sad(benchmark::State& state, PikeBlockSadFunc kernel) {
  // Built before the loop, so filling the planes is not part of the measured time.
  Planes planes;
  for (auto _ : state) {
    // Without this use of the result the compiler could treat the cost as unused.
    benchmark::DoNotOptimize(kernel(planes.src(), kStride, planes.ref(), kStride));
  }
}

void BM_SadFour(benchmark::State& state, PikeBlockSadNeighboursFunc kernel) {
  Planes planes;
  uint32_t out[4];
  for (auto _ : state) {
    // The kernel receives the unmoved reference and forms the four positions itself, writing them
    // in the order up, down, left, right.
    kernel(planes.src(), kStride, planes.ref(), kStride, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_SsdParts(benchmark::State& state, PikeBlockSsdPartsFunc kernel) {
  Planes planes;
  // Sized for the largest member: 16x16 writes 16 SSDs, while 8x8 writes 4 and 8x4 writes 2 and
  // leave the tail untouched.
  uint32_t out[16];
  for (auto _ : state) {
    kernel(planes.src(), kStride, planes.ref(), kStride, out);
    benchmark::DoNotOptimize(out);
  }
}

// The second argument becomes the suffix of the reported name, as in BM_Sad/sad16x16_c. Kernels
// are called directly, with no CPU check here, so the machine must support the instruction set of
// each one that is run.
BENCHMARK_CAPTURE(BM_Sad, sad16x16_c, &PikeBlockSad16x16_c);
BENCHMARK_CAPTURE(BM_Sad, sad16x16_sse2, &PikeSampleSad16x16_sse2);
BENCHMARK_CAPTURE(BM_Sad, sad16x16_avx2, &PikeSampleSad16x16_avx2);
BENCHMARK_CAPTURE(BM_Sad, sad16x8_c, &PikeBlockSad16x8_c);
BENCHMARK_CAPTURE(BM_Sad, sad16x8_sse2, &PikeSampleSad16x8_sse2);
BENCHMARK_CAPTURE(BM_Sad, sad16x8_avx2, &PikeSampleSad16x8_avx2);
BENCHMARK_CAPTURE(BM_Sad, sad8x16_c, &PikeBlockSad8x16_c);
BENCHMARK_CAPTURE(BM_Sad, sad8x16_sse2, &PikeSampleSad8x16_sse2);
BENCHMARK_CAPTURE(BM_Sad, sad8x8_c, &PikeBlockSad8x8_c);
BENCHMARK_CAPTURE(BM_Sad, sad8x8_sse2, &PikeSampleSad8x8Shifted_sse2);
BENCHMARK_CAPTURE(BM_Sad, sad4x4_c, &PikeBlockSad4x4_c);
BENCHMARK_CAPTURE(BM_Sad, sad4x4_mmx, &PikeSampleSad4x4_mmx);
BENCHMARK_CAPTURE(BM_SadFour, sadfour16x16_c, &PikeBlockSadNeighbours16x16_c);
BENCHMARK_CAPTURE(BM_SadFour, sadfour16x16_sse2, &PikeSampleSadFour16x16_sse2);
BENCHMARK_CAPTURE(BM_SadFour, sadfour8x8_c, &PikeBlockSadNeighbours8x8_c);
BENCHMARK_CAPTURE(BM_SadFour, sadfour8x8_sse2, &PikeSampleSadFour8x8_sse2);
BENCHMARK_CAPTURE(BM_SadFour, sadfour4x4_c, &PikeBlockSadNeighbours4x4_c);
BENCHMARK_CAPTURE(BM_SadFour, sadfour4x4_sse2, &PikeSampleSadFour4x4_sse2);
BENCHMARK_CAPTURE(BM_SsdParts, ssd8x4_c, &PikeBlockSsdParts8x4_c);
BENCHMARK_CAPTURE(BM_SsdParts, ssd8x4_sse2, &PikeSampleSsd8x4_sse2);
BENCHMARK_CAPTURE(BM_SsdParts, ssd8x8_c, &PikeBlockSsdParts8x8_c);
BENCHMARK_CAPTURE(BM_SsdParts, ssd8x8_sse2, &PikeSampleSsdParts8x8_sse2);
BENCHMARK_CAPTURE(BM_SsdParts, ssd16x16_c, &PikeBlockSsdParts16x16_c);
BENCHMARK_CAPTURE(BM_SsdParts, ssd16x16_sse2, &PikeSampleSsdParts16x16_sse2);
// SATD takes the same arguments and returns one cost like SAD, so the same loop times it.
BENCHMARK_CAPTURE(BM_Sad, satd16x16_c, &PikeEnc::SatdBlock16x16);
BENCHMARK_CAPTURE(BM_Sad, satd16x16_sse2, &PikeSampleSatd16x16_sse2);
BENCHMARK_CAPTURE(BM_Sad, satd16x16_sse41, &PikeSampleSatd16x16_sse41);
BENCHMARK_CAPTURE(BM_Sad, satd16x16_avx2, &PikeSampleSatd16x16_avx2);
BENCHMARK_CAPTURE(BM_Sad, satd8x8_c, &PikeEnc::SatdBlock8x8);
BENCHMARK_CAPTURE(BM_Sad, satd8x8_sse2, &PikeSampleSatd8x8_sse2);
BENCHMARK_CAPTURE(BM_Sad, satd8x8_sse41, &PikeSampleSatd8x8_sse41);
BENCHMARK_CAPTURE(BM_Sad, satd8x8_avx2, &PikeSampleSatd8x8_avx2);
BENCHMARK_CAPTURE(BM_Sad, satd4x4_c, &PikeEnc::SatdBlock4x4);
BENCHMARK_CAPTURE(BM_Sad, satd4x4_sse2, &PikeSampleSatd4x4_sse2);
BENCHMARK_CAPTURE(BM_Sad, satd4x4_sse41, &PikeSampleSatd4x4_sse41);
// Four candidates around the reference position; the current block at row distance 16.
void BM_SadX4(benchmark::State& state, PikeBlockSadCandidates4Func kernel) {
  Planes planes;
  const uint8_t* r = planes.ref();
  alignas(16) uint32_t out[4];
  for (auto _ : state) {
    // No stride is passed for the current block, so it is read from the start of the source plane
    // as packed rows; random samples make any layout valid. The candidates go in as left, right,
    // up, down, unlike the order of the four-neighbour SAD.
    kernel(planes.source.data(), r - 1, r + 1, r - kStride, r + kStride, kStride, out);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK_CAPTURE(BM_SadX4, sadx4_16x16_c, &PikeBlockSadCandidates4_16x16_c);
BENCHMARK_CAPTURE(BM_SadX4, sadx4_16x16_sse2, &SadFourRef16x16_sse2);
BENCHMARK_CAPTURE(BM_SadX4, sadx4_16x16_avx2, &SadFourRef16x16_avx2);
BENCHMARK_CAPTURE(BM_SadX4, sadx4_8x8_c, &PikeBlockSadCandidates4_8x8_c);
BENCHMARK_CAPTURE(BM_SadX4, sadx4_8x8_sse2, &SadFourRef8x8_sse2);
BENCHMARK_CAPTURE(BM_SadX4, sadx4_4x4_c, &PikeBlockSadCandidates4_4x4_c);
BENCHMARK_CAPTURE(BM_SadX4, sadx4_4x4_mmx, &SadFourRef4x4_mmx);
BENCHMARK_CAPTURE(BM_Sad, sa8d16x16_c, &PikeEnc::Sa8dBlock16x16);
BENCHMARK_CAPTURE(BM_Sad, sa8d16x16_sse2, &Sa8d16x16_sse2);
BENCHMARK_CAPTURE(BM_Sad, sa8d16x16_avx, &Sa8d16x16_avx);

// The refinement's four 16x16 positions around one block: four single SATDs (or averaged SATDs,
// each position the average of the centre block and one neighbour) against one four-position
// call.
void BM_SatdFourPositions(benchmark::State& state, bool averaged, bool one_call) {
  Planes planes;
  const uint8_t* r = planes.ref();
  // Up, down, left, right; out[k] belongs to refs[k] on each path below.
  const uint8_t* const refs[4] = {r - kStride, r + kStride, r - 1, r + 1};
  // The averaged call takes a pointer and stride per position for both inputs, so the one centre
  // block is repeated four times.
  const uint8_t* const centre[4] = {r, r, r, r};
  const int32_t strides[4] = {kStride, kStride, kStride, kStride};
  alignas(16) uint32_t out[4];
  for (auto _ : state) {
    // Both flags stay constant during a run, and each iteration costs all four positions on every
    // path, so the reported times compare directly without dividing by four.
    if (one_call && averaged) {
      PikeSampleSatdAvgFour16x16_avx2(planes.src(), kStride, centre, strides, refs, strides, out);
    } else if (one_call) {
      PikeSampleSatdFour16x16_avx2(planes.src(), kStride, refs, kStride, out);
    } else {
      // The baseline makes four separate calls, so the source block is passed again for every
      // position.
      for (int k = 0; k < 4; ++k) {
        out[k] = averaged ? PikeSampleSatdAvg16x16_avx2(planes.src(), kStride, r, kStride,
                                                         refs[k], kStride)
                          : PikeSampleSatd16x16_avx2(planes.src(), kStride, refs[k], kStride);
      }
    }
    benchmark::DoNotOptimize(out);
  }
}

// The flags are (averaged, one_call): each pair of lines sets the four-call baseline against its
// single-call kernel, plain SATD first, then averaged.
BENCHMARK_CAPTURE(BM_SatdFourPositions, satd16x16_avx2_x4, false, false);
BENCHMARK_CAPTURE(BM_SatdFourPositions, satd_four16x16_avx2, false, true);
BENCHMARK_CAPTURE(BM_SatdFourPositions, satd_avg16x16_avx2_x4, true, false);
BENCHMARK_CAPTURE(BM_SatdFourPositions, satd_avg_four16x16_avx2, true, true);

}  // namespace
}  // namespace PikeCommon
