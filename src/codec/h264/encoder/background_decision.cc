#include "codec/h264/encoder/background_decision.h"

#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/inter_mode_decision.h"
#include "codec/h264/encoder/mb_cache.h"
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
  const PSampleCostFunc sad = ctx->pFuncList->pfSad[BLOCK_8x8];
  const int32_t css = layer->iEncStride[1];
  const int32_t cs = layer->iCsStride[1];
  const int32_t cb = static_cast<int32_t>(sad(cache->pEncMb[1], css, cache->pRefMb[1], cs));
  const int32_t cr = static_cast<int32_t>(sad(cache->pEncMb[2], css, cache->pRefMb[2], cs));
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
  const bool skip = skip_mv.iMvX == 0 && skip_mv.iMvY == 0;
  MdCodeWithGivenMv(ctx, md, mb, cache, skip, SMVUnitXY{0, 0});
  if (mb->uiMbType == MB_TYPE_SKIP && skip) mb->uiMbType = MB_TYPE_BACKGROUND;
  cache->bMbMvIsZero = true;
  return true;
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
