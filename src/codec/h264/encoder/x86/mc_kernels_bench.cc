// Motion compensation, half-pel planes, border expansion and deblocking: each x86 member (or
// table entry of a level) against its portable version, on random samples.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/h264/common/deblocking.h"
#include "codec/h264/common/deblocking_simd.h"
#include "codec/h264/common/expand_picture.h"
#include "codec/h264/common/motion_compensation.h"
#include "codec/h264/common/motion_compensation_simd.h"
#include "codec/h264/encoder/x86/deblocking_x86.h"
#include "codec/h264/encoder/x86/expand_picture_x86.h"
#include "codec/h264/encoder/x86/hpel_plane.h"

namespace PikeCommon {
namespace {

// 144 bytes: up to 64 columns of picture, a 32-sample border on each side and 16 spare.
constexpr int32_t kPitch = 64 + 2 * 32 + 16;

// A sample area with a 32-sample border on every side, so filters can read around a block, and
// border expansion can write, without leaving the allocation.
struct Picture {
  explicit Picture(int32_t rows) : data(static_cast<size_t>(kPitch) * (rows + 64)) {
    // The fixed seed gives pictures of equal size the same bytes, so each variant of a benchmark
    // works on the same input.
    std::mt19937 random(7);
    for (uint8_t& v : data) v = static_cast<uint8_t>(random());
  }
  // (0, 0) is the first sample inside the border, at offset 32 x 144 + 32 = 4640; coordinates down
  // to -32 are valid.
  uint8_t* at(int32_t x, int32_t y) { return data.data() + (y + 32) * kPitch + 32 + x; }
  std::vector<uint8_t> data;
};

// A luma position of a table: 16x16 block at (x, y) quarter position.
void BM_LumaPosition(benchmark::State& state, PikeMcHalfpelFunc f) {
  Picture picture(32);
  alignas(32) uint8_t dst[16 * 16];
  for (auto _ : state) {
    f(picture.at(4, 4), kPitch, dst, 16, 16, 16);
    // Makes the compiler assume memory is read here, so the stores of each pass count as used.
    benchmark::ClobberMemory();
  }
}
// The two digits in a capture's name are the table indices in order.
BENCHMARK_CAPTURE(BM_LumaPosition, pos22_c, LumaPosTable_c[2][2]);
BENCHMARK_CAPTURE(BM_LumaPosition, pos22_sse2, LumaPosTable_sse2[2][2]);
BENCHMARK_CAPTURE(BM_LumaPosition, pos22_ssse3, LumaPosTable_ssse3[2][2]);
BENCHMARK_CAPTURE(BM_LumaPosition, pos22_avx2, LumaPosTable_avx2[2][2]);
BENCHMARK_CAPTURE(BM_LumaPosition, pos13_c, LumaPosTable_c[1][3]);
BENCHMARK_CAPTURE(BM_LumaPosition, pos13_sse2, LumaPosTable_sse2[1][3]);
BENCHMARK_CAPTURE(BM_LumaPosition, pos13_avx2, LumaPosTable_avx2[1][3]);
BENCHMARK_CAPTURE(BM_LumaPosition, pos20_c, LumaPosTable_c[2][0]);
BENCHMARK_CAPTURE(BM_LumaPosition, pos20_ssse3, LumaPosTable_ssse3[2][0]);
BENCHMARK_CAPTURE(BM_LumaPosition, pos02_c, LumaPosTable_c[0][2]);
BENCHMARK_CAPTURE(BM_LumaPosition, pos02_avx2, LumaPosTable_avx2[0][2]);

void BM_Chroma8x8(benchmark::State& state, PikeMcInterpFunc f) {
  Picture picture(16);
  uint8_t dst[8 * 8];
  for (auto _ : state) {
    // Fractions 3 and 5 are both non-zero, so all four neighbours contribute, with weights 15, 9,
    // 25 and 15 (sum 64), and no plain copy is measured.
    f(picture.at(2, 2), kPitch, dst, 8, 3, 5, 8, 8);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_Chroma8x8, c, &McChromaInterp_c);
// These are the entries that take dx, dy and a width, so the time includes choosing weights and
// kernel.
BENCHMARK_CAPTURE(BM_Chroma8x8, sse2, &McChromaInterp_sse2);
BENCHMARK_CAPTURE(BM_Chroma8x8, ssse3, &McChromaInterp_ssse3);

void BM_LumaFromPlanes16x16(benchmark::State& state, PikeMcLumaFromPlanesFunc f) {
  Picture p0(32), p1(32), p2(32), p3(32);
  // The four planes are addressed at the same position and share one pitch.
  const uint8_t* planes[4] = {p0.at(8, 8), p1.at(8, 8), p2.at(8, 8), p3.at(8, 8)};
  alignas(32) uint8_t dst[16 * 16];
  for (auto _ : state) {
    f(dst, 16, planes, kPitch, 5, 7, 16, 16, nullptr);  // a quarter position: an average
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_LumaFromPlanes16x16, c, &McLumaFromPlanes_c);
BENCHMARK_CAPTURE(BM_LumaFromPlanes16x16, sse2, &McLumaFromPlanes_sse2);
BENCHMARK_CAPTURE(BM_LumaFromPlanes16x16, ssse3_cache64, &McLumaFromPlanes_ssse3);
BENCHMARK_CAPTURE(BM_LumaFromPlanes16x16, avx2, &McLumaFromPlanes_avx2);

// The three half-pel planes of a 64 x 32 area.
void BM_FramePlanes(benchmark::State& state, PikeMcFramePlaneFunc f) {
  Picture src(32), hor(32), ver(32), center(32);
  // Allocated once outside the timed loop and passed to every variant.
  std::vector<int16_t> scratch(64 + 33);
  for (auto _ : state) {
    // The area starts at (0, 0), so the taps that reach outside it read the source's border. Each
    // output has a picture of its own.
    f(hor.at(0, 0), ver.at(0, 0), center.at(0, 0), src.at(0, 0), kPitch, 64, 32, scratch.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_FramePlanes, c, &McFramePlaneFilter_c);
BENCHMARK_CAPTURE(BM_FramePlanes, mmx_rows, &McFramePlaneFilter_mmx);
BENCHMARK_CAPTURE(BM_FramePlanes, sse2, &HpelFilterFrame_sse2);
BENCHMARK_CAPTURE(BM_FramePlanes, ssse3, &HpelFilterFrame_ssse3);
BENCHMARK_CAPTURE(BM_FramePlanes, avx2, &HpelFilterFrame_avx2);

void BM_ExpandLuma64x32(benchmark::State& state, PikeExpandBorderFunc f) {
  Picture picture(32);
  for (auto _ : state) {
    // Expansion writes the border and leaves the 64 x 32 interior alone, so every pass repeats the
    // same work.
    f(picture.at(0, 0), kPitch, 64, 32);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_ExpandLuma64x32, c, &ExpandLumaBorder_c);
BENCHMARK_CAPTURE(BM_ExpandLuma64x32, sse2, &ExpandPictureLuma_sse2);

void BM_DeblockLumaNormal(benchmark::State& state, PikeDeblockLumaNormalFunc f) {
  Picture picture(32);
  // Squeezes the samples into 100..107. Neighbours then differ by at most 7, below both thresholds
  // passed below (40 and 12), so the filter really modifies the edge; with fully random bytes most
  // positions would be left alone.
  for (uint8_t& v : picture.data) v = static_cast<uint8_t>(100 + (v & 7));
  // One clipping value for each group of four samples along the 16-sample edge.
  const int8_t tc[4] = {2, 1, 3, 0};
  for (auto _ : state) {
    // Filtering is in place, so passes after the first start from samples already filtered.
    f(picture.at(16, 16), kPitch, 40, 12, tc);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_DeblockLumaNormal, hor_edge_c, &DeblockLumaNormalHorEdge_c);
// The V in this name is the filtering direction: it works vertically across a horizontal edge,
// hence the pairing with the HorEdge portable version.
BENCHMARK_CAPTURE(BM_DeblockLumaNormal, hor_edge_ssse3, &DeblockLumaLt4V_ssse3);
BENCHMARK_CAPTURE(BM_DeblockLumaNormal, ver_edge_c, &DeblockLumaNormalVerEdge_c);
BENCHMARK_CAPTURE(BM_DeblockLumaNormal, ver_edge_ssse3, &DeblockLumaNormalVerEdge_ssse3);

void BM_DeblockChromaNormal(benchmark::State& state, PikeDeblockChromaNormalFunc f) {
  Picture cb(16), cr(16);
  for (uint8_t& v : cb.data) v = static_cast<uint8_t>(100 + (v & 7));
  for (uint8_t& v : cr.data) v = static_cast<uint8_t>(100 + (v & 7));
  // On an 8-sample chroma edge each value covers two samples, in both planes.
  const int8_t tc[4] = {2, 1, 3, 1};
  for (auto _ : state) {
    f(cb.at(8, 8), cr.at(8, 8), kPitch, 40, 12, tc);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_DeblockChromaNormal, ver_edge_c, &DeblockChromaNormalVerEdge_c);
// Likewise H means filtering horizontally, across a vertical edge.
BENCHMARK_CAPTURE(BM_DeblockChromaNormal, ver_edge_ssse3, &DeblockChromaLt4H_ssse3);

}  // namespace
}  // namespace PikeCommon
