#include "codec/h264/encoder/background_decision.h"

#include <cstring>

#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/inter_mode_decision.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mb_encode.h"
#include "codec/h264/encoder/md_helpers.h"
#include "codec/h264/encoder/mode_decision.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/pre_process.h"

namespace PikeEnc {
namespace {

constexpr uint32_t kIntraTypeMask = 0x207;
// A reference MB coded at a QP below this, or at most 3 above the MB's, is good enough to keep.
constexpr int32_t kKeepRefQp = 27;
constexpr int32_t kKeepRefQpStep = 4;
// Skip-SAD levels above which the neighbours' or the reference's skip cost speaks against it.
constexpr int32_t kSkipSadFloor = 128;
// Largest chroma SAD8x8 of an MB kept at MV (0, 0).
constexpr int32_t kMaxChromaSad = 640;

bool IsBackground(const int8_t* flags, const SMB* mb, uint8_t bit, int32_t offset) {
  return (mb->uiNeighborAvail & bit) != 0 && flags[mb->iMbXY + offset] != 0;
}

// Copies a background-skipped MB's area from the reference source that background detection
// compared against into the current source, which the next frame is analysed against. Each MB
// writes only its own area.
void CopyBackgroundMb(const SPikeEncoderContext* ctx, const SMB* mb) {
  const SVaaFrameInfo* vaa = ctx->pVaa;
  if (vaa == nullptr) return;
  const SVaaPlanes& from = vaa->sBackgroundPictures[0];
  const SVaaPlanes& to = vaa->sBackgroundPictures[1];
  if (from.pData[0] == nullptr || to.pData[0] == nullptr) return;
  const SPikeFuncPtrList* funcs = ctx->pFuncList;
  const intptr_t x = mb->iMbX;
  const intptr_t y = mb->iMbY;
  funcs->pfCopy16x16Unaligned(to.pData[0] + 16 * (x + y * to.iStride[0]), to.iStride[0],
                              from.pData[0] + 16 * (x + y * from.iStride[0]), from.iStride[0]);
  funcs->pfCopy8x8(to.pData[1] + 8 * (x + y * to.iStride[1]), to.iStride[1],
                   from.pData[1] + 8 * (x + y * from.iStride[1]), from.iStride[1]);
  funcs->pfCopy8x8(to.pData[2] + 8 * (x + y * to.iStride[2]), to.iStride[2],
                   from.pData[2] + 8 * (x + y * from.iStride[2]), from.iStride[2]);
}

}  // namespace

bool MdBackgroundCheck(SPikeEncoderContext* ctx, SModeDecision* md, SSlice* slice, SMB* mb,
                       SMbCache* cache, bool* all_skipped) {
  const int8_t* flags = ctx->pVaa != nullptr ? ctx->pVaa->pVaaBackgroundMbFlag : nullptr;
  if (ctx->eSliceType == I_SLICE || flags == nullptr) return false;
  const SDqLayer* layer = ctx->pCurDq;
  const int32_t w = layer->iMbWidth;
  if (IsBackground(flags, mb, LEFT_MB_POS, -1) || IsBackground(flags, mb, TOP_MB_POS, -w) ||
      IsBackground(flags, mb, TOPRIGHT_MB_POS, -w + 1)) {
    *all_skipped = false;
  }
  const SPicture* ref = cache->pRefPic;
  const int32_t ref_qp = ref->pRefMbQp[mb->iMbXY];
  if (flags[mb->iMbXY] == 0 || (cache->uiRefMbType & kIntraTypeMask) != 0 ||
      !(ref_qp < kKeepRefQp || ref_qp - mb->uiLumaQp < kKeepRefQpStep)) {
    return false;
  }
  uint32_t chroma_sad[2];
  ctx->pFuncList->pfSadChromaPair(cache->pEncMb[1], cache->pEncMb[2], layer->iEncStride[1],
                                  cache->pRefMb[1], cache->pRefMb[2], layer->iCsStride[1],
                                  chroma_sad);
  const int32_t cb = static_cast<int32_t>(chroma_sad[0]);
  const int32_t cr = static_cast<int32_t>(chroma_sad[1]);
  PredictSkipSad(ctx, cache->iRefIndexCache, cache->uiNeighborSkip, cache->iSadCostSkip, 0,
                 &md->iSkipSadPrediction);
  if (md->iSkipSadPrediction <= cb + cr && md->iSkipSadPrediction > kSkipSadFloor) return false;
  const int32_t ref_skip_sad = ref->pMbSkipSad[mb->iMbXY];
  if (cache->uiRefMbType == MB_TYPE_SKIP && ref->iPictureType == P_SLICE &&
      ref_skip_sad > kSkipSadFloor && cb + cr >= ref_skip_sad) {
    return false;
  }
  if (cb > kMaxChromaSad || cr > kMaxChromaSad) return false;
  SMVUnitXY skip_mv;
  if (ctx->pSvcParam->bEnableIBC) {
    PredictMv(cache, 0, 4, 0, &skip_mv, slice);
  } else {
    PredictSkipMv(cache, &skip_mv);
  }
  MdApplyBackgroundDecision(ctx, md, mb, cache, slice, skip_mv.iMvX == 0 && skip_mv.iMvY == 0);
  return true;
}

void MdApplyBackgroundDecision(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb,
                               SMbCache* cache, SSlice* slice, bool skip) {
  const SPikeFuncPtrList* funcs = ctx->pFuncList;
  const SDqLayer* layer = ctx->pCurDq;
  const int32_t rs = layer->iCsStride[0];
  const int32_t cs = layer->iCsStride[1];
  const int32_t ss = layer->iEncStride[0];
  mb->uiCbp = 0;
  mb->bTransform8x8Flag = false;
  cache->bMbMvIsZero = true;
  md->iLumaCostBest = 0;
  *mb->pSadCost =
      static_cast<int32_t>(funcs->pfSad[BLOCK_16x16](cache->pEncMb[0], ss, cache->pRefMb[0], rs));
  mb->sP16x16Mv = {};
  layer->pDecPic->sMvList[mb->iMbXY] = {};
  md->uiRefIdx = 0;
  if (skip) {
    funcs->pfUpdateMbMv(mb->sMv, 0);
    memset(mb->pRefIndex, 0, 4);
    // A P-skip at MV (0, 0) without residual: its reconstruction is the reference's samples at
    // the MB, copied straight in, and its QP is the slice's running QP. This is what
    // MdCodeAsSkip sets for such a skip, without its interpolation: keep the two in step.
    funcs->pfCopy16x16Unaligned(cache->pDecMb[0], rs, cache->pRefMb[0], rs);
    funcs->pfCopy8x8(cache->pDecMb[1], cs, cache->pRefMb[1], cs);
    funcs->pfCopy8x8(cache->pDecMb[2], layer->iCsStride[2], cache->pRefMb[2], cs);
    memset(mb->pNonZeroCount, 0, 24);
    mb->uiLumaQp = slice->uiLastMbQp;
    mb->uiChromaQp = ChromaQpOf(mb->uiLumaQp, ctx->pSvcParam->iChromaQpOffset);
    mb->uiMbType = MB_TYPE_BACKGROUND;
    CopyBackgroundMb(ctx, mb);
    return;
  }
  // The prediction at MV (0, 0): the reference's samples at the MB, without any search or
  // interpolation, so plain copies.
  uint8_t* luma = cache->pMemPredLuma;
  uint8_t* chroma = cache->pMemPredChroma;
  funcs->pfCopy16x16Unaligned(luma, 16, cache->pRefMb[0], rs);
  funcs->pfCopy8x8(chroma, 8, cache->pRefMb[1], cs);
  funcs->pfCopy8x8(chroma + 64, 8, cache->pRefMb[2], cs);
  mb->uiMbType = MB_TYPE_16x16;
  for (uint8_t& t : mb->uiSubMbType) t = SUB_MB_TYPE_8x8;
  SMotionSearchRecord* rec = &md->sMe[kMe16x16];
  PredictMv(cache, 0, 4, 0, &rec->sMvPred, ctx->pSvcParam->bEnableIBC ? slice : nullptr);
  rec->sMvBest = {};
  cache->sMbMvp[0] = rec->sMvPred;
  UpdateMotion16x16(cache, mb, 0, 0, SMVUnitXY{0, 0});
  md->iLumaCostBest =
      md->bUseSadCost
          ? *mb->pSadCost
          : static_cast<int32_t>(funcs->pfSatd[BLOCK_16x16](cache->pEncMb[0], ss, luma, 16));
  // Intra block copy slices code the luma block by block into its final reconstruction.
  if (!(ctx->pSvcParam->bEnableIBC && slice->bIbcSlice)) {
    funcs->pfCopy16x16(cache->pDecMb[0], rs, luma, 16);
  }
  EncodeInterMbLuma(ctx, mb, cache);
  EncodeInterMbChroma(ctx, mb, cache);
}

void MdBackgroundUpdate(SDqLayer* layer, SMB* mb, bool mv_is_zero, int32_t slice_type,
                        const SPicture* ref) {
  SPicture* current = layer->pDecPic;
  // In an I slice only an MB copied from the current picture (intra block copy) keeps an entry.
  const bool inter = (mb->uiMbType & (kMbTypeInterMask | MB_TYPE_BACKGROUND)) != 0;
  const bool copied = inter && mb->uiCbp == 0 && mv_is_zero &&
                      (slice_type != I_SLICE || ref == current);
  current->pRefMbQp[mb->iMbXY] =
      static_cast<int8_t>(copied && ref != nullptr ? ref->pRefMbQp[mb->iMbXY] : mb->uiLumaQp);
  if (mb->uiMbType == MB_TYPE_BACKGROUND) mb->uiMbType = MB_TYPE_SKIP;
}

}  // namespace PikeEnc
