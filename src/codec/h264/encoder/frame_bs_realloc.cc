/*
 * Replaces the encoder's output buffers with larger ones while a frame is being written: the NAL
 * list with its lengths, the NAL payload buffer and the frame bitstream. Each function allocates
 * first, copies the used part, redirects the pointers into the old memory, and frees that memory
 * last. On failure it logs, returns 1 and leaves the old buffers in place; 0 means success.
 */
#include "codec/h264/encoder/frame_bs_realloc.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/nal_unit.h"

namespace PikeEnc {
namespace {

constexpr char kNalListTag[] = "pOut->sNalList";
constexpr char kNalLenTag[] = "pOut->pNalLen";
constexpr char kOutBsTag[] = "pOut->pBsBuffer";
constexpr char kFrameBsTag[] = "pFrameBs";
// The buffers stay addressable with 32-bit sizes and positions.
constexpr int64_t kMaxBsBufferSize = INT32_MAX / 2;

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
  // Each unit of cap adds one entry per spatial layer, plus one if prefix NALs are needed. With 10
  // entries, cap 4, two layers and prefixes, this gives 10 + 4 * 3 = 22.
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
  // Dropping the new list here keeps the old list and lengths together as a matching pair.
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

  // The layers' length pointers still refer to the freed array. Each layer starts after the NALs
  // of those before it: counts 3, 2 and 4 give offsets 0, 3 and 5.
  int32_t before = 0;
  for (SLayerBitstreamInfo* l = frame->sLayerInfo;
       l <= layer && l < frame->sLayerInfo + MAX_LAYER_NUM_OF_FRAME; ++l) {
    l->pNalLengthInByte = lengths + before;
    before += l->iNalCount;
  }
  return 0;
}

int32_t GrowOutputBsBuffer(SPikeEncoderContext* ctx) {
  SPikeEncoderOutput* out = ctx->pOut;
  // Doubles with a floor of 4096 bytes: 1000 becomes 4096, 5000 becomes 10000.
  const int64_t size = std::max<int64_t>(2 * static_cast<int64_t>(out->uiSize), 4096);
  uint8_t* buffer = size > kMaxBsBufferSize ? nullptr
                                            : static_cast<uint8_t*>(ctx->pMemAlign->PikeMalloc(
                                                  static_cast<uint32_t>(size), kOutBsTag));
  if (buffer == nullptr) {
    LogError(ctx, "GrowOutputBsBuffer: pOut->pBsBuffer is NULL");
    return 1;
  }
  uint8_t* old = out->pBsBuffer;
  SBitWriter* bs = &out->sBsWrite;
  // The write position is kept as an offset, so the writer goes on at the same byte of the new
  // buffer.
  const int64_t used = bs->pBufCur - bs->pBufStart;
  memcpy(buffer, old, static_cast<size_t>(used));
  bs->pBufCur = buffer + used;
  bs->pBufStart = buffer;
  bs->pBufEnd = buffer + size;
  bs->bOverflow = false;
  // The open NAL unit (at iNalIndex) and the closed ones point into the buffer.
  for (int32_t i = 0; i <= out->iNalIndex && i < out->iCountNals; ++i) {
    SNalUnit* nal = &out->sNalList[i];
    // The upper bound is inclusive because a NAL can start exactly at the end of a full buffer.
    // The test needs the old uiSize, which is therefore updated only after the loop.
    if (nal->pRbsp >= old && nal->pRbsp <= old + out->uiSize)
      nal->pRbsp = buffer + (nal->pRbsp - old);
  }
  ctx->pMemAlign->PikeFree(old, kOutBsTag);
  out->pBsBuffer = buffer;
  out->uiSize = static_cast<int32_t>(size);
  return 0;
}

int32_t GrowFrameBsBuffer(SPikeEncoderContext* ctx, SFrameBitstreamInfo* frame, int64_t min_size) {
  // The larger of the request and the doubled size wins: from 1000 bytes, a request for 1500 gives
  // 2000 and one for 3000 gives 3000.
  const int64_t size = std::max<int64_t>(min_size, 2 * static_cast<int64_t>(ctx->iFrameBsSize));
  uint8_t* buffer = size > kMaxBsBufferSize ? nullptr
                                            : static_cast<uint8_t*>(ctx->pMemAlign->PikeMalloc(
                                                  static_cast<uint32_t>(size), kFrameBsTag));
  if (buffer == nullptr) {
    LogError(ctx, "GrowFrameBsBuffer: pFrameBs is NULL");
    return 1;
  }
  uint8_t* old = ctx->pFrameBs;
  memcpy(buffer, old, static_cast<size_t>(ctx->iPosBsBuffer));
  for (SLayerBitstreamInfo& layer : frame->sLayerInfo) {
    // Layers whose pointer lies outside the old buffer, null included, stay untouched. The others
    // keep their offset, so one at byte 700 is still at byte 700.
    if (layer.pBsBuf >= old && layer.pBsBuf <= old + ctx->iFrameBsSize) {
      layer.pBsBuf = buffer + (layer.pBsBuf - old);
    }
  }
  ctx->pMemAlign->PikeFree(old, kFrameBsTag);
  ctx->pFrameBs = buffer;
  ctx->iFrameBsSize = static_cast<int32_t>(size);
  return 0;
}

}  // namespace PikeEnc
