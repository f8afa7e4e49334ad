#include "codec/h264/encoder/inter_mode_decision.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mb_encode.h"
#include "codec/h264/encoder/md_helpers.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/pre_process.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder/transform_quant.h"

namespace PikeEnc {
namespace {

// Skip threshold scale by the temporal-level distance to the reference; distances beyond the
// table (four temporal levels) take its last entry.
constexpr float kSkipTemporalFactor[3] = {1.0f, 1.3f, 1.3f};

// The P-skip MV keeps the block within these pixels of the picture.
constexpr int32_t kSkipMarginBefore = 29;
// Counted from the picture's far edge to the block's top-left corner: in a picture 10 MBs wide the
// corner may lie at up to 160 + 12 = 172.
constexpr int32_t kSkipMarginAfter = 12;

// The MB cache is the slice record's first member, so one pointer reaches both.
static_assert(std::is_standard_layout<SSlice>::value && offsetof(SSlice, sMbCacheInfo) == 0,
              "the MB cache starts the slice record");
// Valid just for a cache that sits inside a slice record. A free-standing SMbCache passes the
// compiler too, but the returned pointer would then reach into unrelated memory.
SSlice* SliceOf(SMbCache* cache) { return reinterpret_cast<SSlice*>(cache); }

// The picture last chosen by MdUseReference; for intra block copy it is the picture being coded.
SPicture* ReferenceOf(const SMbCache* cache) { return cache->pRefPic; }
// The reconstruction under way. Comparing it with ReferenceOf is how the code below recognises
// intra block copy.
SPicture* CurrentOf(const SPikeEncoderContext* ctx) { return ctx->pCurDq->pDecPic; }

bool SameMv(SMVUnitXY a, SMVUnitXY b) { return a.iMvX == b.iMvX && a.iMvY == b.iMvY; }

// Puts x in the low half and y in the high half. Going through uint16_t keeps a negative x from
// spilling its sign bits into y: (-1, 2) gives 0x0002FFFF.
uint32_t Pack(SMVUnitXY mv) {
  return static_cast<uint16_t>(mv.iMvX) |
         (static_cast<uint32_t>(static_cast<uint16_t>(mv.iMvY)) << 16);
}

// The partition's top-right neighbour inside the MB counts as unavailable when it is coded after
// the partition, as the decoder sees it; the cache may still hold a searched MV there.
void PredictMvInOrder(SMbCache* cache, int32_t block, int32_t width, int8_t ref, SMVUnitXY* out,
                      SSlice* slice) {
  // Turns the scan index into a column and row, then steps to the 4x4 block just right of the
  // partition and one row up. For block 3 with width 1 that is raster 5, so column 2 of row 0,
  // which is scan block 4. As 4 comes after 3 in coding order, it is hidden during the prediction.
  const int32_t r = g_kuiScan4ToRaster[block];
  const int32_t cx = (r & 3) + width;
  const int32_t cy = (r >> 2) - 1;
  int32_t grid = -1;
  int8_t saved = 0;
  // Covers neighbours inside this MB alone; those above it or to its right keep whatever
  // availability the cache gives them.
  if (cy >= 0 && cx < 4) {
    const int32_t scan = g_kuiScan4ToRaster[cy * 4 + cx];  // the map is its own inverse
    if (scan > block) {
      grid = g_kuiMbCacheGrid[scan];
      saved = cache->iRefIndexCache[grid];
      cache->iRefIndexCache[grid] = kRefNotAvailable;
    }
  }
  PredictMv(cache, block, width, ref, out, slice);
  // The index is put back because it may be a real result of an earlier trial that later
  // predictions still need.
  if (grid >= 0) cache->iRefIndexCache[grid] = saved;
}

// Both size tables are indexed by block type, in the order 16x16, 16x8, 8x16, 8x8, 4x4, 8x4, 4x8.
constexpr int32_t kWidth[BLOCK_SIZE_ALL] = {16, 16, 8, 8, 4, 8, 4};
constexpr int32_t kHeight[BLOCK_SIZE_ALL] = {16, 8, 16, 8, 4, 4, 8};

// Fills the record of a block at (ox, oy) inside the MB before a search.
void FillRecord(const SPikeEncoderContext* ctx, const SModeDecision* md, const SMbCache* cache,
                SMotionSearchRecord* rec, int32_t type, int32_t ox, int32_t oy) {
  const SDqLayer* layer = ctx->pCurDq;
  const int32_t ss = layer->iEncStride[0];
  const int32_t rs = layer->iCsStride[0];
  const SPicture* ref = ReferenceOf(cache);
  rec->pCodingParam = md->pCodingParam;
  rec->pMvdCostRow = md->pMvdCostRow;
  rec->iPixelX = md->iPixelX + ox;
  rec->iPixelY = md->iPixelY + oy;
  rec->uiBlockType = static_cast<uint8_t>(type);
  // The three sample pointers step by different strides: the source by the encoder stride, the
  // private copy by 16 and the reference by the reconstruction stride. The copy has current
  // content just when MdInitInterMb made it.
  rec->pSrcBlock = cache->pEncMb[0] + oy * ss + ox;
  rec->pSrcCopy16 = cache->uiSrcCopy16 + oy * 16 + ox;
  // Both reference pointers start at the block's own position, which is the zero vector.
  rec->pRefColocated = rec->pRefBest = cache->pRefMb[0] + oy * rs + ox;
  rec->bRefIsCurrent = ref == CurrentOf(ctx);
  // The MB's planes are set all together or not at all (MdUseReference).
  if (!rec->bRefIsCurrent && cache->pRefPlanes[1] != nullptr) {
    for (int32_t i = 0; i < 4; ++i) rec->pRefPlanes[i] = cache->pRefPlanes[i] + oy * rs + ox;
  } else {
    // Null planes tell the refinement to interpolate for itself. They are cleared explicitly
    // because the record is reused from one MB to the next.
    for (const uint8_t*& plane : rec->pRefPlanes) plane = nullptr;
  }
  rec->pRefFeatureStorage = ref->pScreenBlockFeatureStorage;
  rec->bScreenOpt = md->bScreenOptMb;
  rec->bQpelRefine = md->bQpelRefine;
  // The predicted SAD covers the whole MB, so it is scaled by area: 800 stays 800 for 16x16,
  // becomes 400 for 16x8 and 8x16, and 200 for 8x8. The sizes below 8x8 also use the quarter. The
  // comparison relies on 16x8 and 8x16 coming right after 16x16 in the block-type order.
  const int32_t shift = type == BLOCK_16x16 ? 0 : (type <= BLOCK_8x16 ? 1 : 2);
  rec->uiSadPredOrSatd = static_cast<uint32_t>(md->iSadPrediction >> shift);
}

// The record, the predictor in it and the slice's candidate list must be ready before the call.
// The cost is returned, while the vector stays in rec->sMvBest for the caller to cache. The entry
// picks one of the installed search variants; all callers but MdSearch8x8 pass 0.
int32_t Search(SPikeEncoderContext* ctx, SMotionSearchRecord* rec, SMbCache* cache, int32_t entry) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  funcs->pfBlockMotionSearch[entry](funcs, ctx->pCurDq, rec, SliceOf(cache));
  return static_cast<int32_t>(rec->uiFinalCost);
}

// Resets the candidate list to the record's start vector (extra candidates off), keeps it (on).
void StartCandidates(const SModeDecision* md, SSlice* slice, const SMotionSearchRecord* rec) {
  // With extra candidates the list that MdSearch16x16 built serves the partitions as well, so that
  // search has to come first.
  if (md->pCodingParam->bMeExtraCandidates) return;
  slice->uiMvCandidateCount = 0;
  AddCandidate(slice, rec->sMvStart);
}

// A skipped MB carries no QP of its own in the stream, and the decoder goes on with the last one
// sent. Taking the slice's last QP here keeps both sides equal, the chroma QP included.
void SetMbQpFromSlice(SPikeEncoderContext* ctx, SMB* mb, const SSlice* slice) {
  mb->uiLumaQp = slice->uiLastMbQp;
  mb->uiChromaQp = ChromaQpOf(mb->uiLumaQp, ctx->pSvcParam->iChromaQpOffset);
}

// Codes the MB as P-skip from the skip prediction the skip test built.
void CodeAsSkip(SPikeEncoderContext* ctx, SMbCache* cache, SMB* mb) {
  mb->uiMbType = MB_TYPE_SKIP;
  mb->uiCbp = 0;
  mb->bTransform8x8Flag = false;
  // Uses the prediction MdTrySkip left in the cache, so a successful skip test for this same MB
  // has to come before.
  ReconstructSkipMb(ctx->pCurDq, ctx->pFuncList, mb, cache);
  SetMbQpFromSlice(ctx, mb, SliceOf(cache));
  cache->bMbMvIsZero = mb->sP16x16Mv.iMvX == 0 && mb->sP16x16Mv.iMvY == 0;
}

// Applies at the top of the QP range, when motion did not bring the cost below half of what
// skipping costs. With a skip SATD of 1000, a best cost of 600 leads to a skip, while 400 is
// coded. A value of -1 means that the skip test gave no SATD for this MB.
bool ForcedSkipApplies(const SPikeEncoderContext* ctx, const SModeDecision* md, const SMB* mb) {
  const SPikeSvcCodingParam* p = ctx->pSvcParam;
  return p->bRCFastConverge && p->iMaxQp >= 51 && md->iSkipLumaSatd != -1 &&
         md->iLumaCostBest >= 0.5 * md->iSkipLumaSatd && mb->uiLumaQp >= 51 &&
         ctx->eSliceType != I_SLICE;
}

// Codes the MB as P-skip, which predicts from reference 0 whatever the search chose. False, with
// the chosen reference back in place, when the skip test cannot build the prediction there: the
// MB is then coded as decided, since a P-skip over some other prediction would not decode alike.
bool ForceSkip(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache) {
  // Remembered because the skip test works on whatever reference the cache points to, and a P-skip
  // may use just the first one.
  SPicture* const chosen = cache->pRefPic;
  const int8_t chosen_idx = md->uiRefIdx;
  SPicture* const ref0 = ctx->pRefList0[0];
  if (chosen != ref0) MdUseReference(ctx, cache, mb, ref0);
  md->uiRefIdx = 0;
  // The forced test can fail just while choosing the vector, before it writes to the MB, so the
  // picture and index are all there is to restore. It also leaves iSkipLumaSatd at -1, which turns
  // off the second forced-skip check in DecideAfterMotion.
  if (!MdTrySkip(ctx, md, mb, cache, true)) {
    if (chosen != ref0) MdUseReference(ctx, cache, mb, chosen);
    md->uiRefIdx = chosen_idx;
    return false;
  }
  CodeAsSkip(ctx, cache, mb);
  return true;
}

// There are two MB types for the 8x8 split, and both need the sub-MB types examined.
bool Is8x8Type(uint32_t type) { return (type & (MB_TYPE_8x8 | MB_TYPE_8x8_REF0)) != 0; }

// The sub-block records of quadrant q by sub-MB type: first record, count, block type.
struct SubLayout {
  int32_t first;
  int32_t count;
  int32_t type;
};
SubLayout SubLayoutOf(int32_t q, uint8_t sub_type) {
  // Eight records per quadrant: 0 to 3 for 4x4, 4 and 5 for 8x4, 6 and 7 for 4x8. Quadrant 2 thus
  // keeps its 8x4 results at kMeSub + 20 and + 21. The slots do not overlap, so the results of all
  // three trials last until MdRefineInterMb picks up the chosen ones.
  const int32_t base = kMeSub + 8 * q;
  switch (sub_type) {
    case SUB_MB_TYPE_4x4:
      return {base, 4, BLOCK_4x4};
    case SUB_MB_TYPE_8x4:
      return {base + 4, 2, BLOCK_8x4};
    case SUB_MB_TYPE_4x8:
      return {base + 6, 2, BLOCK_4x8};
    default:
      return {kMe8x8 + q, 1, BLOCK_8x8};
  }
}
// Offset inside the quadrant and scan block of sub-block s.
void SubBlockPlace(int32_t type, int32_t q, int32_t s, int32_t* ox, int32_t* oy, int32_t* block) {
  // The zeros are the answer for an unsplit 8x8 block. Otherwise k is the scan index of the
  // sub-block's top-left 4x4 block within the quadrant. The lower 8x4 of quadrant 1 has y = 4 and
  // k = 2, giving offset (8, 4) and block 6.
  int32_t x = 0;
  int32_t y = 0;
  int32_t k = 0;
  if (type == BLOCK_4x4) {
    x = (s & 1) * 4;
    y = (s >> 1) * 4;
    k = s;
  } else if (type == BLOCK_8x4) {
    y = 4 * s;
    k = 2 * s;
  } else if (type == BLOCK_4x8) {
    x = 4 * s;
    k = s;
  }
  *ox = (q & 1) * 8 + x;
  *oy = (q >> 1) * 8 + y;
  *block = 4 * q + k;
}

int32_t SearchSub(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, int32_t q,
                  int32_t type) {
  SSlice* slice = SliceOf(cache);
  const SubLayout layout =
      SubLayoutOf(q, type == BLOCK_4x4 ? SUB_MB_TYPE_4x4
                                       : (type == BLOCK_8x4 ? SUB_MB_TYPE_8x4 : SUB_MB_TYPE_4x8));
  // Width in units of 4x4 blocks, as the vector prediction counts it.
  const int32_t width = type == BLOCK_8x4 ? 2 : 1;
  const int8_t ref = static_cast<int8_t>(md->uiRefIdx);
  int32_t total = 0;
  // The sub-blocks go in coding order, and each result is cached before the next prediction,
  // because a sub-block's predictor depends on those before it.
  for (int32_t s = 0; s < layout.count; ++s) {
    SMotionSearchRecord* rec = &md->sMe[layout.first + s];
    int32_t ox;
    int32_t oy;
    int32_t block;
    SubBlockPlace(type, q, s, &ox, &oy, &block);
    FillRecord(ctx, md, cache, rec, type, ox, oy);
    // Screen content starts from a fresh list each time, seeded with the best vectors of the
    // larger blocks that cover this one, since large areas there tend to move as one.
    if (md->pCodingParam->bSccOpt) {
      slice->uiMvCandidateCount = 0;
      AddCandidate(slice, rec->sMvStart);
      AddCandidate(slice, md->sMe[kMe16x16].sMvBest);
      AddCandidate(slice, md->sMe[kMe8x8 + q].sMvBest);
      const int32_t base = kMeSub + 8 * q;
      if (type == BLOCK_4x4) {
        AddCandidate(slice, md->sMe[base + 4 + (s >> 1)].sMvBest);
        AddCandidate(slice, md->sMe[base + 6 + (s & 1)].sMvBest);
      } else if (type == BLOCK_4x8) {
        // MdChooseSub8x8 runs the 8x4 search of this quadrant just before the 4x8 one, so both of
        // its vectors are known by now.
        AddCandidate(slice, md->sMe[base + 4].sMvBest);
        AddCandidate(slice, md->sMe[base + 5].sMvBest);
      }
    } else {
      StartCandidates(md, slice, rec);
    }
    PredictMvInOrder(cache, block, width, ref, &rec->sMvPred, slice);
    total += Search(ctx, rec, cache, 0);
    if (type == BLOCK_4x4) {
      CacheMotion4x4(cache, block, ref, rec->sMvBest);
    } else if (type == BLOCK_8x4) {
      CacheMotion8x4(cache, block, ref, rec->sMvBest);
    } else {
      CacheMotion4x8(cache, block, ref, rec->sMvBest);
    }
  }
  return total;
}

// Sub-MB types are read later for each 8x8 MB, so none may keep the value of an earlier trial.
void SetAllSub8x8(SMB* mb) {
  for (uint8_t& t : mb->uiSubMbType) t = SUB_MB_TYPE_8x8;
}

// 8x8, then 16x8 and 8x16 on <= (the later wins ties); `extra_factor` scales the 8x8 test.
void ChooseAmongPartitions(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb,
                           int32_t best_cost) {
  // The 8x8 search acts as the probe: if four vectors do not beat 16x16, two are not tried either.
  // With extra candidates they must win by about one percent: 1000 counts as 1010, so a best cost
  // of 1005 keeps 16x16.
  const int32_t c8 = MdSearch8x8(ctx, md, cache);
  const double test = md->pCodingParam->bMeExtraCandidates ? c8 * 1.01 : c8;
  if (static_cast<int32_t>(test) >= best_cost) return;
  mb->uiMbType = MB_TYPE_8x8;
  SetAllSub8x8(mb);
  int32_t cost = c8;
  const int32_t c16x8 = MdSearch16x8(ctx, md, cache);
  // Comparing with the 8x8 cost is enough, as that has already beaten best_cost. The stored cost
  // is the unscaled one.
  if (c16x8 <= cost) {
    mb->uiMbType = MB_TYPE_16x8;
    cost = c16x8;
  }
  const int32_t c8x16 = MdSearch8x16(ctx, md, cache);
  if (c8x16 <= cost) {
    mb->uiMbType = MB_TYPE_8x16;
    cost = c8x16;
  }
  md->iLumaCostBest = cost;
}

void FinishSub8x8(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb) {
  // Splitting starts from the 8x8 records, so it is tried just when 8x8 won the choice above.
  if (md->pCodingParam->bEnableSub8x8Partition && mb->uiMbType == MB_TYPE_8x8) {
    md->iLumaCostBest = MdChooseSub8x8(ctx, md, cache, mb);
  }
}

void CodeInterMb(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb);

void DecideAfterMotion(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb,
                       bool skip) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  // Asked before any intra or partition work, so that a forced skip saves all of it.
  if (ForcedSkipApplies(ctx, md, mb) && ForceSkip(ctx, md, mb, cache)) return;
  if (skip) {
    // The skip still has to compete with intra. A true result means the MB has been coded as
    // intra; otherwise the prediction of the skip test is used as it stands.
    if (!funcs->pfMdIntraInInterMb(ctx, md, mb, cache)) CodeAsSkip(ctx, cache, mb);
    return;
  }
  if (ctx->pSvcParam->bMdIntraFirst) {
    int32_t c16 = 0;
    // Keeps the intra 16x16 cost in c16 when it is not good enough yet, so that the comparison
    // after the motion refinement need not compute it again.
    if (MdTryIntraBeforeInter(ctx, md, mb, cache, &c16)) return;
    // Comes before the partition choice, which works from the vectors in the mode-decision record.
    // The entry is null when no such step is installed.
    if (funcs->pfApplyScrollMv != nullptr) funcs->pfApplyScrollMv(ctx->pVaa, md);
    funcs->pfMdInterRefine(ctx, md, cache, mb, md->iLumaCostBest);
    if (MdTryIntraAfterInter(ctx, md, mb, cache, c16)) return;
  } else {
    if (funcs->pfMdIntraInInterMb(ctx, md, mb, cache)) return;
    if (funcs->pfApplyScrollMv != nullptr) funcs->pfApplyScrollMv(ctx->pVaa, md);
    funcs->pfMdInterRefine(ctx, md, cache, mb, md->iLumaCostBest);
  }
  // Asked a second time because the partition choice may have changed the best cost on which the
  // condition rests.
  if (ForcedSkipApplies(ctx, md, mb) && ForceSkip(ctx, md, mb, cache)) return;
  CodeInterMb(ctx, md, cache, mb);
}

// Refinement, residual coding and reconstruction of the chosen inter partitions; a P 16x16 MB
// without residual at the skip vector becomes P-skip.
void CodeInterMb(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  SSlice* slice = SliceOf(cache);
  const SDqLayer* layer = ctx->pCurDq;
  // Has to come first: it settles the final vectors and writes the prediction that the transform
  // choice and the residual coding below read.
  MdRefineInterMb(ctx, slice, md, mb, cache);
  if (Is8x8Type(mb->uiMbType)) {
    for (uint8_t t : mb->uiSubMbType) {
      // H.264 allows the 8x8 transform in an inter MB just when no partition is smaller than 8x8,
      // so a single split quadrant rules it out for the whole MB.
      if (t != SUB_MB_TYPE_8x8) cache->bAllowTransform8x8 = false;
    }
  }
  const int32_t ss = layer->iEncStride[0];
  // Takes the 8x8 transform when its cost estimate on the prediction error is strictly lower; a
  // tie keeps 4x4. The two costs come last in the condition, so they are not computed when the
  // transform is not allowed.
  mb->bTransform8x8Flag =
      md->bTransform8x8Try && cache->bAllowTransform8x8 &&
      funcs->pfSa8d[BLOCK_16x16](cache->pEncMb[0], ss, cache->pMemPredLuma, 16) <
          funcs->pfSatd[BLOCK_16x16](cache->pEncMb[0], ss, cache->pMemPredLuma, 16);

  // Intra block copy slices code the luma block by block into its final reconstruction.
  if (!(ctx->pSvcParam->bEnableIBC && slice->bIbcSlice)) {
    // Places the prediction in the reconstruction before the residual coding. This copy may be the
    // aligned kernel, so both buffers need 16-byte alignment.
    funcs->pfCopy16x16(cache->pDecMb[0], layer->iCsStride[0], cache->pMemPredLuma, 16);
  }
  EncodeInterMbLuma(ctx, mb, cache);
  EncodeInterMbChroma(ctx, mb, cache);

  // A P-skip can stand in for this MB because nothing would be lost: there is no residual, and the
  // decoder derives the same vector and the first reference by itself.
  if (mb->uiMbType == MB_TYPE_16x16 && mb->uiCbp == 0 && md->uiRefIdx == 0) {
    // With intra block copy enabled the skip vector is the plain 16x16 predictor, the same one
    // MdTrySkip uses, so the two must be changed together.
    SMVUnitXY skip_mv = md->sMe[kMe16x16].sMvPred;
    if (!ctx->pSvcParam->bEnableIBC) PredictSkipMv(cache, &skip_mv);
    if (SameMv(skip_mv, mb->sP16x16Mv)) {
      mb->uiMbType = MB_TYPE_SKIP;
      mb->bTransform8x8Flag = false;
      SetMbQpFromSlice(ctx, mb, slice);
      // The skip SAD the picture keeps for its P-skip MBs, of the prediction (left unchanged by
      // the residual coding): only such an MB needs it.
      const int32_t css = layer->iEncStride[1];
      md->iSkipSadTotal = static_cast<int32_t>(
          funcs->pfSad[BLOCK_16x16](cache->pEncMb[0], ss, cache->pMemPredLuma, 16) +
          funcs->pfSad[BLOCK_8x8](cache->pEncMb[1], css, cache->pMemPredChroma, 8) +
          funcs->pfSad[BLOCK_8x8](cache->pEncMb[2], css, cache->pMemPredChroma + 64, 8));
    }
  }
  cache->bMbMvIsZero = mb->sP16x16Mv.iMvX == 0 && mb->sP16x16Mv.iMvY == 0;
}

// The luma test of the skip with the transform of the 8x8 checks (its stack blocks kept out of
// the 4x4 path).
__attribute__((noinline)) bool SkipLuma8x8QuantisesAway(SPikeEncoderContext* ctx, SModeDecision* md,
                                                        SMB* mb, SMbCache* cache,
                                                        const uint8_t* pred) {
  const SPikeFuncPtrList* funcs = ctx->pFuncList;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const int32_t ss = ctx->pCurDq->iEncStride[0];
  int16_t* coef = cache->pCoeffLevel;
  // This condition matches the first half of SkipLumaUses8x8. Screen content takes the 4x4
  // transform here even when the 8x8 one may be tried.
  if (md->bTransform8x8Try && param->iUsageType != SCREEN_CONTENT_REAL_TIME) {
    alignas(16) uint8_t src16[16 * kMbSourceStride];
    alignas(16) uint8_t pred32[16 * kMbCacheStride];
    // pfDct8x8Four takes no strides, so source and prediction are first copied into buffers with
    // the strides it expects. The unaligned copy is used because the source address follows the MB
    // position in the picture.
    funcs->pfCopy16x16Unaligned(src16, kMbSourceStride, cache->pEncMb[0], ss);
    funcs->pfCopy16x16Unaligned(pred32, kMbCacheStride, pred, 16);
    funcs->pfDct8x8Four(coef, src16, pred32);
  } else {
    for (int32_t q = 0; q < 4; ++q) {
      // Each quadrant fills 64 coefficients. Quadrant 3 goes to coefficient 192 and reads its
      // samples from 8 to the right and 8 rows down.
      funcs->pfDctFour4x4(coef + 64 * q, cache->pEncMb[0] + (q & 1) * 8 + (q >> 1) * 8 * ss, ss,
                          pred + (q & 1) * 8 + (q >> 1) * 8 * 16, 16);
    }
  }
  // Works from the coefficients left in the cache by either branch, which is why it takes no
  // prediction argument.
  return CheckSkipLumaResidual(ctx, mb, cache);
}

// Whether the skip's luma test transforms 8x8 blocks.
bool SkipLumaUses8x8(const SPikeEncoderContext* ctx, const SModeDecision* md) {
  const bool camera = ctx->pSvcParam->iUsageType != SCREEN_CONTENT_REAL_TIME;
  // The second half covers slices whose residual check itself works on 8x8 blocks, even when the
  // transform used for it is 4x4.
  return (md->bTransform8x8Try && camera) || SkipLumaCheckUses8x8(ctx);
}

// Whether the luma residual of the skip prediction quantises away.
bool SkipLumaQuantisesAway(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache,
                           const uint8_t* pred) {
  if (SkipLumaUses8x8(ctx, md)) return SkipLuma8x8QuantisesAway(ctx, md, mb, cache, pred);
  return CheckSkipLuma4x4(ctx, mb, cache, pred);
}

// Whether both chroma residuals of the skip prediction (Cb at 256, Cr at 320) quantise away.
bool SkipChromaQuantisesAway(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache,
                             const uint8_t* pred) {
  // The offsets follow from the layout of the prediction: 16 x 16 = 256 luma bytes, then 64 bytes
  // of Cb, so Cr starts at 320. Cr is not tested when Cb already fails.
  return CheckSkipChroma(ctx, mb, cache, 1, pred + 256) &&
         CheckSkipChroma(ctx, mb, cache, 2, pred + 320);
}

}  // namespace

// Needs a successful MdTrySkip for this MB beforehand, as the skip prediction is read from the
// cache.
void MdCodeAsSkip(SPikeEncoderContext* ctx, SMbCache* cache, SMB* mb) {
  CodeAsSkip(ctx, cache, mb);
}

// Lets other decision code enter after its own motion step. With skip set, the skip prediction and
// vector must already be in place; without it, the 16x16 record must be.
void MdDecideAfterMotion(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb,
                         bool skip) {
  DecideAfterMotion(ctx, md, cache, mb, skip);
}

bool SkipMvInRange(int32_t mb_x, int32_t mb_y, SMVUnitXY mv, int32_t mb_width, int32_t mb_height) {
  // The shift rounds down for negative vectors, so a fraction counts towards the outer side. In
  // the first column, -116 gives -29 and is accepted, while -117 gives -30 and is refused.
  const int32_t px = 16 * mb_x + (mv.iMvX >> 2);
  const int32_t py = 16 * mb_y + (mv.iMvY >> 2);
  return px >= -kSkipMarginBefore && px <= 16 * mb_width + kSkipMarginAfter &&
         py >= -kSkipMarginBefore && py <= 16 * mb_height + kSkipMarginAfter;
}

void MdUseReference(const SPikeEncoderContext* ctx, SMbCache* cache, const SMB* mb, SPicture* ref) {
  // The picture, its three sample pointers and the half-pel planes are changed together here.
  // Setting pRefPic alone would leave the searches reading from the old picture.
  cache->pRefPic = ref;
  const intptr_t x = mb->iMbX, y = mb->iMbY;
  // One MB is 16 luma rows and columns, so the factor 16 can be taken out: MB (3, 2) at stride 100
  // gives 16 * (3 + 200) = 3248, which is 32 rows plus 48 samples. Chroma does the same with 8.
  const intptr_t offset = 16 * (x + y * ref->iLineSize[0]);
  cache->pRefMb[0] = ref->pData[0] + offset;
  cache->pRefMb[1] = ref->pData[1] + 8 * (x + y * ref->iLineSize[1]);
  cache->pRefMb[2] = ref->pData[2] + 8 * (x + y * ref->iLineSize[2]);
  // The picture being coded is excluded even if it has planes, because its samples are still
  // changing.
  if (ref != CurrentOf(ctx) && ref->bSubPelReady && ref->pHalfPelPlanes[1] != nullptr) {
    // Plane 0 is the picture's own luma; the other three hold the interpolated half-pel positions
    // at the same offset.
    cache->pRefPlanes[0] = cache->pRefMb[0];
    for (int32_t i = 1; i < 4; ++i) cache->pRefPlanes[i] = ref->pHalfPelPlanes[i] + offset;
  } else {
    for (const uint8_t*& plane : cache->pRefPlanes) plane = nullptr;
  }
}

void MdInitInterMb(SPikeEncoderContext* ctx, SMbCache* cache, SMB* mb, int32_t first_mb) {
  SDqLayer* layer = ctx->pCurDq;
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SSlice* slice = SliceOf(cache);
  if (param->bEnableIBC) memset(slice->iCrossSearchGain, 0, sizeof(slice->iCrossSearchGain));
  SPicture* current = CurrentOf(ctx);
  cache->pEncSad = current->pMbSkipSad + mb->iMbXY;
  funcs->pfLoadNeighbourMotion(cache, mb, layer->iMbWidth, nullptr);
  SPicture* ref = ctx->eSliceType == I_SLICE ? current : ctx->pRefList0[0];
  MdUseReference(ctx, cache, mb, ref);
  // Just this search method gets a packed copy of the source, with a stride of 16; for the others
  // uiSrcCopy16 keeps older content.
  if (param->iMeMethod == 8) {
    funcs->pfCopy16x16Unaligned(cache->uiSrcCopy16, 16, cache->pEncMb[0], layer->iEncStride[0]);
  }
  cache->uiRefMbType = ref->uiRefMbType != nullptr ? ref->uiRefMbType[mb->iMbXY] : 0;
  cache->bMbMvIsZero = false;
  // Starts out allowed for each MB; CodeInterMb withdraws it when a quadrant is split.
  cache->bAllowTransform8x8 = true;
  mb->sP16x16Mv = {};
  current->sMvList[mb->iMbXY] = {};

  const int32_t range = ctx->iMvRange;
  const int32_t x = mb->iMbX;
  const int32_t y = mb->iMbY;
  const int32_t w = layer->iMbWidth;
  const int32_t h = layer->iMbHeight;
  // The window is relative to this MB, in whole pixels, and lets the block lie up to one MB
  // outside the picture within the vector range. For column 2 of 10 and a range of 64, x runs from
  // max(-48, -64) = -48 to min(128, 64) = 64.
  slice->sSearchWindowMin = {static_cast<int16_t>(std::max(-(x + 1) * 16, -range)),
                             static_cast<int16_t>(std::max(-(y + 1) * 16, -range))};
  slice->sSearchWindowMax = {static_cast<int16_t>(std::min((w - x) * 16, range)),
                             static_cast<int16_t>(std::min((h - y) * 16, range))};
  // The intra-block-copy window: the MV window with one slice; with several only for a slice
  // that starts a row of a partition that starts a row, from the slice's first row down to the
  // MB's own (the search itself keeps to the area already reconstructed).
  if (!param->bEnableIBC) return;
  // An empty window means there is nothing to copy from; the early returns below rely on it.
  // SearchReferences recognises it in P slices by a minimum y that is not negative.
  slice->sIbcWindowMin = {};
  slice->sIbcWindowMax = {};
  if (GetCurrentSliceNum(layer) <= 1) {
    slice->sIbcWindowMin = slice->sSearchWindowMin;
    slice->sIbcWindowMax = slice->sSearchWindowMax;
    return;
  }
  // The searches read a sample or more past the window's edge: with slices coded on several
  // threads that sample may belong to a slice another thread is writing, so those slices copy
  // nothing from the current picture.
  if (param->iMultipleThreadIdc >= 2) return;
  // The lower bound of 1 keeps the remainder defined when no active thread is counted.
  const int32_t partition = slice->iSliceIdx % std::max<int32_t>(ctx->iActiveThreadsNum, 1);
  if (first_mb % w != 0 || layer->FirstMbIdxOfPartition[partition] % w != 0) return;
  // The distance in pixels from this MB up to the slice's first row. With 10 MBs per row, a slice
  // starting at MB 40 begins in row 4, so an MB in row 6 gets -32 and one in row 4 gets 0.
  slice->sIbcWindowMin = {slice->sSearchWindowMin.iMvX,
                          static_cast<int16_t>(std::max((first_mb / w - y) * 16, -range))};
  slice->sIbcWindowMax = {slice->sSearchWindowMax.iMvX, 1};
}

// Builds the skip prediction in the cache and decides whether the MB can be left at that. On
// success the vector, reference indices and cost are written; on failure the MB's vectors and
// reference indices stay untouched, so callers can go on with another mode. With forced set, the
// distortion tests are passed over and just the vector can fail.
bool MdTrySkip(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache, bool forced) {
  const SPikeFuncPtrList* funcs = ctx->pFuncList;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const SDqLayer* layer = ctx->pCurDq;
  const SPicture* ref = ReferenceOf(cache);
  SMVUnitXY mv;
  // Cleared before the first return, so a value from an earlier test cannot trigger a forced skip.
  md->iSkipLumaSatd = -1;
  if (param->bEnableIBC) {
    // Intra block copy skips at the 16x16 predictor; from the current picture only a whole-pixel
    // vector that reaches the area already reconstructed.
    SSlice* slice = SliceOf(cache);
    slice->uiMvCandidateCount = 0;
    PredictMv(cache, 0, 4, 0, &mv, slice);
    if (ref == CurrentOf(ctx)) {
      // The limits are quarter pixels that round down to a full MB: -61 becomes -64, or 16 pixels.
      // The block must lie entirely above this MB, or entirely to its left and no lower; a y of up
      // to 3 rounds to 0.
      if (!(mv.iMvY <= -61 || (mv.iMvX <= -61 && mv.iMvY <= 3))) return false;
      mv = {static_cast<int16_t>(mv.iMvX & ~3), static_cast<int16_t>(mv.iMvY & ~3)};
      // Keep to the slice's window as the searches do: outside it lie other slices, which slice
      // threads may be writing while this one reads.
      const SMVUnitXY min = slice->sIbcWindowMin;
      const SMVUnitXY max = slice->sIbcWindowMax;
      const int32_t x = mv.iMvX >> 2;
      const int32_t y = mv.iMvY >> 2;
      if (x < min.iMvX || x > max.iMvX || y < min.iMvY || y > max.iMvY) return false;
    }
  } else {
    PredictSkipMv(cache, &mv);
  }
  if (!SkipMvInRange(mb->iMbX, mb->iMbY, mv, layer->iMbWidth, layer->iMbHeight)) return false;
  const int32_t rs = layer->iCsStride[0];
  const int32_t cs = layer->iCsStride[1];
  uint8_t* pred = cache->pSkipMb;
  if (cache->pRefPlanes[1] != nullptr) {
    // Ready half-pel planes spare the interpolation. In the other branch the pointer already
    // carries the whole-pixel part of the vector.
    funcs->sMcFuncs.LumaFromPlanes(pred, 16, cache->pRefPlanes, rs, mv.iMvX, mv.iMvY, 16, 16,
                                   nullptr);
  } else {
    funcs->sMcFuncs.LumaInterp(cache->pRefMb[0] + (mv.iMvY >> 2) * rs + (mv.iMvX >> 2), rs, pred,
                               16, mv.iMvX, mv.iMvY, 16, 16);
  }
  const int32_t ss = layer->iEncStride[0];
  const int32_t css = layer->iEncStride[1];
  const int32_t sad16 =
      static_cast<int32_t>(funcs->pfSad[BLOCK_16x16](cache->pEncMb[0], ss, pred, 16));
  // A function object, so that the SATD is computed just when it is asked for; most rejected skips
  // do without it.
  auto luma_cost = [&] {
    return md->bUseSadCost
               ? sad16
               : static_cast<int32_t>(funcs->pfSatd[BLOCK_16x16](cache->pEncMb[0], ss, pred, 16));
  };
  if (param->bRCFastConverge) md->iSkipLumaSatd = luma_cost();

  // The skip SAD the reference stored for this position. MBs that were not skipped stored 0, and
  // as the tests below ask for strictly greater, 0 never permits a skip.
  double threshold = ref->pMbSkipSad != nullptr ? ref->pMbSkipSad[mb->iMbXY] : 0;
  if (param->bMeExtraCandidates) {
    // A reference from a more distant temporal level tolerates more distortion: 900 becomes 1170
    // at distance 1, and distances above 2 use the same factor as 2.
    const int32_t distance = std::abs(ctx->uiTemporalId - ref->uiTemporalId);
    threshold *= kSkipTemporalFactor[std::min(distance, 2)];
  }
  const bool colocated_skip = ref->iPictureType == P_SLICE && cache->uiRefMbType == MB_TYPE_SKIP;
  // The skip SAD is at least the luma SAD: when that alone rules out every test on the sum, the
  // luma residual is tested before the chroma prediction is built (a refused skip leaves the
  // sum and the chroma prediction unread).
  const bool sum_may_decide = forced || sad16 == 0 || sad16 < md->iSkipSadPrediction ||
                              (colocated_skip && threshold > sad16);
  // With a predicted SAD of 500 and a luma SAD of 600, the sum cannot fall below 500 whatever
  // chroma adds, so just the residual can still justify the skip.
  if (!sum_may_decide && !SkipLumaQuantisesAway(ctx, md, mb, cache, pred)) return false;
  for (int32_t plane = 1; plane <= 2; ++plane) {
    // A quarter luma pixel is an eighth of a chroma pixel at half resolution, so the same vector
    // is shifted by 3 here for the whole-pixel part.
    funcs->sMcFuncs.ChromaInterp(cache->pRefMb[plane] + (mv.iMvY >> 3) * cs + (mv.iMvX >> 3), cs,
                                 pred + 256 + 64 * (plane - 1), 8, mv.iMvX, mv.iMvY, 8, 8);
  }
  uint32_t chroma_sad[2];
  funcs->pfSadChromaPair(cache->pEncMb[1], cache->pEncMb[2], css, pred + 256, pred + 320, 8,
                         chroma_sad);
  md->iSkipSadTotal = sad16 + static_cast<int32_t>(chroma_sad[0] + chroma_sad[1]);
  // Takes the skip without looking at the residual when the distortion is zero, below what the
  // neighbours suggest, or below what was accepted at this position in the reference.
  bool skip = sum_may_decide &&
              (forced || md->iSkipSadTotal == 0 || md->iSkipSadTotal < md->iSkipSadPrediction ||
               (colocated_skip && threshold > md->iSkipSadTotal));
  if (!skip) {
    // Without the sum's verdict the residual tests decide; the luma one already ran when the sum
    // could not decide. The 4x4 luma test, a pure score, costs more than the two chroma tests
    // together and rejects less often, so it runs last; the 8x8 one (which leaves its levels in
    // the coefficient buffer) keeps its place first.
    if (!sum_may_decide) {
      skip = SkipChromaQuantisesAway(ctx, mb, cache, pred);
    } else if (SkipLumaUses8x8(ctx, md)) {
      skip = SkipLuma8x8QuantisesAway(ctx, md, mb, cache, pred) &&
             SkipChromaQuantisesAway(ctx, mb, cache, pred);
    } else {
      skip =
          SkipChromaQuantisesAway(ctx, mb, cache, pred) && CheckSkipLuma4x4(ctx, mb, cache, pred);
    }
  }
  if (!skip) return false;

  // From here on the skip is certain. Writing the shared state any earlier would leave a refused
  // vector in the MB.
  md->uiRefIdx = 0;
  // The whole MB gets one vector, packed so that x and y are stored together. MdDecideInterMb
  // later reads it back from sMv[0].
  funcs->pfUpdateMbMv(mb->sMv, Pack(mv));
  std::memset(mb->pRefIndex, 0, 4);
  md->iLumaCostBest = luma_cost();
  if (md->bUseSadCost) *mb->pSadCost = sad16;
  mb->sP16x16Mv = mv;
  // The picture keeps the vector because later pictures use it as a candidate in MdSearch16x16.
  CurrentOf(ctx)->sMvList[mb->iMbXY] = mv;
  return true;
}

int32_t MdSearch16x16(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb) {
  const SDqLayer* layer = ctx->pCurDq;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SSlice* slice = SliceOf(cache);
  SMotionSearchRecord* rec = &md->sMe[kMe16x16];
  FillRecord(ctx, md, cache, rec, BLOCK_16x16, 0, 0);
  const SPicture* ref = ReferenceOf(cache);
  const int32_t w = layer->iMbWidth;
  const int32_t h = layer->iMbHeight;
  // At most six candidates into the emptied list, counted in a local: its capacity is not reached.
  static_assert(kMaxMvCandidates >= 6, "the 16x16 candidates fit the list");
  SMVUnitXY* const list = slice->sMvCandidates;
  uint32_t n = 0;
  auto append_unique = [&](SMVUnitXY mv) {
    // Linear search is fine for so few entries. Dropping duplicates saves the search from
    // measuring the same position twice.
    for (uint32_t i = 0; i < n; ++i) {
      if (SameMv(list[i], mv)) return;
    }
    list[n++] = mv;
  };
  // Without extra candidates the start vector leads the list, so the neighbours' vectors are
  // checked for equality with it.
  if (!param->bMeExtraCandidates) list[n++] = rec->sMvStart;
  if (mb->uiNeighborAvail & LEFT_MB_POS) append_unique((mb - 1)->sP16x16Mv);
  if (mb->uiNeighborAvail & TOP_MB_POS) append_unique((mb - w)->sP16x16Mv);
  if (ref->iPictureType == P_SLICE && ref->sMvList != nullptr) {
    const int32_t shift = slice->iTemporalScaleShift;
    auto scaled = [shift](SMVUnitXY v) {
      return SMVUnitXY{static_cast<int16_t>(v.iMvX >> shift),
                       static_cast<int16_t>(v.iMvY >> shift)};
    };
    // The MBs to the right and below are not coded yet in this picture, so their motion is taken
    // from the reference, scaled by the slice's temporal shift. The column and row tests keep the
    // index inside the picture.
    if (mb->iMbX < w - 1) append_unique(scaled(ref->sMvList[mb->iMbXY + 1]));
    if (mb->iMbY < h - 1) append_unique(scaled(ref->sMvList[mb->iMbXY + w]));
  }
  if (param->bMeExtraCandidates && (mb->uiNeighborAvail & TOPLEFT_MB_POS)) {
    list[n++] = (mb - w - 1)->sP16x16Mv;
  }
  // Until now the count was just in the local, so it has to be stored before the prediction and
  // the search that read the slice.
  slice->uiMvCandidateCount = n;
  PredictMv(cache, 0, 4, static_cast<int8_t>(md->uiRefIdx), &rec->sMvPred,
            param->bEnableIBC ? slice : nullptr);
  const int32_t cost = Search(ctx, rec, cache, 0);
  // The MB and the picture take the vector at once, since the next MBs use both as candidates. A
  // caller that rejects this result has to restore them, as MdDecideInterMb does.
  mb->sP16x16Mv = rec->sMvBest;
  CurrentOf(ctx)->sMvList[mb->iMbXY] = rec->sMvBest;
  return cost;
}

int32_t MdSearch16x8(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache) {
  SSlice* slice = SliceOf(cache);
  const int8_t ref = static_cast<int8_t>(md->uiRefIdx);
  int32_t total = 0;
  // The upper half goes first and is cached, because the lower half is predicted from it. Block 8
  // is the first scan block of the lower half.
  for (int32_t i = 0; i < 2; ++i) {
    SMotionSearchRecord* rec = &md->sMe[kMe16x8 + i];
    FillRecord(ctx, md, cache, rec, BLOCK_16x8, 0, 8 * i);
    StartCandidates(md, slice, rec);
    PredictMv16x8(cache, 8 * i, ref, &rec->sMvPred, ctx->pSvcParam->bEnableIBC ? slice : nullptr);
    total += Search(ctx, rec, cache, 0);
    CacheMotion16x8(cache, 8 * i, ref, rec->sMvBest);
  }
  return total;
}

int32_t MdSearch8x16(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache) {
  SSlice* slice = SliceOf(cache);
  const int8_t ref = static_cast<int8_t>(md->uiRefIdx);
  int32_t total = 0;
  // Same order as for 16x8, with the left half first; block 4 is where the right half starts in
  // scan order.
  for (int32_t i = 0; i < 2; ++i) {
    SMotionSearchRecord* rec = &md->sMe[kMe8x16 + i];
    FillRecord(ctx, md, cache, rec, BLOCK_8x16, 8 * i, 0);
    StartCandidates(md, slice, rec);
    PredictMv8x16(cache, 4 * i, ref, &rec->sMvPred, ctx->pSvcParam->bEnableIBC ? slice : nullptr);
    total += Search(ctx, rec, cache, 0);
    CacheMotion8x16(cache, 4 * i, ref, rec->sMvBest);
  }
  return total;
}

int32_t MdSearch8x8(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache) {
  SSlice* slice = SliceOf(cache);
  const int8_t ref = static_cast<int8_t>(md->uiRefIdx);
  int32_t total = 0;
  for (int32_t q = 0; q < 4; ++q) {
    SMotionSearchRecord* rec = &md->sMe[kMe8x8 + q];
    FillRecord(ctx, md, cache, rec, BLOCK_8x8, (q & 1) * 8, (q >> 1) * 8);
    // Screen content gives each quadrant the 16x16 result as a second starting point, so
    // MdSearch16x16 must have run for this MB.
    if (md->pCodingParam->bSccOpt) {
      slice->uiMvCandidateCount = 0;
      AddCandidate(slice, rec->sMvStart);
      AddCandidate(slice, md->sMe[kMe16x16].sMvBest);
    } else {
      StartCandidates(md, slice, rec);
    }
    PredictMvInOrder(cache, 4 * q, 2, ref, &rec->sMvPred, slice);
    // The static type of the quadrant picks the search variant. It is clamped because it serves as
    // an index and just entries 0 to 2 are meant.
    total += Search(ctx, rec, cache, std::clamp(md->uiBlockStaticType[q], 0, 2));
    CacheMotion8x8(cache, 4 * q, ref, rec->sMvBest);
  }
  return total;
}

// The three sub-searches write to separate records of the quadrant, so trying one shape does not
// destroy the result of another.
int32_t MdSearchSub4x4(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, int32_t q) {
  return SearchSub(ctx, md, cache, q, BLOCK_4x4);
}
int32_t MdSearchSub8x4(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, int32_t q) {
  return SearchSub(ctx, md, cache, q, BLOCK_8x4);
}
int32_t MdSearchSub4x8(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, int32_t q) {
  return SearchSub(ctx, md, cache, q, BLOCK_4x8);
}

int32_t MdChooseSub8x8(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb) {
  int32_t total = 0;
  for (int32_t q = 0; q < 4; ++q) {
    const int32_t c8 = static_cast<int32_t>(md->sMe[kMe8x8 + q].uiFinalCost);
    // The 4x4 search acts as a probe for the finer shapes, and its cost decides whether they are
    // tried at all.
    const int32_t c4 = MdSearchSub4x4(ctx, md, cache, q);
    int32_t cost = c8;
    mb->uiSubMbType[q] = SUB_MB_TYPE_8x8;
    // Four vectors have to be clearly cheaper. With an 8x8 cost of 1000, a 4x4 cost of 900 passes,
    // as 1000 > 990, while 950 does not, as its limit is 1045.
    if (c8 > 1.1 * c4) {
      mb->uiSubMbType[q] = SUB_MB_TYPE_4x4;
      cost = c4;
      const int32_t c84 = MdSearchSub8x4(ctx, md, cache, q);
      // Equal cost goes to 8x4, and below to 4x8, as both need fewer vectors than 4x4.
      if (c84 <= cost) {
        mb->uiSubMbType[q] = SUB_MB_TYPE_8x4;
        cost = c84;
      }
      const int32_t c48 = MdSearchSub4x8(ctx, md, cache, q);
      if (c48 <= cost) {
        mb->uiSubMbType[q] = SUB_MB_TYPE_4x8;
        cost = c48;
      }
    }
    total += cost;
  }
  return total;
}

// Expects best_cost to be the cost of the 16x16 choice already stored in the MB. When nothing
// beats it, type and cost stay as they are.
void MdChoosePartitions(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb,
                        int32_t best_cost) {
  ChooseAmongPartitions(ctx, md, cache, mb, best_cost);
  FinishSub8x8(ctx, md, cache, mb);
}

void MdChoosePartitionsByMask(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb,
                              int32_t best_cost) {
  // Without pre-processing's 8x8 SADs the four values stay zero (mask 15: P 16x16).
  static const int32_t kNoSads[4] = {};
  const int32_t* sads = kNoSads;
  const SVaaFrameInfo* vaa = ctx->pVaa;
  // The first test also guards the use of the analysis data, which is read just when it was
  // produced for this picture.
  if (!md->pCodingParam->bSkipVaaAnalysis && vaa != nullptr &&
      vaa->sVaaCalcInfo.sad8x8 != nullptr) {
    sads = vaa->sVaaCalcInfo.sad8x8[mb->iMbXY];
  }
  const uint8_t mask = ctx->pFuncList->pfInterVaaQuadrantMask(sads);
  // The mask has one bit per quadrant. 3 and 12 pair the upper or lower two, which suggests 16x8;
  // 5 and 10 pair the left or right two, which suggests 8x16; 6 and 9 pair a diagonal, which no
  // two-part split can follow, so 8x8 is tried.
  switch (mask) {
    case 15:
      return;
    case 3:
    case 12: {
      const int32_t c = MdSearch16x8(ctx, md, cache);
      // Unlike the choice among partitions, a tie here keeps 16x16.
      if (c < best_cost) {
        mb->uiMbType = MB_TYPE_16x8;
        md->iLumaCostBest = c;
      }
      break;
    }
    case 5:
    case 10: {
      const int32_t c = MdSearch8x16(ctx, md, cache);
      if (c < best_cost) {
        mb->uiMbType = MB_TYPE_8x16;
        md->iLumaCostBest = c;
      }
      break;
    }
    case 6:
    case 9: {
      const int32_t c = MdSearch8x8(ctx, md, cache);
      if (c < best_cost) {
        mb->uiMbType = MB_TYPE_8x8;
        SetAllSub8x8(mb);
        md->iLumaCostBest = c;
      }
      break;
    }
    default:
      // Reached when none, one or three of the bits are set. That gives no clear direction, so the
      // full comparison runs.
      ChooseAmongPartitions(ctx, md, cache, mb, best_cost);
      break;
  }
  FinishSub8x8(ctx, md, cache, mb);
}

bool MdTryIntraInInterMb(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache) {
  const int32_t c16 = MdDecideLuma16x16(ctx->pFuncList, ctx->pCurDq, cache, md->iMdLambda);
  const bool current = ReferenceOf(cache) == CurrentOf(ctx);
  // Against intra block copy, intra is judged at half its cost: 1000 competes as 500. The halved
  // value serves just this comparison, and the full cost is stored below.
  if ((current ? c16 * 10 / 20 : c16) >= md->iLumaCostBest) return false;
  mb->uiMbType = MB_TYPE_INTRA16x16;
  md->iLumaCostBest = c16;
  MdFinishIntraMb(ctx, md, mb, cache);
  return true;
}

namespace {

// The tree 4x4 decision without the texture gate; intra 4x4 when cheaper than the best.
void TryTree4x4(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache) {
  // The trial changes the MB's type and cost just when it wins, so on a tie the caller's 16x16
  // choice stands.
  const int32_t cost = MdDecideLuma4x4Tree(ctx, md, mb, cache);
  if (cost < md->iLumaCostBest) {
    mb->uiMbType = MB_TYPE_INTRA4x4;
    md->iLumaCostBest = cost;
  }
}

}  // namespace

bool MdTryIntraBeforeInter(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache,
                           int32_t* c16) {
  *c16 = MdDecideLuma16x16(ctx->pFuncList, ctx->pCurDq, cache, md->iMdLambda);
  // Settles on intra before any partition search when it is more than ten percent cheaper: with a
  // best cost of 1000, c16 must be below 900. The cost has been handed back by then, so the caller
  // has it in either case.
  if (!(0.9 * md->iLumaCostBest > *c16)) return false;
  mb->uiMbType = MB_TYPE_INTRA16x16;
  md->iLumaCostBest = *c16;
  TryTree4x4(ctx, md, mb, cache);
  MdCodeIntraMb(ctx, md, mb, cache);
  return true;
}

bool MdTryIntraAfterInter(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache,
                          int32_t c16) {
  // Saved because the trial below treats the MB as intra and writes its own type and cost.
  const uint32_t inter_type = mb->uiMbType;
  const int32_t inter_cost = md->iLumaCostBest;
  mb->uiMbType = MB_TYPE_INTRA16x16;
  md->iLumaCostBest = c16;
  // The 4x4 trial is costly and is left out when 16x16 intra is at least twice as expensive as
  // inter: for 1000, a c16 of 1900 still allows it and 2100 does not. Doubling in 64 bits avoids
  // overflow for a very large inter cost.
  if (c16 < 2 * static_cast<int64_t>(inter_cost)) TryTree4x4(ctx, md, mb, cache);
  // Inter has to be strictly cheaper, so a tie goes to intra.
  if (inter_cost < md->iLumaCostBest) {
    mb->uiMbType = inter_type;
    md->iLumaCostBest = inter_cost;
    return false;
  }
  // The 16x16 prediction may have been overwritten by the 4x4 trial's buffers: rebuild it.
  if (mb->uiMbType == MB_TYPE_INTRA16x16) {
    MdDecideLuma16x16(ctx->pFuncList, ctx->pCurDq, cache, md->iMdLambda);
  }
  MdCodeIntraMb(ctx, md, mb, cache);
  return true;
}

void MdRefineInterMb(SPikeEncoderContext* ctx, SSlice* slice, SModeDecision* md, SMB* mb,
                     SMbCache* cache) {
  const SPikeFuncPtrList* funcs = ctx->pFuncList;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const SDqLayer* layer = ctx->pCurDq;
  const int32_t ss = layer->iEncStride[0];
  const int32_t rs = layer->iCsStride[0];
  const int32_t cs = layer->iCsStride[1];
  const int8_t ref = static_cast<int8_t>(md->uiRefIdx);
  // Keeps the level inside the rows of the iteration table used further down.
  const int32_t refine = std::clamp(param->iSubPelRefine, 1, 7);
  const bool satd_reuse = funcs->pfFinalSatdCost == nullptr ? false : !md->bUseSadCost;
  SSlice* ibc_slice = param->bEnableIBC ? slice : nullptr;

  // One partition to refine: its search record, its size, its first scan block, its offset in luma
  // pixels and the slot for its predictor.
  struct Part {
    int32_t record;
    int32_t type;
    int32_t block;
    int32_t ox;
    int32_t oy;
    int32_t mvp_slot;
  };
  // Sixteen is the worst case: four quadrants, each split into four 4x4 blocks.
  Part parts[16];
  int32_t count = 0;
  const uint32_t type = mb->uiMbType;
  if (type == MB_TYPE_16x16) {
    parts[count++] = {kMe16x16, BLOCK_16x16, 0, 0, 0, 0};
  } else if (type == MB_TYPE_16x8) {
    parts[count++] = {kMe16x8, BLOCK_16x8, 0, 0, 0, 0};
    parts[count++] = {kMe16x8 + 1, BLOCK_16x8, 8, 0, 8, 1};
  } else if (type == MB_TYPE_8x16) {
    parts[count++] = {kMe8x16, BLOCK_8x16, 0, 0, 0, 0};
    parts[count++] = {kMe8x16 + 1, BLOCK_8x16, 4, 8, 0, 1};
  } else {
    // Handles the 8x8 types. An unsplit quadrant yields one entry from the 8x8 records and a split
    // one takes its entries from the sub-block records.
    for (int32_t q = 0; q < 4; ++q) {
      const SubLayout layout = SubLayoutOf(q, mb->uiSubMbType[q]);
      for (int32_t s = 0; s < layout.count; ++s) {
        int32_t ox;
        int32_t oy;
        int32_t block;
        SubBlockPlace(layout.type, q, s, &ox, &oy, &block);
        // Here the predictor slot is the raster position of the first 4x4 block, while the
        // two-part splits use slots 0 and 1.
        parts[count++] = {layout.first + s, layout.type, block, ox, oy, g_kuiScan4ToRaster[block]};
      }
    }
  }

  uint32_t sum_best = 0;
  uint32_t sum_final = 0;
  // Runs in coding order. The predictors are computed anew, because the trials left vectors of
  // other shapes in the cache and each refinement may move a neighbour's vector. The 16x16
  // predictor depends on nothing inside the MB and is kept.
  for (int32_t i = 0; i < count; ++i) {
    const Part& p = parts[i];
    SMotionSearchRecord* rec = &md->sMe[p.record];
    if (p.type == BLOCK_16x8) {
      if (ibc_slice != nullptr) slice->uiMvCandidateCount = 0;
      PredictMv16x8(cache, p.block, ref, &rec->sMvPred, ibc_slice);
    } else if (p.type == BLOCK_8x16) {
      if (ibc_slice != nullptr) slice->uiMvCandidateCount = 0;
      PredictMv8x16(cache, p.block, ref, &rec->sMvPred, ibc_slice);
    } else if (p.type != BLOCK_16x16) {
      if (ibc_slice != nullptr) slice->uiMvCandidateCount = 0;
      const int32_t width = (p.type == BLOCK_8x8 || p.type == BLOCK_8x4) ? 2 : 1;
      PredictMvInOrder(cache, p.block, width, ref, &rec->sMvPred, ibc_slice);
    }
    uint8_t* out = cache->pMemPredLuma + p.oy * 16 + p.ox;
    const int32_t w = kWidth[p.type];
    const int32_t h = kHeight[p.type];
    // The extended refinement needs a level above 1, quarter-pel refinement and ready planes, and
    // never runs on the current picture, whose planes are null.
    if (refine > 1 && md->bQpelRefine && !rec->bRefIsCurrent && rec->pRefPlanes[1] != nullptr) {
      RefineSubPelExtended(slice, funcs, rec, ss, rs, g_kuiSubPelIterations[refine][0],
                           g_kuiSubPelIterations[refine][1], true);
      // This refinement finds just the vector, so the prediction is fetched afterwards. The plain
      // refinement is given the output buffer itself.
      funcs->sMcFuncs.LumaFromPlanes(out, 16, rec->pRefPlanes, rs, rec->sMvBest.iMvX,
                                     rec->sMvBest.iMvY, w, h, nullptr);
    } else {
      // The planes are interpolated anew for each partition: one area serves them all.
      uint8_t* planes[4];
      SetRefinePlanes(planes, cache, 0);
      RefineSubPelPlain(ctx, out, 16, rec, planes, w, h, ss, rs, satd_reuse);
    }
    const SMVUnitXY mv = rec->sMvBest;
    switch (p.type) {
      case BLOCK_16x16:
        UpdateMotion16x16(cache, mb, p.block, ref, mv);
        mb->sP16x16Mv = mv;
        // Replaces the whole-pixel search result in the picture's list with the refined vector.
        CurrentOf(ctx)->sMvList[mb->iMbXY] = mv;
        break;
      case BLOCK_16x8:
        UpdateMotion16x8(cache, mb, p.block, ref, mv);
        break;
      case BLOCK_8x16:
        UpdateMotion8x16(cache, mb, p.block, ref, mv);
        break;
      case BLOCK_8x8:
        UpdateMotion8x8(cache, mb, p.block, ref, mv);
        break;
      case BLOCK_4x4:
        UpdateMotion4x4(cache, mb, p.block, ref, mv);
        break;
      case BLOCK_8x4:
        UpdateMotion8x4(cache, mb, p.block, ref, mv);
        break;
      default:
        UpdateMotion4x8(cache, mb, p.block, ref, mv);
        break;
    }
    cache->sMbMvp[p.mvp_slot] = rec->sMvPred;
    for (int32_t plane = 1; plane <= 2; ++plane) {
      // Offsets and sizes are halved for chroma: an 8x4 partition at (8, 4) becomes a 4x2 block at
      // (4, 2), moved by the whole-pixel part of the vector.
      const uint8_t* src =
          cache->pRefMb[plane] + (p.oy / 2) * cs + p.ox / 2 + (mv.iMvY >> 3) * cs + (mv.iMvX >> 3);
      funcs->sMcFuncs.ChromaInterp(
          src, cs, cache->pMemPredChroma + 64 * (plane - 1) + (p.oy / 2) * 8 + p.ox / 2, 8, mv.iMvX,
          mv.iMvY, w / 2, h / 2);
    }
    sum_best += rec->uiBestCost;
    sum_final += rec->uiFinalCost;
  }
  *mb->pSadCost = static_cast<int32_t>(sum_best);
  // The reported cost uses the measure the search was run with, so that it stays comparable with
  // the intra costs.
  md->iLumaCostBest = static_cast<int32_t>(md->bUseSadCost ? sum_best : sum_final);
}

namespace {

// The 16x16 search against every reference index; the cheapest (the first on ties) stays in the
// MD record, the MB and the MB cache. I slices search the current picture alone; P slices with
// intra block copy search it after their references while the copy window reaches above the MB.
void SearchReferences(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb) {
  SSlice* slice = SliceOf(cache);
  SPicture* current = CurrentOf(ctx);
  const bool p_slice = ctx->eSliceType == P_SLICE;
  int32_t count = 1;
  if (p_slice) {
    count = ctx->iNumRef0;
    // The current picture comes after the list, at index iNumRef0, and is added just when the
    // slice expects it at exactly that index.
    if (ctx->pSvcParam->bEnableIBC && slice->bIbcSlice && slice->iCurrentRefIdx == count &&
        slice->sIbcWindowMin.iMvY < 0) {
      ++count;
    }
  }
  SMotionSearchRecord* rec = &md->sMe[kMe16x16];
  // The best record so far, saved only when a later search is about to overwrite it (with a
  // single reference, never).
  static_assert(std::is_trivially_copyable<SMotionSearchRecord>::value, "saved as bytes");
  // Raw storage avoids constructing a record that is never used when there is one reference.
  alignas(SMotionSearchRecord) unsigned char best_rec[sizeof(SMotionSearchRecord)];
  bool best_saved = true;
  SPicture* best_pic = nullptr;
  int32_t best_idx = 0;
  int32_t best_cost = INT32_MAX;
  int32_t best_sad_prediction = 0;
  for (int32_t r = 0; r < count; ++r) {
    SPicture* pic = p_slice && r < ctx->iNumRef0 ? ctx->pRefList0[r] : current;
    // Without intra block copy the unfinished picture is no reference. If it was the sole choice,
    // no search runs and the cost stays at INT32_MAX.
    if (pic == current && !slice->bIbcSlice) continue;
    // True just when the last search was the best so far and its result still lies in the live
    // record, which the coming search would overwrite.
    if (!best_saved) {
      std::memcpy(best_rec, rec, sizeof(best_rec));
      best_saved = true;
    }
    if (cache->pRefPic != pic) MdUseReference(ctx, cache, mb, pic);
    md->uiRefIdx = static_cast<int8_t>(r);
    // One byte for each quadrant, all set to the same index. This has to precede the neighbour SAD
    // prediction and the search for this reference.
    std::memset(mb->pRefIndex, r, 4);
    if (!ctx->pSvcParam->bMeExtraCandidates) {
      PredictNeighbourSad(cache->iRefIndexCache, cache->iSadCost, static_cast<int8_t>(r),
                          &md->iSadPrediction);
    }
    const int32_t cost = MdSearch16x16(ctx, md, cache, mb);
    // The null test lets the first search win even at a cost of INT32_MAX; the strict comparison
    // gives ties to the lower index.
    if (best_pic == nullptr || cost < best_cost) {
      best_pic = pic;
      best_idx = r;
      best_cost = cost;
      best_saved = false;
      best_sad_prediction = md->iSadPrediction;
    }
  }
  md->iLumaCostBest = best_cost;
  if (best_pic == nullptr || best_pic == cache->pRefPic) return;
  // A later index searched last: the winner's state comes back.
  MdUseReference(ctx, cache, mb, best_pic);
  std::memcpy(rec, best_rec, sizeof(best_rec));
  md->uiRefIdx = static_cast<int8_t>(best_idx);
  std::memset(mb->pRefIndex, best_idx, 4);
  md->iSadPrediction = best_sad_prediction;
  mb->sP16x16Mv = rec->sMvBest;
  current->sMvList[mb->iMbXY] = rec->sMvBest;
}

}  // namespace

void MdStartInterDecision(SModeDecision* md, SMB* mb) {
  md->uiRefIdx = 0;
  // The largest value lets any real cost win the first comparison.
  md->iLumaCostBest = INT32_MAX;
  md->iChromaCost = INT32_MAX;
  md->iSkipSadTotal = INT32_MAX;
  md->iSkipLumaSatd = -1;  // set only by this MB's own skip test
  mb->uiMbType = MB_TYPE_16x16;
  SetAllSub8x8(mb);
}

void MdDecideInterMb(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SSlice* slice = SliceOf(cache);
  const int32_t w = ctx->pCurDq->iMbWidth;
  // The background check only clears this; the neighbours are read once it has not decided.
  bool all_skipped = true;
  MdStartInterDecision(md, mb);
  // A true result means the check has decided and finished the MB, so nothing more may be done to
  // it.
  if (funcs->pfMdBackgroundCheck != nullptr &&
      funcs->pfMdBackgroundCheck(ctx, md, slice, mb, cache, &all_skipped)) {
    return;
  }
  const uint8_t avail = mb->uiNeighborAvail;
  // The availability bit is tested first, because the neighbour's address can lie outside the MB
  // array at the picture's edge.
  auto skipped = [&](uint8_t bit, int32_t offset) {
    return (avail & bit) != 0 && (mb + offset)->uiMbType == MB_TYPE_SKIP;
  };
  const bool left = skipped(LEFT_MB_POS, -1);
  const bool top = skipped(TOP_MB_POS, -w);
  const bool top_left = skipped(TOPLEFT_MB_POS, -w - 1);
  const bool top_right = skipped(TOPRIGHT_MB_POS, -w + 1);
  all_skipped = all_skipped && left && top && top_left && top_right;
  const bool any_skipped = left || top || top_left || top_right;
  if (!(param->bEnableIBC && slice->bIbcSlice) && funcs->pfMdSceneChangeSkip != nullptr &&
      funcs->pfMdSceneChangeSkip(ctx, md, cache, mb)) {
    return;
  }

  const SPicture* ref = ReferenceOf(cache);
  const bool colocated_skip =
      cache->uiRefMbType == MB_TYPE_SKIP || cache->uiRefMbType == MB_TYPE_BACKGROUND;
  const bool all_available = (avail & 0x0F) == 0x0F;
  // The skip test costs a prediction, so it is run when something points to a skip: screen
  // content, a skipped MB at the same place in a P reference, or a skipped neighbour. With extra
  // candidates a missing neighbour is enough too.
  const bool try_skip = param->bSccOpt || (ref->iPictureType == P_SLICE && colocated_skip) ||
                        (param->bMeExtraCandidates ? (any_skipped || !all_available) : any_skipped);
  if (try_skip) {
    // Has to run before the skip test, which compares its distortion with this prediction.
    PredictSkipSad(ctx, cache->iRefIndexCache, cache->uiNeighborSkip, cache->iSadCostSkip, 0,
                   &md->iSkipSadPrediction);
    if (MdTrySkip(ctx, md, mb, cache, false)) {
      // When everything around is skipped as well, the MB is closed here without an intra or
      // motion trial.
      if (all_skipped) {
        CodeAsSkip(ctx, cache, mb);
        return;
      }
      if (!param->bEnableIBC && param->bMeExtraCandidates) {
        const int32_t c16 = MdSearch16x16(ctx, md, cache, mb);
        // Motion must beat the skip by a small margin: for a skip cost of 1000, a search cost of
        // 998 wins (999.996) and 999 does not (1000.998).
        if (md->iLumaCostBest > 1.002 * c16) {
          md->iLumaCostBest = c16;
          mb->uiMbType = MB_TYPE_16x16;
          DecideAfterMotion(ctx, md, cache, mb, false);
          return;
        }
        // The skip MV stays the MB's.
        mb->sP16x16Mv = mb->sMv[0];
        CurrentOf(ctx)->sMvList[mb->iMbXY] = mb->sMv[0];
      }
      DecideAfterMotion(ctx, md, cache, mb, true);
      return;
    }
  }
  // Reached when no skip was tried or the test refused it; the reference set up for the MB may be
  // replaced here by a better one.
  SearchReferences(ctx, md, cache, mb);
  mb->uiMbType = MB_TYPE_16x16;
  DecideAfterMotion(ctx, md, cache, mb, false);
}

void MdStoreMbTypeAndSkipSad(SPicture* current, const SMbCache* /*cache*/, const SMB* mb,
                             const SModeDecision* md) {
  // Stores 0 for every other type, so a later picture does not take an old total for a skip
  // threshold.
  current->pMbSkipSad[mb->iMbXY] = mb->uiMbType == MB_TYPE_SKIP ? md->iSkipSadTotal : 0;
  current->uiRefMbType[mb->iMbXY] = mb->uiMbType;
}

void MdCodeWithGivenMv(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache,
                       bool qp_flag, SMVUnitXY mv) {
  md->uiRefIdx = 0;
  SMVUnitXY skip_mv;
  PredictSkipMv(cache, &skip_mv);
  // A skip is possible just when the given vector is the one the decoder would derive; the test is
  // forced, since the decision has already been made by the caller.
  if (qp_flag && SameMv(skip_mv, mv) && MdTrySkip(ctx, md, mb, cache, true)) {
    CodeAsSkip(ctx, cache, mb);
    return;
  }
  SSlice* slice = SliceOf(cache);
  const SDqLayer* layer = ctx->pCurDq;
  SMotionSearchRecord* rec = &md->sMe[kMe16x16];
  FillRecord(ctx, md, cache, rec, BLOCK_16x16, 0, 0);
  slice->uiMvCandidateCount = 0;
  // Predicted here because MdRefineInterMb reuses the 16x16 predictor instead of computing it.
  PredictMv(cache, 0, 4, 0, &rec->sMvPred, ctx->pSvcParam->bEnableIBC ? slice : nullptr);
  rec->sMvBest = mv;
  // Points at the whole-pixel position of the vector, where a search would have left it; the
  // refinement starts from there.
  rec->pRefBest = rec->pRefColocated + (mv.iMvY >> 2) * layer->iCsStride[0] + (mv.iMvX >> 2);
  const uint32_t sad = ctx->pFuncList->pfSad[BLOCK_16x16](cache->pEncMb[0], layer->iEncStride[0],
                                                          rec->pRefBest, layer->iCsStride[0]);
  // No search ran, so the fields it would have filled all take the plain SAD.
  rec->uiBestCost = rec->uiFinalCost = rec->uiSadPredOrSatd = sad;
  if (md->bUseSadCost) *mb->pSadCost = static_cast<int32_t>(sad);
  md->iLumaCostBest = static_cast<int32_t>(sad);
  mb->uiMbType = MB_TYPE_16x16;
  SetAllSub8x8(mb);
  mb->sP16x16Mv = mv;
  CurrentOf(ctx)->sMvList[mb->iMbXY] = mv;
  // The vector is still refined here, and the MB can become a P-skip if no residual remains at the
  // skip vector.
  CodeInterMb(ctx, md, cache, mb);
}

}  // namespace PikeEnc
