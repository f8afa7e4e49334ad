// Block kernels that turn a residual into quantised levels and back: forward 4x4 and 8x8
// integer transforms, the DC Hadamards of intra 16x16 luma and of chroma, quantisation and
// dequantisation with this encoder's rounding tables, scans, counts and the block scores that
// drop nearly empty blocks, the inverse transforms that add the residual to the prediction, and
// the transform-skip path of screen content. Pure functions: no state, no allocation.
//
// Layout: a 4x4 block is 16 values in raster order (4 x vertical + horizontal frequency); four
// 4x4 blocks of an 8x8 area are 64 values, top-left, top-right, bottom-left, bottom-right. An
// 8x8 block is 64 values stored transposed (8 x horizontal + vertical frequency); the 8x8
// kernels read sources at stride 16 and predictions and reconstructions at stride 32.
#ifndef CODEC_H264_ENCODER_TRANSFORM_QUANT_H_
#define CODEC_H264_ENCODER_TRANSFORM_QUANT_H_

#include <cstdint>

namespace PikeEnc {

constexpr int32_t kQuantRoundRows = 58;
constexpr int32_t kQpCount = 52;
constexpr int32_t kMbSourceStride = 16;  // source cache of the 8x8 kernels
constexpr int32_t kMbCacheStride = 32;   // prediction and reconstruction caches

// Rounding offsets (row q: a sixth of the quantisation step at q; row q + 6: a third).
extern const int16_t (&g_kiQuantRound4x4)[kQuantRoundRows][8];
extern const int16_t (&g_kiQuantMf4x4)[kQpCount][8];
extern const int16_t (&g_kiDequant4x4)[kQpCount][8];
extern const uint16_t (&g_kiQuantMf8x8)[kQpCount][64];
extern const uint16_t (&g_kiQuantBias8x8)[kQpCount][64];
extern const int32_t (&g_kiDequant8x8)[6][64];
extern const uint8_t g_kiZeroRunScore4x4[16];
extern const uint8_t g_kiDecimateScore8x8[64];
// Block position of each scan index of the 4x4 zigzag.
extern const uint8_t (&g_kuiZigzag4x4)[16];

typedef void (*PCopyFunc)(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride);
typedef void (*PDctFunc)(int16_t* coefs, const uint8_t* src, int32_t src_stride,
                         const uint8_t* pred, int32_t pred_stride);
typedef void (*PDct8x8FourFunc)(int16_t* coefs, const uint8_t* src, const uint8_t* pred);
typedef void (*PQuantFunc)(int16_t* coefs, const int16_t* rounding, const int16_t* mf);
typedef void (*PQuantMaxFunc)(int16_t* coefs, const int16_t* rounding, const int16_t* mf,
                              int16_t* max);
typedef void (*PQuantFlatFunc)(int16_t* coefs, int16_t rounding, int16_t mf);
// Quantises four 4x4 blocks in place as PQuantFunc, writes each block's AC zigzag scan (as
// ScanZigzag4x4Ac) to `levels`, 16 values per block, and returns the blocks' non-zero counts of
// those levels, block k in byte k.
// True when any AC coefficient (raster positions 1..15) of the sixteen 4x4 blocks at `coefs`
// (256 values) quantises to a non-zero level with the eight-entry rows `rounding` and `mf`, as
// the 4x4 quantisation computes it. When none does, the 256 `levels` become zero (all that the
// quantisation and AC scan would leave there); otherwise nothing is written.
typedef bool (*PAnyAcLevelFunc)(const int16_t* coefs, const int16_t* rounding, const int16_t* mf,
                                int16_t* levels);
typedef uint32_t (*PQuantAcScanFunc)(int16_t* coefs, int16_t* levels, const int16_t* rounding,
                                     const int16_t* mf);
typedef int32_t (*PQuant8x8Func)(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
typedef void (*PLumaDcHadamardFunc)(int16_t* dc, const int16_t* coefs);
typedef int32_t (*PChromaDcHadamardQuantFunc)(int16_t* coefs, int16_t rounding, int16_t mf,
                                              int16_t* levels, int16_t* copy);
// A chroma plane's four 4x4 transforms (PDctFunc), the 2x2 transform and quantisation of their
// DCs (dc rounding and multiplier, DC levels and their copy: PChromaDcHadamardQuantFunc) and the
// AC quantisation with block maxima (PQuantMaxFunc) in one call; returns the DCs' non-zero count.
typedef int32_t (*PChromaPlaneQuantFunc)(int16_t* coefs, const uint8_t* src, int32_t src_stride,
                                         const uint8_t* pred, int32_t pred_stride,
                                         int16_t dc_rounding, int16_t dc_mf,
                                         const int16_t* rounding, const int16_t* mf,
                                         int16_t* dc_levels, int16_t* dc_copy, int16_t* max);
typedef int32_t (*PChromaDcCheckFunc)(int16_t* coefs, int16_t rounding, int16_t mf);
// The P-skip test of an 8x8 area straight from the source and prediction: its four 4x4
// transforms quantised with the rows (as QuantFour4x4Max), nothing stored. -1 when a level's
// magnitude exceeds 1, else the sum of the blocks' ZeroRunScore4x4 in zigzag scan order. The
// chroma form answers -1 first when ChromaDcCheck (rounding 2 rounding[0], multiplier mf[0] / 2)
// finds a DC level, and scores the AC scan. The luma 16x16 form runs the 8x8 one on the four
// quadrants in order and answers -1 as soon as one does or the running score exceeds 5.
typedef int32_t (*PSkipScoreFunc)(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                  int32_t pred_stride, const int16_t* rounding, const int16_t* mf);
typedef void (*PScanFunc)(int16_t* levels, const int16_t* coefs);
typedef int32_t (*PCoefScoreFunc)(const int16_t* coefs);
typedef void (*PDequantFunc)(int16_t* coefs, const int16_t* dq);
typedef void (*PDequant8x8Func)(int16_t* coefs, const int32_t (*dequant)[64], int32_t qp);
typedef void (*PDequantLumaDcFunc)(int16_t* dc, int32_t scale);
typedef void (*PIdctFunc)(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                          int32_t pred_stride, const int16_t* coefs);
typedef void (*PIdct8x8Func)(uint8_t* rec, const int16_t* coefs);

// Indices of the last-non-zero entries by block category.
enum ELastNonZeroCategory : int32_t {
  kLnzLumaDc = 0,
  kLnzLumaAc = 1,
  kLnzLuma4x4 = 2,
  kLnzChromaDc = 3,
  kLnzChromaAc = 4,
  kLnzLuma8x8 = 5,
  kLnzCategoryCount = 6,
};

void ResidualSkip4x4_c(int16_t* coefs, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                       int32_t pred_stride);
void Dct4x4_c(int16_t* coefs, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
              int32_t pred_stride);
void DctFour4x4_c(int16_t* coefs, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                  int32_t pred_stride);
// The sixteen 4x4 blocks of a 16x16 area: DctFour4x4 of each 8x8 quadrant (0 top left, 1 top
// right, 2, 3 below) at coefs + 64 * quadrant.
void Dct16x16_c(int16_t* coefs, const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                int32_t pred_stride);
void Dct8x8Four_c(int16_t* coefs, const uint8_t* src, const uint8_t* pred);

int32_t ZeroRunScore4x4_c(const int16_t* coefs);
int32_t DecimateScore64_c(const int16_t* coefs);
int32_t CountNonZero_c(const int16_t* coefs);
int32_t LastNonZero16_c(const int16_t* levels);
int32_t LastNonZero15_c(const int16_t* levels);
int32_t LastNonZero4_c(const int16_t* levels);
int32_t LastNonZero64_c(const int16_t* levels);

void ScanZigzag4x4_c(int16_t* levels, const int16_t* coefs);
void ScanZigzag4x4Ac_c(int16_t* levels, const int16_t* coefs);
void ScanTransformSkip4x4_c(int16_t* levels, const int16_t* coefs);
void ScanZigzag8x8_c(int16_t* levels, const int16_t* coefs);

void Quant4x4_c(int16_t* coefs, const int16_t* rounding, const int16_t* mf);
void QuantFour4x4_c(int16_t* coefs, const int16_t* rounding, const int16_t* mf);
uint32_t QuantFour4x4AcScan_c(int16_t* coefs, int16_t* levels, const int16_t* rounding,
                              const int16_t* mf);
void QuantFour4x4Max_c(int16_t* coefs, const int16_t* rounding, const int16_t* mf, int16_t* max);
bool AnyAcLevel16x16_c(const int16_t* coefs, const int16_t* rounding, const int16_t* mf,
                       int16_t* levels);
void QuantUniform4x4_c(int16_t* coefs, const int16_t* rounding, const int16_t* mf);
void QuantFlat4x4_c(int16_t* coefs, int16_t rounding, int16_t mf);
int32_t Quant8x8_c(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
void LumaDcHadamard_c(int16_t* dc, const int16_t* coefs);
int32_t ChromaDcHadamardQuant_c(int16_t* coefs, int16_t rounding, int16_t mf, int16_t* levels,
                                int16_t* copy);
int32_t ChromaDcCheck_c(int16_t* coefs, int16_t rounding, int16_t mf);
int32_t ChromaPlaneQuant_c(int16_t* coefs, const uint8_t* src, int32_t src_stride,
                           const uint8_t* pred, int32_t pred_stride, int16_t dc_rounding,
                           int16_t dc_mf, const int16_t* rounding, const int16_t* mf,
                           int16_t* dc_levels, int16_t* dc_copy, int16_t* max);
int32_t SkipScoreFour4x4_c(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                           int32_t pred_stride, const int16_t* rounding, const int16_t* mf);
int32_t SkipScoreLuma16x16_c(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* rounding, const int16_t* mf);
int32_t SkipScoreChroma8x8_c(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                             int32_t pred_stride, const int16_t* rounding, const int16_t* mf);

void Dequant4x4_c(int16_t* coefs, const int16_t* dq);
void DequantFour4x4_c(int16_t* coefs, const int16_t* dq);
void DequantUniform4x4_c(int16_t* coefs, const int16_t* dq);
void Dequant8x8_c(int16_t* coefs, const int32_t (*dequant)[64], int32_t qp);
void DequantLumaDcHadamard_c(int16_t* dc, int32_t scale);

void IdctResAddPred_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred, int32_t pred_stride,
                      const int16_t* coefs);
void IdctFourResAddPred_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                          int32_t pred_stride, const int16_t* coefs);
// IdctFourResAddPred of each 8x8 quadrant of a 16x16 area (coefficients at 64 * quadrant).
void Idct16x16ResAddPred_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                           int32_t pred_stride, const int16_t* coefs);
void IdctI16x16DcAddPred_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                           int32_t pred_stride, const int16_t* dc);
// IdctFourResAddPred_c of four blocks whose AC coefficients are all zero: each 4x4 block of the
// 8x8 area adds (coefs[16 k] + 32) >> 6; the AC positions are not read.
void IdctDcFourAddPred_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                         int32_t pred_stride, const int16_t* coefs);
void ResidualSkipAddPred4x4_c(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                              int32_t pred_stride, const int16_t* coefs);
void Idct8x8ResAddPred_c(uint8_t* rec, const int16_t* coefs);
void IdctFour8x8ResAddPred_c(uint8_t* rec, const int16_t* coefs);

// Helpers that macroblock coding calls directly.
void InverseHadamardLumaDc(int16_t* dc);
void DequantLumaDcLowQp(int16_t* dc, int32_t qp);  // qp 0..11
// The 2x2 inverse transform of the chroma DCs and their dequantisation (inline: once per coded
// chroma plane).
inline void DequantChromaDc2x2(int16_t* dc, int32_t scale) {
  const int32_t d0 = dc[0], d1 = dc[1], d2 = dc[2], d3 = dc[3];
  dc[0] = static_cast<int16_t>((scale * (d0 + d1 + d2 + d3)) >> 1);
  dc[1] = static_cast<int16_t>((scale * (d0 - d1 + d2 - d3)) >> 1);
  dc[2] = static_cast<int16_t>((scale * (d0 + d1 - d2 - d3)) >> 1);
  dc[3] = static_cast<int16_t>((scale * (d0 - d1 - d2 + d3)) >> 1);
}
// The 2x2 Hadamard of the four chroma DC values (`coefs` 16 values apart), in 16-bit sums.
void ChromaDcHadamard(const int16_t* coefs, int16_t h[4]);
void QuantBlockMax4x4(int16_t* coefs, const int16_t* rounding, const int16_t* mf, int16_t* max);
void ReconBlock8x8Strided(uint8_t* rec, int32_t rec_stride, const uint8_t* pred,
                          int32_t pred_stride, const int16_t* coefs, PIdct8x8Func inverse,
                          PCopyFunc copy8x8);
void ReconQuadrants16x16(uint8_t* rec, int32_t rec_stride, const uint8_t* pred, int32_t pred_stride,
                         const int16_t* coefs, PIdctFunc operation);
// 24 offsets from an MB's top-left pixel: 16 luma blocks in 8x8-quadrant order, then four per
// chroma plane (only the first of each is read).
void InitBlockOffsetTable(int32_t* table, int32_t luma_stride, int32_t chroma_stride);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_TRANSFORM_QUANT_H_
