/*
 * Decides screen-content macroblocks with the help of what pre-processing found out about them.
 * The skip path loads an MB's four 8x8 marks, and when they agree on unchanged in place or
 * unchanged at the scroll offset, and the chroma comparison does not object, codes the MB directly
 * at that vector. The partition path searches 8x8 blocks where the quadrant SADs call for it and
 * joins equal vectors into 8x16 or 16x8. Results travel in the mode decision record: the marks,
 * the motion records and the best luma cost.
 */
#include "codec/h264/encoder/screen_mode_decision.h"

#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/inter_mode_decision.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/md_helpers.h"
#include "codec/h264/encoder/mode_decision.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/pre_process.h"

namespace PikeEnc {
namespace {

constexpr int32_t kStaticBlock = 1;    // unchanged at the same place
constexpr int32_t kScrolledBlock = 2;  // unchanged at the scrolled place
// Below this QP with bSccOpt the skip is left to the normal decision.
constexpr int32_t kSccOptMinSkipQp = 15;

bool AllOfType(const SModeDecision* md, int32_t type) {
  for (int32_t t : md->uiBlockStaticType) {
    if (t != type) return false;
  }
  return true;
}

// Both chroma blocks of the MB equal the picture's 8x8 chroma blocks at (cx, cy).
bool ChromaUnchanged(const SPikeEncoderContext* ctx, const SMbCache* cache, const SPicture* pic,
                     int32_t cx, int32_t cy) {
  const PSampleCostFunc sad = ctx->pFuncList->pfSad[BLOCK_8x8];
  const int32_t css = ctx->pCurDq->iEncStride[1];
  for (int32_t plane = 1; plane <= 2; ++plane) {
    const int32_t stride = pic->iLineSize[plane];
    if (sad(cache->pEncMb[plane], css, pic->pData[plane] + cy * stride + cx, stride) != 0) {
      return false;
    }
  }
  return true;
}

bool JudgeStaticSkip(const SPikeEncoderContext* ctx, const SMB* mb, const SMbCache* cache,
                     const SModeDecision* md) {
  const SPicture* pic = ctx->pVaa->sScreenRef.pPicture;
  return AllOfType(md, kStaticBlock) && pic != nullptr &&
         ChromaUnchanged(ctx, cache, pic, 8 * mb->iMbX, 8 * mb->iMbY);
}

bool JudgeScrollSkip(const SPikeEncoderContext* ctx, const SMB* mb, const SMbCache* cache,
                     const SModeDecision* md) {
  const DudoZE::VpScrollInfo& scroll = ctx->pVaa->sScrollDetectInfo;
  if (!scroll.bScrollDetectFlag || !AllOfType(md, kScrolledBlock)) return false;
  const SPicture* pic = ctx->pVaa->sScreenRef.pPicture;
  if (pic == nullptr) return true;
  const int32_t x = 16 * mb->iMbX + scroll.iScrollMvX;
  const int32_t y = 16 * mb->iMbY + scroll.iScrollMvY;
  const SDqLayer* layer = ctx->pCurDq;
  // The scrolled 16x16 block must lie wholly inside the layer, or the chroma comparison would read
  // outside the picture area. In a layer 10 MBs wide, x may be at most 144.
  if (x < 0 || x > 16 * (layer->iMbWidth - 1) || y < 0 || y > 16 * (layer->iMbHeight - 1)) {
    return false;
  }
  // Chroma has half the luma resolution: MB column 2 with a scroll of 8 is luma x 40 and chroma x
  // 20.
  return ChromaUnchanged(ctx, cache, pic, 8 * mb->iMbX + scroll.iScrollMvX / 2,
                         8 * mb->iMbY + scroll.iScrollMvY / 2);
}

bool TryStaticTypeSkip(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache,
                       int32_t index) {
  const bool judged =
      index == 0 ? JudgeStaticSkip(ctx, mb, cache, md) : JudgeScrollSkip(ctx, mb, cache, md);
  if (!judged) return false;
  const SPicture* ref = cache->pRefPic;
  // Without stored MB QPs the current QP stands in, which makes the difference 0 and the flag
  // true.
  const int32_t ref_qp = ref->pRefMbQp != nullptr ? ref->pRefMbQp[mb->iMbXY] : mb->uiLumaQp;
  // From a reference QP of 27 upward the gap decides: 32 against a current QP of 27 passes, 33
  // against 27 does not.
  const bool qp_flag = ref_qp < 27 || ref_qp - mb->uiLumaQp < 6;
  const DudoZE::VpScrollInfo& scroll = ctx->pVaa->sScrollDetectInfo;
  // The scroll is detected in whole pixels while the coded vector is in quarter pixels, so a
  // scroll of -12 becomes -48.
  const SMVUnitXY mv = index == 0 ? SMVUnitXY{0, 0}
                                  : SMVUnitXY{static_cast<int16_t>(4 * scroll.iScrollMvX),
                                              static_cast<int16_t>(4 * scroll.iScrollMvY)};
  MdCodeWithGivenMv(ctx, md, mb, cache, qp_flag, mv);
  ++reinterpret_cast<SSlice*>(cache)->iStaticTypeSkipMbs[index];  // the cache starts the slice
  return true;
}

bool SameMv(SMVUnitXY a, SMVUnitXY b) { return a.iMvX == b.iMvX && a.iMvY == b.iMvY; }

}  // namespace

// The hint stays in whole pixels, unlike the vector coded by the scrolled skip, which is
// multiplied by 4.
void MdSetScrollMv(SVaaFrameInfo* vaa, SModeDecision* md) {
  const SMVUnitXY scroll = {static_cast<int16_t>(vaa->sScrollDetectInfo.iScrollMvX),
                            static_cast<int16_t>(vaa->sScrollDetectInfo.iScrollMvY)};
  md->sMe[kMe16x16].sMvScroll = scroll;
  for (int32_t q = 0; q < 4; ++q) md->sMe[kMe8x8 + q].sMvScroll = scroll;
}

bool MdSceneChangeSkip(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb) {
  // Cleared first, so that each early return leaves 0, which matches neither the static nor the
  // scrolled type, and no marks of a previous MB survive.
  for (int32_t& t : md->uiBlockStaticType) t = 0;
  if (ctx->eSliceType == I_SLICE) return false;
  const SVaaFrameInfo* vaa = ctx->pVaa;
  const SDqLayer* layer = ctx->pCurDq;
  // The marks compare the source with the chosen reference's source: they hold only while that
  // is the reference being coded against.
  const uint8_t* marks = vaa->bScreenRefSelected ? vaa->sScreenRef.pBlockStaticIdc : nullptr;
  if (marks == nullptr || cache->pRefPic == nullptr ||
      cache->pRefPic->iFrameNum != vaa->iScreenRefFrameNum) {
    return false;
  }
  const int32_t columns = 2 * layer->iMbWidth;
  // The marks form a raster with two entries per MB in each direction. With 10 MBs per row, MB (3,
  // 2) starts at 2 * 2 * 20 + 6 = 86 and owns entries 86, 87, 106 and 107.
  const uint8_t* top = marks + 2 * mb->iMbY * columns + 2 * mb->iMbX;
  md->uiBlockStaticType[0] = top[0];
  md->uiBlockStaticType[1] = top[1];
  md->uiBlockStaticType[2] = top[columns];
  md->uiBlockStaticType[3] = top[columns + 1];
  // Tested after the types are stored, so they remain in the record even when the skip is
  // declined.
  if (md->pCodingParam->bSccOpt && mb->uiLumaQp < kSccOptMinSkipQp) return false;
  return TryStaticTypeSkip(ctx, md, mb, cache, 0) || TryStaticTypeSkip(ctx, md, mb, cache, 1);
}

void MdChoosePartitionsOnScreen(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache,
                                SMB* mb, int32_t best_cost) {
  static const int32_t kNoSads[4] = {};  // equal SADs: mask 15
  const SVaaFrameInfo* vaa = ctx->pVaa;
  const int32_t* sads = vaa != nullptr && vaa->sVaaCalcInfo.sad8x8 != nullptr
                            ? vaa->sVaaCalcInfo.sad8x8[mb->iMbXY]
                            : kNoSads;
  const SDqLayer* layer = ctx->pCurDq;
  const bool block_copy = ctx->pSvcParam->bEnableIBC && cache->pRefPic == layer->pDecPic;
  // Equal quadrants end the decision here, and so do missing SADs. An MB that copies from the
  // picture being coded goes on regardless of the mask.
  if (ctx->pFuncList->pfInterVaaQuadrantMask(sads) == 15 && !block_copy) return;
  const int32_t c8 = MdSearch8x8(ctx, md, cache);
  // A tie keeps the earlier decision; MB type and best cost have not been touched yet.
  if (c8 >= best_cost) return;
  mb->uiMbType = MB_TYPE_8x8;
  for (uint8_t& t : mb->uiSubMbType) t = SUB_MB_TYPE_8x8;
  int32_t best = c8;
  if (md->pCodingParam->bEnableSub8x8Partition) best = MdChooseSub8x8(ctx, md, cache, mb);
  bool all_8x8 = true;
  for (uint8_t t : mb->uiSubMbType) all_8x8 = all_8x8 && t == SUB_MB_TYPE_8x8;
  // Merging works on one vector per quadrant, so a single quadrant split further rules it out.
  if (all_8x8) MdMerge8x8Partitions(cache, md, mb, reinterpret_cast<SSlice*>(cache));
  md->iLumaCostBest = best;
}

void MdMerge8x8Partitions(SMbCache* cache, SModeDecision* md, SMB* mb, SSlice* slice) {
  const SMotionSearchRecord* q = &md->sMe[kMe8x8];
  const bool columns = SameMv(q[0].sMvBest, q[2].sMvBest) && SameMv(q[1].sMvBest, q[3].sMvBest);
  const bool rows = SameMv(q[0].sMvBest, q[1].sMvBest) && SameMv(q[2].sMvBest, q[3].sMvBest);
  // Both patterns hold only when all four vectors are equal. Vectors a, b, a, b in raster order
  // give two columns, a, a, b, b two rows, and a, b, b, a neither.
  if (columns == rows) return;  // one MV, or no pair: P 8x8 stays
  const int8_t ref = md->uiRefIdx;
  for (int32_t i = 0; i < 2; ++i) {
    // Column i is quadrants i and i + 2; row i is quadrants 2i and 2i + 1.
    const SMotionSearchRecord& first = q[columns ? i : 2 * i];
    const SMotionSearchRecord& second = q[columns ? i + 2 : 2 * i + 1];
    SMotionSearchRecord* rec = &md->sMe[(columns ? kMe8x16 : kMe16x8) + i];
    *rec = first;
    rec->uiBlockType = static_cast<uint8_t>(columns ? BLOCK_8x16 : BLOCK_16x8);
    // The merged record starts as a copy of its first quadrant, so the second one's costs are
    // added: 300 and 280 become 580.
    rec->uiBestCost = first.uiBestCost + second.uiBestCost;
    rec->uiFinalCost = first.uiFinalCost + second.uiFinalCost;
    if (slice->bIbcOn) slice->uiMvCandidateCount = 0;
    if (columns) {
      // The copied predictor belonged to an 8x8 block and is derived again for the new shape. The
      // index counts 4x4 blocks in coding order, where the right column starts at 4 and the lower
      // row at 8.
      PredictMv8x16(cache, 4 * i, ref, &rec->sMvPred, slice);
    } else {
      PredictMv16x8(cache, 8 * i, ref, &rec->sMvPred, slice);
    }
  }
  mb->uiMbType = columns ? MB_TYPE_8x16 : MB_TYPE_16x8;
}

}  // namespace PikeEnc
