#include "codec/h264/encoder/frame_bs_realloc.h"

#include <cstring>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/nal_unit.h"

namespace PikeEnc {
namespace {

constexpr char kNalListTag[] = "pOut->sNalList";
constexpr char kNalLenTag[] = "pOut->pNalLen";

void LogError(SPikeEncoderContext* ctx, const char* text) {
  if (ctx->sLogCtx.pCodecInstance == nullptr) return;
  PikeCommon::PikeLog(ctx->sLogCtx.pCodecInstance->log_context(), PikeCommon::kPikeLogError, "%s",
                      text);
}

}  // namespace

int32_t FrameBsRealloc(SPikeEncoderContext* ctx, SFrameBitstreamInfo* frame,
                       SLayerBitstreamInfo* layer, int32_t cap) {
  SPikeEncoderOutput* out = ctx->pOut;
  PikeCommon::CMemoryAlign* ma = ctx->pMemAlign;
  const int32_t per_cap = ctx->pSvcParam->iSpatialLayerNum + (ctx->bNeedPrefixNal ? 1 : 0);
  const int64_t grown = out->iCountNals + static_cast<int64_t>(cap) * per_cap;
  // A count past the int range would wrap into a small allocation.
  if (cap < 0 || grown > INT32_MAX / static_cast<int64_t>(sizeof(SNalUnit))) {
    LogError(ctx, "CPikeH264SVCEncoder::FrameBsRealloc: pNalList is NULL");
    return 1;
  }
  const int32_t count = static_cast<int32_t>(grown);
  auto* list = static_cast<SNalUnit*>(ma->PikeMallocz(count * sizeof(SNalUnit), kNalListTag));
  if (list == nullptr) {
    LogError(ctx, "CPikeH264SVCEncoder::FrameBsRealloc: pNalList is NULL");
    return 1;
  }
  auto* lengths = static_cast<int32_t*>(ma->PikeMallocz(count * sizeof(int32_t), kNalLenTag));
  if (lengths == nullptr) {
    ma->PikeFree(list, kNalListTag);
    LogError(ctx, "CPikeH264SVCEncoder::FrameBsRealloc: pNalLen is NULL");
    return 1;
  }
  if (out->iCountNals > 0) {
    memcpy(list, out->sNalList, out->iCountNals * sizeof(SNalUnit));
    memcpy(lengths, out->pNalLen, out->iCountNals * sizeof(int32_t));
  }
  if (out->sNalList != nullptr) ma->PikeFree(out->sNalList, kNalListTag);
  if (out->pNalLen != nullptr) ma->PikeFree(out->pNalLen, kNalLenTag);
  out->sNalList = list;
  out->pNalLen = lengths;
  out->iCountNals = count;

  int32_t before = 0;
  for (SLayerBitstreamInfo* l = frame->sLayerInfo;
       l <= layer && l < frame->sLayerInfo + MAX_LAYER_NUM_OF_FRAME; ++l) {
    l->pNalLengthInByte = lengths + before;
    before += l->iNalCount;
  }
  return 0;
}

}  // namespace PikeEnc
