// Services that mode decision and motion search share: the MV-difference cost table, SAD and
// skip-SAD predictions from the neighbours, the H.264 motion-vector predictors (with this
// encoder's intra-block-copy substitution and candidate collection), the write-back of chosen
// MVs and references into the MB record and the MB cache, the texture gate of the intra 4x4
// decision and the CAVLC layout of 8x8-transform levels. Plain functions without state.
#ifndef CODEC_H264_ENCODER_MD_HELPERS_H_
#define CODEC_H264_ENCODER_MD_HELPERS_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {

struct SMbCache;
struct SMB;
struct SSlice;
struct SPikeFuncPtrList;
struct SMotionSearchRecord;

constexpr int32_t kMvdCostRows = 52;

// Grid index in the MB cache's motion grids of the MB's 4x4 block k (8x8-quadrant scan order),
// and its raster index in the MB record's MV array.
extern const uint8_t g_kuiMbCacheGrid[16];
extern const uint8_t g_kuiScan4ToRaster[16];
// Sub-pel refinement iterations by iSubPelRefine: half-pel and quarter-pel iterations of the
// refinement after mode decision, then those inside motion search.
extern const uint8_t g_kuiSubPelIterations[8][4];

// lambda_mv of QP q.
int32_t MvdLambda(int32_t qp);
// Fills 52 rows of `row_length` (8R + 1) entries: entry v of a row (centre at 4R) is
// lambda_mv x the bit length of the signed Exp-Golomb code of v.
void FillMvdCostTable(int16_t* table, int32_t row_length);

// pfAnalysisVaaInfoIntra of the source MB above 149.
bool MdIntraTextureGate(const SPikeEncoderContext* ctx, const uint8_t* src_mb, int32_t stride);

// SAD prediction for motion search from the left, top and top-right (or top-left) neighbours,
// scaled by 29/32.
void PredictNeighbourSad(const int8_t* ref_cache, const int32_t* sad_cache, int8_t ref,
                         int32_t* out);
// Skip-SAD prediction from the neighbours that were coded as P-skip.
void PredictSkipSad(const SPikeEncoderContext* ctx, const int8_t* ref_cache,
                    const uint8_t* skip_flags, const int32_t* skip_sads, int8_t ref, int32_t* out);

// Appends to the slice's MV-candidate list; candidates beyond its capacity are dropped.
void AddCandidate(SSlice* slice, SMVUnitXY mv);

// Median predictor of the partition starting at scan block `block`, `width` 4x4 blocks wide.
// With a slice: intra-block-copy substitution and (bSccOptOn) candidate collection.
void PredictMv(const SMbCache* cache, int32_t block, int32_t width, int8_t ref, SMVUnitXY* out,
               SSlice* slice);
void PredictMv8x16(const SMbCache* cache, int32_t block, int8_t ref, SMVUnitXY* out, SSlice* slice);
void PredictMv16x8(const SMbCache* cache, int32_t block, int8_t ref, SMVUnitXY* out, SSlice* slice);
void PredictSkipMv(const SMbCache* cache, SMVUnitXY* out);

// Write a partition's MV and reference into the MB record and the cache grids.
void UpdateMotion16x16(SMbCache* cache, SMB* mb, int32_t block, int8_t ref, SMVUnitXY mv);
void UpdateMotion16x8(SMbCache* cache, SMB* mb, int32_t block, int8_t ref, SMVUnitXY mv);
void UpdateMotion8x16(SMbCache* cache, SMB* mb, int32_t block, int8_t ref, SMVUnitXY mv);
void UpdateMotion8x8(SMbCache* cache, SMB* mb, int32_t block, int8_t ref, SMVUnitXY mv);
void UpdateMotion4x4(SMbCache* cache, SMB* mb, int32_t block, int8_t ref, SMVUnitXY mv);
void UpdateMotion8x4(SMbCache* cache, SMB* mb, int32_t block, int8_t ref, SMVUnitXY mv);
void UpdateMotion4x8(SMbCache* cache, SMB* mb, int32_t block, int8_t ref, SMVUnitXY mv);
// The same into the cache grids only (during the search).
void CacheMotion16x8(SMbCache* cache, int32_t block, int8_t ref, SMVUnitXY mv);
void CacheMotion8x16(SMbCache* cache, int32_t block, int8_t ref, SMVUnitXY mv);
void CacheMotion8x8(SMbCache* cache, int32_t block, int8_t ref, SMVUnitXY mv);
void CacheMotion4x4(SMbCache* cache, int32_t block, int8_t ref, SMVUnitXY mv);
void CacheMotion8x4(SMbCache* cache, int32_t block, int8_t ref, SMVUnitXY mv);
void CacheMotion4x8(SMbCache* cache, int32_t block, int8_t ref, SMVUnitXY mv);

// The iterative sub-pel refinement: `half_iterations` half-pel steps by SAD, the cost at the
// centre recomputed with pfMdRefineCostTable, then `quarter_iterations` quarter-pel steps by
// SATD. With `final_cost_given` and no half-pel steps the record's uiFinalCost is kept as the
// starting cost. Results: sMvBest, uiFinalCost, uiSadPredOrSatd (without the MV costs) and
// pRefBest. Strides: the source's and the reference planes'.
void RefineSubPelExtended(SSlice* slice, const SPikeFuncPtrList* funcs, SMotionSearchRecord* record,
                          int32_t src_stride, int32_t ref_stride, int32_t half_iterations,
                          int32_t quarter_iterations, bool final_cost_given);

// Points `planes` (integer, horizontal, vertical, centre) into the MB cache's working planes at
// `offset` (0, 16, 320 or 336 for the quadrants; 0, 8, 160, 168 inside an 8x8 area), one row
// and one column in, so a block may read one sample before and after itself.
void SetRefinePlanes(uint8_t* planes[4], const SMbCache* cache, int32_t offset);

// The plain refinement: the integer position, the four half-pel positions around it, then the
// four quarter-pel positions around the best, each costed with pfMdRefineCostTable plus the MV
// costs; strictly lower costs win in that order. Uses the reference's half-pel planes when the
// record has them, else interpolates the block's half-sample planes into planes[1..3] (the
// whole-sample one is read from the reference itself). With `satd_reuse` the record's
// uiSadPredOrSatd is the distortion at the integer vector. A block that references the current
// picture with intra block copy keeps its integer vector. Updates sMvBest and uiFinalCost and
// copies the winning prediction to `out` (stride `out_stride`).
void RefineSubPelPlain(const SPikeEncoderContext* ctx, uint8_t* out, int32_t out_stride,
                       SMotionSearchRecord* record, uint8_t* const planes[4], int32_t width,
                       int32_t height, int32_t src_stride, int32_t ref_stride, bool satd_reuse);

// Deals the 64 scan-order levels into four 4x4 blocks (block k gets levels k, k + 4, ...) and
// writes each block's non-zero flag at positions 0, 1, 4, 5 of `flags`.
void SplitLevels8x8ForCavlc(int16_t* blocks, const int16_t* levels, int8_t* flags);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_MD_HELPERS_H_
