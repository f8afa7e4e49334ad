// The intra prediction, intra cost, activity, 4x4 and 8x8 transform, quantisation, scan, CAVLC
// parameter, copy and zeroing kernels against their portable versions (the combined intra costs
// against their scalar forms), on random data inside a 64-sample-wide plane.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/h264/common/block_copy.h"
#include "codec/h264/common/intra_pred.h"
#include "codec/h264/encoder/cavlc_param_cal.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/intra_prediction.h"
#include "codec/h264/encoder/mb_analysis.h"
#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/x86/block_copy.h"
#include "codec/h264/encoder/x86/cavlc_param.h"
#include "codec/h264/encoder/x86/intra_cost.h"
#include "codec/h264/encoder/x86/intra_cost_reference.h"
#include "codec/h264/encoder/x86/intra_pred.h"
#include "codec/h264/encoder/x86/quant.h"
#include "codec/h264/encoder/x86/quant8x8.h"
#include "codec/h264/encoder/x86/scan.h"
#include "codec/h264/encoder/x86/scan8x8.h"
#include "codec/h264/encoder/x86/transform.h"
#include "codec/h264/encoder/x86/transform8x8.h"
#include "codec/h264/encoder/x86/vaa_intra.h"
#include "codec/h264/encoder/x86/zero_bytes.h"

namespace PikeCommon {
namespace {

// Shared by source, reconstruction and destination wherever a driver passes a stride, so the
// kernels compared within a group walk memory in the same way.
constexpr int32_t kStride = 64;

struct Plane {
  // Forty rows of 64 samples, 2560 bytes in total.
  Plane() : samples(kStride * 40) {
    // The fixed seed makes runs repeatable. It also means that two Plane objects hold identical
    // samples, so a driver that needs source and prediction to differ has to offset one of them.
    std::mt19937 random(1);
    for (uint8_t& v : samples) v = static_cast<uint8_t>(random());
  }
  // Starts at row 4, column 16, offset 272, which leaves samples above and to the left for the
  // predictors to read and 36 rows from the block downwards.
  uint8_t* block() { return samples.data() + kStride * 4 + 16; }
  std::vector<uint8_t> samples;
};

// Sparse quantised-looking levels.
struct Levels {
  // Seeded with a constant, so the kernels of a group all see the same levels.
  Levels() {
    std::mt19937 random(2);
    // Three values in four are zero and the rest lie between -4 and 4. As zero is also among
    // those, about two values in nine are non-zero.
    for (int16_t& v : values) v = random() % 4 == 0 ? static_cast<int16_t>(random() % 9) - 4 : 0;
  }
  // Aligned to 32 bytes for the AVX2 kernels and long enough for the largest block read here, 256
  // coefficients.
  alignas(32) int16_t values[256];
};

// Times one predictor on a fixed neighbourhood. Output and input are separate, so each iteration
// does identical work.
void BM_IntraPred(benchmark::State& state, PikeIntraPredFunc kernel) {
  Plane plane;
  // Sized for a 16x16 prediction; the 8x8 and 4x4 kernels fill just the beginning.
  alignas(16) uint8_t out[256];
  for (auto _ : state) {
    kernel(out, plane.block(), kStride);
    // Makes the prediction count as used, so the compiler cannot drop the stores being timed.
    benchmark::DoNotOptimize(out);
  }
}

// Registers the kernel under a name after the slash, as in BM_IntraPred/v16x16_c. The portable
// version comes first so that the SIMD ones can be read against it. The driver calls the kernel
// directly, so a capture needs a CPU with the instruction set it uses.
BENCHMARK_CAPTURE(BM_IntraPred, v16x16_c, &PikeIntraPredV16x16_c);
BENCHMARK_CAPTURE(BM_IntraPred, v16x16_sse2, &PikeIntraPredV16x16_sse2);
BENCHMARK_CAPTURE(BM_IntraPred, dc16x16_c, &PikeEnc::IntraPred16x16Dc_c);
BENCHMARK_CAPTURE(BM_IntraPred, dc16x16_sse2, &IntraPred16x16Dc_sse2);
BENCHMARK_CAPTURE(BM_IntraPred, plane16x16_c, &PikeIntraPredPlane16x16_c);
BENCHMARK_CAPTURE(BM_IntraPred, plane16x16_sse2, &PikeIntraPredPlane16x16_sse2);
BENCHMARK_CAPTURE(BM_IntraPred, plane8x8_c, &PikeIntraPredPlane8x8_c);
BENCHMARK_CAPTURE(BM_IntraPred, plane8x8_sse2, &PikeIntraPredPlane8x8_sse2);
BENCHMARK_CAPTURE(BM_IntraPred, chroma_dc_c, &PikeEnc::IntraPredChromaDc_c);
BENCHMARK_CAPTURE(BM_IntraPred, chroma_dc_mmx, &IntraPredChroma8x8Dc_mmx);
BENCHMARK_CAPTURE(BM_IntraPred, dc4x4_c, &PikeEnc::IntraPred4x4Dc_c);
BENCHMARK_CAPTURE(BM_IntraPred, dc4x4_sse2, &IntraPred4x4Dc_sse2);
BENCHMARK_CAPTURE(BM_IntraPred, ddr4x4_c, &PikeEnc::IntraPred4x4Ddr_c);
BENCHMARK_CAPTURE(BM_IntraPred, ddr4x4_mmx, &IntraPred4x4Ddr_mmx);
BENCHMARK_CAPTURE(BM_IntraPred, hu4x4_c, &PikeEnc::IntraPred4x4Hu_c);
BENCHMARK_CAPTURE(BM_IntraPred, hu4x4_mmx, &IntraPred4x4Hu_mmx);

// The kernels return the cost and report the mode through a pointer. Keeping the returned value
// alive is enough here, and the trailing arguments are the same for both versions so their times
// can be compared.
void BM_Intra4x4Cost(benchmark::State& state, PikeIntraCost4x4Func kernel) {
  Plane rec, src;
  alignas(16) uint8_t pred[16];
  int32_t mode;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kernel(rec.block(), kStride, src.block(), kStride, pred, &mode, 4, 12, 12));
  }
}
// The baseline is a scalar form from intra_cost_reference, not an encoder function, since a
// combined cost does the work of several separate calls.
BENCHMARK_CAPTURE(BM_Intra4x4Cost, intra4x4_scalar, &intra_cost_reference::Best4x4Satd);
BENCHMARK_CAPTURE(BM_Intra4x4Cost, intra4x4_sse2, &PikeIntraPred4x4BestSatd_sse2);

void BM_Intra16x16Satd(benchmark::State& state, PikeIntraCost16x16SatdFunc kernel) {
  Plane rec, src;
  // Working space that the kernel receives from its caller; it is allocated outside the loop and
  // so adds nothing to the time.
  alignas(16) int16_t scratch[32];
  int32_t mode;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(rec.block(), kStride, src.block(), kStride, &mode, 8, scratch));
  }
}
BENCHMARK_CAPTURE(BM_Intra16x16Satd, intra16x16_satd_scalar, &intra_cost_reference::Best16x16Satd);
BENCHMARK_CAPTURE(BM_Intra16x16Satd, intra16x16_satd_sse41, &PikeIntraPred16x16BestSatd_sse41);

// Same function type as BM_IntraPred, but with an output buffer of just the 16 samples of a 4x4
// block. Larger predictors must not be registered here, as they would write past it.
void BM_Intra4x4Pred(benchmark::State& state, PikeIntraPredFunc kernel) {
  Plane rec;
  alignas(16) uint8_t pred[16];
  for (auto _ : state) {
    kernel(pred, rec.block(), kStride);
    benchmark::DoNotOptimize(pred);
  }
}
BENCHMARK_CAPTURE(BM_Intra4x4Pred, hd4x4_c, &PikeEnc::IntraPred4x4Hd_c);
BENCHMARK_CAPTURE(BM_Intra4x4Pred, hd4x4_mmx, &IntraPred4x4Hd_mmx);
BENCHMARK_CAPTURE(BM_Intra4x4Pred, hd4x4_ssse3, &IntraPred4x4Hd_ssse3);
BENCHMARK_CAPTURE(BM_Intra4x4Pred, vl4x4_c, &PikeEnc::IntraPred4x4Vl_c);
BENCHMARK_CAPTURE(BM_Intra4x4Pred, vl4x4_mmx, &IntraPred4x4Vl_mmx);
BENCHMARK_CAPTURE(BM_Intra4x4Pred, vl4x4_ssse3, &IntraPred4x4Vl_ssse3);

void BM_Intra4x4Sads(benchmark::State& state, PikeIntraSad4x4DcHvFunc kernel) {
  Plane rec, src;
  // Room for three 4x4 predictions of 16 samples each, matching the three costs.
  alignas(16) uint8_t pred[48];
  int32_t costs[3];
  for (auto _ : state) {
    kernel(rec.block(), kStride, src.block(), kStride, costs, pred);
    // This kernel's results are read from the costs array, so that is what has to be kept alive.
    benchmark::DoNotOptimize(costs);
  }
}
BENCHMARK_CAPTURE(BM_Intra4x4Sads, intra4x4_sad_dchv_scalar, &intra_cost_reference::SadDcHv4x4);
BENCHMARK_CAPTURE(BM_Intra4x4Sads, intra4x4_sad_dchv_sse2, &PikeIntraPred4x4SadDcHv_sse2);

// Like the SATD driver above, but the kernel gets a buffer for a whole 16x16 prediction instead of
// coefficient scratch space.
void BM_Intra16x16Sad(benchmark::State& state, PikeIntraCost16x16SadFunc kernel) {
  Plane rec, src;
  alignas(16) uint8_t pred[256];
  int32_t mode;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(rec.block(), kStride, src.block(), kStride, &mode, 8, pred));
  }
}
BENCHMARK_CAPTURE(BM_Intra16x16Sad, intra16x16_sad_scalar, &intra_cost_reference::Best16x16Sad);
BENCHMARK_CAPTURE(BM_Intra16x16Sad, intra16x16_sad_ssse3, &PikeIntraPred16x16BestSad_ssse3);
BENCHMARK_CAPTURE(BM_Intra16x16Sad, intra16x16_sad_avx2, &PikeIntraPred16x16BestSad_avx2);
// The plane variants have their own scalar baseline, so compare them with this capture and not
// with intra16x16_sad_scalar.
BENCHMARK_CAPTURE(BM_Intra16x16Sad, intra16x16_sad_plane_scalar,
                  &intra_cost_reference::Best16x16SadPlane);
BENCHMARK_CAPTURE(BM_Intra16x16Sad, intra16x16_sad_plane_avx2,
                  &PikeIntraPred16x16BestSadPlane_avx2);

// Measures the two chroma blocks in one call. The second block lies 16 samples to the right of the
// first in the same plane, so 8x8 blocks at columns 16 and 32 do not overlap and share one stride.
void BM_ChromaSatd(benchmark::State& state, PikeIntraCostChromaSatdFunc kernel) {
  Plane rec, src;
  alignas(16) int16_t scratch[32];
  int32_t mode;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(rec.block(), kStride, src.block(), kStride, &mode, 8, scratch,
                                    rec.block() + 16, src.block() + 16));
  }
}
BENCHMARK_CAPTURE(BM_ChromaSatd, chroma_satd_scalar, &intra_cost_reference::BestChromaSatd);
BENCHMARK_CAPTURE(BM_ChromaSatd, chroma_satd_sse41, &PikeIntraPredChroma8x8BestSatd_sse41);

void BM_ChromaSadPlane(benchmark::State& state, PikeIntraCostChromaSadPlaneFunc kernel) {
  Plane rec, src;
  // Holds two 8x8 predictions of 64 samples each.
  alignas(16) uint8_t pred[128];
  int32_t mode;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(rec.block(), kStride, src.block(), kStride, &mode, 8, pred,
                                    rec.block() + 16, src.block() + 16));
  }
}
BENCHMARK_CAPTURE(BM_ChromaSadPlane, chroma_sad_plane_scalar,
                  &intra_cost_reference::BestChromaSadPlane);
BENCHMARK_CAPTURE(BM_ChromaSadPlane, chroma_sad_plane_avx2,
                  &PikeIntraPredChroma8x8BestSadPlane_avx2);

// Times a function that reads a block and returns one number, so that number is the only result to
// keep alive.
void BM_Activity(benchmark::State& state, uint32_t (*kernel)(const uint8_t*, int32_t)) {
  Plane plane;
  for (auto _ : state) benchmark::DoNotOptimize(kernel(plane.block(), kStride));
}
BENCHMARK_CAPTURE(BM_Activity, vaa_intra_c, &PikeEnc::AnalysisVaaInfoIntra_c);
BENCHMARK_CAPTURE(BM_Activity, vaa_intra_sse2, &AnalysisVaaInfoIntra_sse2);
BENCHMARK_CAPTURE(BM_Activity, vaa_intra_ssse3, &AnalysisVaaInfoIntra_ssse3);

void BM_Dct(benchmark::State& state, PikeEnc::PDctFunc kernel) {
  Plane a, b;
  // Sized for four 4x4 blocks; the single-block kernels use the first 16 entries.
  alignas(32) int16_t coefs[64];
  for (auto _ : state) {
    // The two planes hold equal samples, so without the shift by one the residual would be zero
    // throughout. The shift gives the transform real differences to work on.
    kernel(coefs, a.block(), kStride, b.block() + 1, kStride);
    benchmark::DoNotOptimize(coefs);
  }
}
BENCHMARK_CAPTURE(BM_Dct, dct4x4_c, &PikeEnc::Dct4x4_c);
BENCHMARK_CAPTURE(BM_Dct, dct4x4_sse2, &ResidualDct4x4_sse2);
BENCHMARK_CAPTURE(BM_Dct, dct4x4_avx2, &ResidualDct4x4_avx2);
BENCHMARK_CAPTURE(BM_Dct, dct_four4x4_c, &PikeEnc::DctFour4x4_c);
BENCHMARK_CAPTURE(BM_Dct, dct_four4x4_sse2, &ResidualDctFour4x4_sse2);
BENCHMARK_CAPTURE(BM_Dct, dct_four4x4_avx2, &ResidualDctFour4x4_avx2);

// Prediction and destination are different planes, so an iteration adds the residual to the same
// prediction each time and does not build on the previous result.
void BM_Idct(benchmark::State& state, PikeEnc::PIdctFunc kernel) {
  Plane pred, rec;
  Levels levels;
  for (auto _ : state) {
    kernel(rec.block(), kStride, pred.block(), kStride, levels.values);
    benchmark::DoNotOptimize(rec.samples.data());
  }
}
BENCHMARK_CAPTURE(BM_Idct, idct4x4_c, &PikeEnc::IdctResAddPred_c);
BENCHMARK_CAPTURE(BM_Idct, idct4x4_sse2, &IdctResAddPred_sse2);
BENCHMARK_CAPTURE(BM_Idct, idct4x4_avx2, &IdctResAddPred_avx2);
BENCHMARK_CAPTURE(BM_Idct, idct_four4x4_c, &PikeEnc::IdctFourResAddPred_c);
BENCHMARK_CAPTURE(BM_Idct, idct_four4x4_sse2, &IdctFourResAddPred_sse2);
BENCHMARK_CAPTURE(BM_Idct, idct_four4x4_avx2, &IdctFourResAddPred_avx2);
BENCHMARK_CAPTURE(BM_Idct, idct_dc16x16_c, &PikeEnc::IdctI16x16DcAddPred_c);
BENCHMARK_CAPTURE(BM_Idct, idct_dc16x16_sse2, &IdctDc16x16AddPred_sse2);

void BM_QuantFour(benchmark::State& state, PikeEnc::PQuantFunc kernel) {
  Levels source;
  alignas(32) int16_t coefs[64];
  for (auto _ : state) {
    // The quantiser works in place, so the input is rebuilt in each iteration; otherwise the
    // second pass would time levels that are already quantised. Multiplying by 97 spreads the
    // values over -388 to 388. The refill is part of the measured time, equally for each kernel.
    for (int i = 0; i < 64; ++i) coefs[i] = static_cast<int16_t>(source.values[i] * 97);
    // Rounding row first, then multipliers, both for QP 26.
    kernel(coefs, PikeEnc::g_kiQuantRound4x4[26], PikeEnc::g_kiQuantMf4x4[26]);
    benchmark::DoNotOptimize(coefs);
  }
}
BENCHMARK_CAPTURE(BM_QuantFour, quant_four4x4_c, &PikeEnc::QuantFour4x4_c);
BENCHMARK_CAPTURE(BM_QuantFour, quant_four4x4_sse2, &QuantFourBlocks4x4_sse2);
BENCHMARK_CAPTURE(BM_QuantFour, quant_four4x4_avx2, &QuantFourBlocks4x4_avx2);

// Serves kernels that reduce a block to one number. They are given the same random levels, of
// which a kernel reads as many as its block size needs.
void BM_Count(benchmark::State& state, PikeEnc::PCoefScoreFunc kernel) {
  Levels levels;
  for (auto _ : state) benchmark::DoNotOptimize(kernel(levels.values));
}
BENCHMARK_CAPTURE(BM_Count, nonzero_count_c, &PikeEnc::CountNonZero_c);
BENCHMARK_CAPTURE(BM_Count, nonzero_count_sse2, &NonZeroCount4x4_sse2);
BENCHMARK_CAPTURE(BM_Count, nonzero_count_sse42, &NonZeroCount4x4_sse42);
BENCHMARK_CAPTURE(BM_Count, single_coeff_cost_c, &PikeEnc::ZeroRunScore4x4_c);
BENCHMARK_CAPTURE(BM_Count, single_coeff_cost_sse2, &SingleCoeffCost4x4_sse2);

// The scan writes to a separate buffer, so the levels need no refill between iterations.
void BM_Scan(benchmark::State& state, PikeEnc::PScanFunc kernel) {
  Levels levels;
  alignas(16) int16_t out[16];
  for (auto _ : state) {
    kernel(out, levels.values);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(BM_Scan, zigzag4x4_c, &PikeEnc::ScanZigzag4x4_c);
BENCHMARK_CAPTURE(BM_Scan, zigzag4x4_sse2, &ScanZigzag4x4_sse2);
BENCHMARK_CAPTURE(BM_Scan, zigzag4x4_ssse3, &ScanZigzag4x4_ssse3);

// The 8x8 kernels read a 16-stride source and a 32-stride reconstruction cache.
void BM_Dct8(benchmark::State& state, PikeEnc::PDct8x8FourFunc kernel) {
  Plane src, rec;
  alignas(32) int16_t coefs[256];
  for (auto _ : state) {
    // No stride is passed, as the layout is fixed by the kernel. Sixteen rows at 32 samples take
    // 512 bytes, which fits in the plane after the starting offset of 272.
    kernel(coefs, src.block(), rec.block());
    benchmark::DoNotOptimize(coefs);
  }
}
BENCHMARK_CAPTURE(BM_Dct8, dct8x8_four_c, &PikeEnc::Dct8x8Four_c);
BENCHMARK_CAPTURE(BM_Dct8, dct8x8_four_sse2, &Sub16x16Dct8_sse2);
BENCHMARK_CAPTURE(BM_Dct8, dct8x8_four_avx2, &Sub16x16Dct8_avx2);

// One pointer serves as both prediction and destination, unlike in BM_Idct. The samples therefore
// change from one iteration to the next, while the levels passed in are the same array.
void BM_Idct8(benchmark::State& state, PikeEnc::PIdct8x8Func kernel) {
  Plane rec;
  Levels levels;
  for (auto _ : state) {
    kernel(rec.block(), levels.values);
    benchmark::DoNotOptimize(rec.samples.data());
  }
}
BENCHMARK_CAPTURE(BM_Idct8, idct8x8_c, &PikeEnc::Idct8x8ResAddPred_c);
BENCHMARK_CAPTURE(BM_Idct8, idct8x8_sse2, &Add8x8Idct8_sse2);
BENCHMARK_CAPTURE(BM_Idct8, idct8x8_avx, &Add8x8Idct8_avx);
BENCHMARK_CAPTURE(BM_Idct8, idct8x8_four_c, &PikeEnc::IdctFour8x8ResAddPred_c);
BENCHMARK_CAPTURE(BM_Idct8, idct8x8_four_sse2, &Add16x16Idct8_sse2);
BENCHMARK_CAPTURE(BM_Idct8, idct8x8_four_avx, &Add16x16Idct8_avx);

void BM_Quant8(benchmark::State& state, PikeEnc::PQuant8x8Func kernel) {
  Levels source;
  alignas(32) int16_t coefs[64];
  for (auto _ : state) {
    // Rebuilt for the same reason as in BM_QuantFour: quantisation overwrites the coefficients.
    for (int i = 0; i < 64; ++i) coefs[i] = static_cast<int16_t>(source.values[i] * 97);
    benchmark::DoNotOptimize(
        kernel(coefs, PikeEnc::g_kiQuantMf8x8[26], PikeEnc::g_kiQuantBias8x8[26]));
  }
}
BENCHMARK_CAPTURE(BM_Quant8, quant8x8_c, &PikeEnc::Quant8x8_c);
BENCHMARK_CAPTURE(BM_Quant8, quant8x8_sse2, &QuantBias8x8_sse2);
BENCHMARK_CAPTURE(BM_Quant8, quant8x8_avx2, &QuantBias8x8_avx2);

// At qp 26 (the flat path) and 8 (the table-driven rounding path).
void BM_Dequant8(benchmark::State& state, PikeEnc::PDequant8x8Func kernel, int32_t qp) {
  Levels source;
  alignas(32) int16_t coefs[64];
  for (auto _ : state) {
    // Dequantisation is in place too. Without the refill the values would be scaled again and
    // again and soon leave the range of real levels.
    for (int i = 0; i < 64; ++i) coefs[i] = source.values[i];
    // Takes the whole table together with the QP, where the 4x4 quantiser gets a row that is
    // already selected.
    kernel(coefs, PikeEnc::g_kiDequant8x8, qp);
    benchmark::DoNotOptimize(coefs);
  }
}
// The number after the kernel is passed on as the driver's qp argument, so one driver covers both
// paths.
BENCHMARK_CAPTURE(BM_Dequant8, dequant8x8_qp26_c, &PikeEnc::Dequant8x8_c, 26);
BENCHMARK_CAPTURE(BM_Dequant8, dequant8x8_qp26_sse2, &Dequant8x8Flat_sse2, 26);
BENCHMARK_CAPTURE(BM_Dequant8, dequant8x8_qp26_avx2, &Dequant8x8Flat_avx2, 26);
BENCHMARK_CAPTURE(BM_Dequant8, dequant8x8_qp8_c, &PikeEnc::Dequant8x8_c, 8);
BENCHMARK_CAPTURE(BM_Dequant8, dequant8x8_qp8_sse2, &Dequant8x8Flat_sse2, 8);
BENCHMARK_CAPTURE(BM_Dequant8, dequant8x8_qp8_avx2, &Dequant8x8Flat_avx2, 8);

void BM_Scan8(benchmark::State& state, PikeEnc::PScanFunc kernel) {
  Levels levels;
  // 64 entries, four times the buffer of BM_Scan, which is why the 8x8 scans have a driver of
  // their own.
  alignas(16) int16_t out[64];
  for (auto _ : state) {
    kernel(out, levels.values);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(BM_Scan8, zigzag8x8_c, &PikeEnc::ScanZigzag8x8_c);
BENCHMARK_CAPTURE(BM_Scan8, zigzag8x8_sse2, &ZigzagScan8x8Frame_sse2);
BENCHMARK_CAPTURE(BM_Scan8, zigzag8x8_ssse3, &ZigzagScan8x8Frame_ssse3);

// Levels of the blocks the decimation score decides on: a few +-1 among zeros.
void BM_SparseOnes(benchmark::State& state, PikeEnc::PCoefScoreFunc kernel) {
  alignas(32) int16_t levels[64] = {};
  // The non-zero levels sit at 2, 17 and 30, so a search for the last one has to pass 33 zeros
  // from the end of the block.
  levels[2] = 1;
  levels[17] = -1;
  levels[30] = 1;
  for (auto _ : state) benchmark::DoNotOptimize(kernel(levels));
}
BENCHMARK_CAPTURE(BM_SparseOnes, decimate64_c, &PikeEnc::DecimateScore64_c);
BENCHMARK_CAPTURE(BM_SparseOnes, decimate64_sse2, &DecimateScore64_sse2);
BENCHMARK_CAPTURE(BM_SparseOnes, decimate64_avx2, &DecimateScore64_avx2);
BENCHMARK_CAPTURE(BM_SparseOnes, last64_c, &PikeEnc::LastNonZero64_c);
BENCHMARK_CAPTURE(BM_SparseOnes, last64_sse2, &CoeffLast64_sse2);
BENCHMARK_CAPTURE(BM_SparseOnes, last64_avx2, &CoeffLast64_avx2);

// These go through BM_Count, on random levels with magnitudes up to 4. The 64-coefficient kernels
// listed here also appear under BM_SparseOnes, so the two groups show how much their time depends
// on the content.
BENCHMARK_CAPTURE(BM_Count, last16_c, &PikeEnc::LastNonZero16_c);
BENCHMARK_CAPTURE(BM_Count, last16_sse2, &CoeffLast16_sse2);
// The lzcnt forms are registered next to the plain SSE2 ones, so the gain from that instruction
// can be read directly.
BENCHMARK_CAPTURE(BM_Count, last16_sse2_lzcnt, &CoeffLast16_sse2_lzcnt);
BENCHMARK_CAPTURE(BM_Count, last64_c, &PikeEnc::LastNonZero64_c);
BENCHMARK_CAPTURE(BM_Count, last64_sse2, &CoeffLast64_sse2);
BENCHMARK_CAPTURE(BM_Count, last64_sse2_lzcnt, &CoeffLast64_sse2_lzcnt);
BENCHMARK_CAPTURE(BM_Count, last64_avx2, &CoeffLast64_avx2);
BENCHMARK_CAPTURE(BM_Count, decimate64_c, &PikeEnc::DecimateScore64_c);
BENCHMARK_CAPTURE(BM_Count, decimate64_sse2, &DecimateScore64_sse2);
BENCHMARK_CAPTURE(BM_Count, decimate64_avx2, &DecimateScore64_avx2);

void BM_Cavlc(benchmark::State& state, PikeEnc::PCavlcParamCalFunc kernel) {
  Levels levels;
  alignas(16) uint8_t runs[32];
  int16_t out[32];
  int32_t count;
  for (auto _ : state) {
    // Besides its return value the kernel fills runs, out and count. They are declared outside the
    // loop and overwritten in each iteration.
    benchmark::DoNotOptimize(kernel(levels.values, runs, out, &count, 15));
    benchmark::DoNotOptimize(runs);
  }
}
BENCHMARK_CAPTURE(BM_Cavlc, cavlc_param_c, &PikeEnc::CavlcParamCal_c);
BENCHMARK_CAPTURE(BM_Cavlc, cavlc_param_sse42, &CavlcParamCal_sse42);

void BM_Copy(benchmark::State& state, PikeEnc::PCopyFunc kernel) {
  Plane src, dst;
  for (auto _ : state) {
    // The source is shifted by one sample, so its address is odd while the destination stays at
    // the block start. This measures the copy with an unaligned source.
    kernel(dst.block(), kStride, src.block() + 1, kStride);
    benchmark::DoNotOptimize(dst.samples.data());
  }
}
BENCHMARK_CAPTURE(BM_Copy, copy16x16_c, &BlockCopy16x16_c);
BENCHMARK_CAPTURE(BM_Copy, copy16x16_sse2, &Copy16x16_sse2);
BENCHMARK_CAPTURE(BM_Copy, copy8x8_c, &BlockCopy8x8_c);
BENCHMARK_CAPTURE(BM_Copy, copy8x8_mmx, &Copy8x8_mmx);

void BM_Zero(benchmark::State& state, PikeEnc::PClearFunc kernel) {
  // Left uninitialised, because the kernels only write to it. It starts on a 64-byte boundary and
  // its 384 bytes are six steps of 64, so a kernel that clears whole 64-byte steps ends exactly at
  // its end.
  alignas(64) uint8_t buffer[384];
  for (auto _ : state) {
    kernel(buffer, sizeof(buffer));
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK_CAPTURE(BM_Zero, zero384_c, &PikeEnc::ClearBuffer_c);
BENCHMARK_CAPTURE(BM_Zero, zero384_mmx, &ZeroBytes64_mmx);
BENCHMARK_CAPTURE(BM_Zero, zero384_aligned_sse2, &ZeroBytes64Aligned_sse2);

}  // namespace
}  // namespace PikeCommon
