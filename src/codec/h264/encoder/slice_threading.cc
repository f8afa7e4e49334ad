/*
 * Sets up and releases what slice tasks share, and carries each slice's bytes from a task to the
 * frame. `GetThreadSlice` binds a slice record to its slot's thread buffer, the slice's writer
 * fills that buffer (`GrowSliceThreadBs` enlarges it), `WriteSliceBs` encapsulates the units into
 * the record's own output, and `JoinThreadSlicesBs` appends those outputs to the frame in slice
 * order. `ChangeSlicesToT0` rewrites the record outputs, so it belongs after the tasks and before
 * the join. For load balancing, `UpdateSliceSpeedRatio` must come before the judges, because
 * `DynamicAdjustSlicing` reads its ratios.
 */
#include "codec/h264/encoder/slice_threading.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/cpu_id.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/slice_buffer.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder/task_manage.h"

namespace PikeEnc {
namespace {

constexpr char kThreadingTag[] = "SSliceThreading";
constexpr char kThreadCtxTag[] = "pThreadPEncCtx";
constexpr char kThreadBsTag[] = "pSmt->pThreadBsBuffer";
// Bytes of a slice's output kept for the headers of its (at most two) NAL units.
constexpr int32_t kNalUnitsRoom = 8;
// Buffers stay addressable with 32-bit sizes and positions.
constexpr int64_t kMaxThreadBsSize = INT32_MAX / 2;

// The four per-thread condition variables, in creation order.
PikeCommon::PikeCondition* ThreadEvents(SSliceThreading* smt, int32_t t, int32_t kind) {
  PikeCommon::PikeCondition* kinds[4] = {smt->pSliceCodedEvent, smt->pReadySliceCodingEvent,
                                         smt->pUpdateMbListEvent, smt->pFinUpdateMbListEvent};
  return &kinds[kind][t];
}

}  // namespace

int32_t GetThreadSlice(SPikeEncoderContext* ctx, SSlice** slice, int32_t thread,
                       int32_t slice_index) {
  SDqLayer* layer = ctx->pCurDq;
  if (layer == nullptr || thread < 0 || thread >= MAX_THREADS_NUM) return ENC_RETURN_UNEXPECTED;
  SSliceThreadInfo& list = layer->sSliceBufferInfo[layer->bThreadSliceLists ? thread : 0];
  // With per-thread lists the record comes from the thread's own list and `slice_index` is just
  // its label; otherwise `slice_index` selects it from list 0. `iListUsed` is read but not
  // advanced, so a second call before it moves returns the same record.
  const int32_t index = layer->bThreadSliceLists ? list.iListUsed : slice_index;
  if (list.pSliceBuffer == nullptr || index < 0 || index >= list.iListCapacity) {
    return ENC_RETURN_UNEXPECTED;
  }
  SSlice* record = &list.pSliceBuffer[index];
  record->iSliceIdx = slice_index;
  record->iThreadIdx = thread;
  // Drops the NAL units left from the record's last use; together with the zeroed `uiBsPos` the
  // slice counts as empty until `WriteSliceBs` succeeds.
  record->sSliceBs.iNalIndex = 0;
  AssignThreadBsBuffer(ctx, thread, record);
  *slice = record;
  return ENC_RETURN_SUCCESS;
}

void AssignThreadBsBuffer(SPikeEncoderContext* ctx, int32_t thread, SSlice* slice) {
  slice->sSliceBs.pBsBuffer = ctx->pSliceThreading->pThreadBsBuffer[thread];
  slice->sSliceBs.uiBsPos = 0;
}

int32_t SliceWriterCapacity(const SPikeEncoderContext* ctx, const SSlice* slice) {
  const int32_t thread = std::clamp<int32_t>(slice->iThreadIdx, 0, MAX_THREADS_NUM - 1);
  // The encapsulation asks for 1.5 times each unit's RBSP and header in the slice's output: a
  // fuller writer would code the slice only to fail the frame there.
  const int32_t encapsulable = std::max(slice->sSliceBs.uiSize / 3 * 2 - kNalUnitsRoom, 0);
  // An output of 9000 bytes allows 9000 / 3 * 2 - 8 = 5992 bytes of writing, less if the thread
  // buffer is smaller.
  return std::min(encapsulable, ctx->pSliceThreading->iThreadBsBufferSize[thread]);
}

int32_t GrowSliceThreadBs(SPikeEncoderContext* ctx, SSlice* slice) {
  SSliceThreading* smt = ctx->pSliceThreading;
  const int32_t t = slice->iThreadIdx;
  if (smt == nullptr || t < 0 || t >= smt->iThreadBsBufferNum) return 1;
  SPikeSliceBs* bs = &slice->sSliceBs;
  SBitWriter* writer = &bs->sBsWrite;
  uint8_t* old = writer->pBufStart;
  // Doubles the buffer, to 4096 bytes at least. With 4096 the output record becomes 4096 + 2048 +
  // 16 = 6160 bytes, from which `SliceWriterCapacity` gets 6160 / 3 * 2 - 8 = 4098, so the whole
  // new buffer can be used. The 64-bit type keeps the sums from overflowing before the limit
  // check.
  const int64_t capacity = std::max<int64_t>(2 * (writer->pBufEnd - old), 4096);
  // The slice's output holds the encapsulated NAL units (see SliceWriterCapacity).
  const int64_t record = capacity + capacity / 2 + 2 * kNalUnitsRoom;
  // A writer that does not start at the slot's thread buffer is refused, since that buffer is what
  // gets freed and replaced below.
  if (record > kMaxThreadBsSize || old != smt->pThreadBsBuffer[t]) return 1;
  PikeCommon::CMemoryAlign* ma = ctx->pMemAlign;
  // The allocator is shared with the other slice threads, which grow their lists under it.
  PikeCommon::PikeMutexLock(&smt->mutexThreadSlcBuffReallocate);
  // The new buffer comes first and the record grows only once it exists, so either failure ends
  // with the old thread buffer still in use.
  auto* buffer =
      static_cast<uint8_t*>(ma->PikeMalloc(static_cast<uint32_t>(capacity), kThreadBsTag));
  int32_t result =
      buffer == nullptr ? 1 : GrowSliceRecordBs(slice, static_cast<int32_t>(record), ma);
  if (result == 0) {
    const int64_t used = writer->pBufCur - old;
    std::copy_n(old, used, buffer);
    ma->PikeFree(old, kThreadBsTag);
  } else if (buffer != nullptr) {
    ma->PikeFree(buffer, kThreadBsTag);
  }
  PikeCommon::PikeMutexUnlock(&smt->mutexThreadSlcBuffReallocate);
  if (result != 0) return result;
  // The slot's holder is the only user of the thread buffer while it codes.
  smt->pThreadBsBuffer[t] = buffer;
  smt->iThreadBsBufferSize[t] = static_cast<int32_t>(capacity);
  bs->pBsBuffer = buffer;
  writer->pBufCur = buffer + (writer->pBufCur - old);
  writer->pBufStart = buffer;
  writer->pBufEnd = buffer + capacity;
  writer->bOverflow = false;
  // The closed NAL units and the open one point into the buffer.
  for (int32_t i = 0; i <= bs->iNalIndex && i < 2; ++i) {
    SNalUnit* nal = &bs->sNalList[i];
    // `pBufCur - buffer` is the number of bytes written, so a unit that does not point into the
    // written part of the old buffer is left alone.
    if (nal->pRbsp >= old && nal->pRbsp <= old + (writer->pBufCur - buffer)) {
      nal->pRbsp = buffer + (nal->pRbsp - old);
    }
  }
  return 0;
}

int32_t WriteSliceBs(SPikeEncoderContext* ctx, SPikeSliceBs* slice_bs, int32_t /*slice_index*/,
                     int32_t* size) {
  // More than two units count as success with nothing done, and `*size` keeps the caller's value.
  if (slice_bs->iNalIndex > 2) return ENC_RETURN_SUCCESS;
  const int32_t room = slice_bs->uiSize - slice_bs->uiBsPos;
  const SDqLayer* layer = ctx->pCurDq;
  SNalUnitHeaderExt ext;
  ext.bIdrFlag = layer->bIdrFlag;
  ext.uiDependencyId = layer->uiDependencyId;
  ext.uiTemporalId = layer->uiTemporalId;
  ext.bDiscardableFlag = layer->bDiscardable;
  const bool keep_raw =
      ctx->pSvcParam->bSceneChangeT0 && ctx->pSvcParam->iRCMode == RC_BITRATE_MODE;
  *size = 0;
  for (int32_t i = 0; i < slice_bs->iNalIndex; ++i) {
    const SNalUnit& nal = slice_bs->sNalList[i];
    // The raw unit is kept for `ChangeSlicesToT0`, which applies the same two settings. A second
    // unit would overwrite the first here, which fits, because slices with more than one unit are
    // refused there.
    if (keep_raw && slice_bs->pBsRawNal != nullptr) {
      std::copy_n(nal.pRbsp, nal.iRbspSize, slice_bs->pBsRawNal);
      slice_bs->iRawNalSize = nal.iRbspSize;
    }
    int32_t written = 0;
    const int32_t result = EncodeNalUnit(&nal, &ext, room - *size, slice_bs->pBs + *size, &written);
    if (result != ENC_RETURN_SUCCESS) return result;
    slice_bs->iNalLen[i] = written;
    *size += written;
  }
  slice_bs->uiBsPos = *size;
  return ENC_RETURN_SUCCESS;
}

int32_t InitAllSlicesInThread(SPikeEncoderContext* ctx) {
  SDqLayer* layer = ctx->pCurDq;
  for (int32_t i = 0; i < layer->iMaxSliceNum; ++i) {
    if (layer->ppSliceInLayer[i] == nullptr) return ENC_RETURN_UNEXPECTED;
    layer->ppSliceInLayer[i]->iSliceIdx = -1;
  }
  const int32_t threads = std::min<int32_t>(ctx->iActiveThreadsNum, MAX_THREADS_NUM);
  for (int32_t t = 0; t < threads; ++t) layer->sSliceBufferInfo[t].iListUsed = 0;
  return ENC_RETURN_SUCCESS;
}

int32_t JoinThreadSlicesBs(SPikeEncoderContext* ctx, SLayerBitstreamInfo* layer_info,
                           int32_t slice_num) {
  SDqLayer* layer = ctx->pCurDq;
  // The lengths are rebuilt from entry 0, while `iPosBsBuffer` goes on after the bytes already in
  // the frame. Slices with 1, 0 and 2 units fill entries 0, 1 and 2.
  layer_info->iNalCount = 0;
  int32_t joined = 0;
  for (int32_t i = 0; i < slice_num; ++i) {
    const SPikeSliceBs& bs = layer->ppSliceInLayer[i]->sSliceBs;
    if (bs.uiBsPos == 0) continue;
    std::copy_n(bs.pBs, bs.uiBsPos, ctx->pFrameBs + ctx->iPosBsBuffer);
    ctx->iPosBsBuffer += bs.uiBsPos;
    std::copy_n(bs.iNalLen, bs.iNalIndex, layer_info->pNalLengthInByte + layer_info->iNalCount);
    layer_info->iNalCount += bs.iNalIndex;
    joined += bs.uiBsPos;
  }
  return joined;
}

void UpdateSliceSpeedRatio(SDqLayer* layer) {
  const int32_t n = std::min(layer->sSliceEncCtx.iSliceNumInFrame, MAX_SLICES_NUM);
  if (n <= 0) return;
  PikeCommon::PikeEmms();
  uint32_t speed[MAX_SLICES_NUM];
  int32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    const SSlice* slice = layer->ppSliceInLayer[i];
    const uint32_t mbs = static_cast<uint32_t>(slice->iCountMbNumInSlice) * 100;
    const uint32_t t = slice->uiSliceConsumeTime;
    // Speed is MBs * 100 per time unit, rounded to nearest; a time of 0 is treated like 1 and
    // avoids the division. 50 MBs in 20 units give 5010 / 20 = 250, and 50 in 30 give 5015 / 30 =
    // 167.
    speed[i] = t == 0 ? mbs : (mbs + t / 2) / t;
    sum += static_cast<int32_t>(speed[i]);
  }
  for (int32_t i = 0; i < n; ++i) {
    // Continuing those numbers, the sum is 417 and the ratios are 25208 / 417 = 60 and 16908 / 417
    // = 40 percent. Rounding is per slice, so the ratios need not add up to 100.
    const int32_t d = static_cast<int32_t>(speed[i]);
    layer->ppSliceInLayer[i]->iSliceComplexityRatio =
        sum == 0 ? d * 100 : (sum / 2 + d * 100) / sum;
  }
}

namespace {

// The root mean square of the slices' shares of the coding time against an even share; the
// last slice is left out of the sum (its share follows from the others).
bool LayerUnbalanced(const SDqLayer* judged, int32_t n) {
  if (judged->ppSliceInLayer == nullptr || n <= 0) return false;
  uint32_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (judged->ppSliceInLayer[i] == nullptr) return false;
    total += judged->ppSliceInLayer[i]->uiSliceConsumeTime;
  }
  if (total == 0) return false;
  PikeCommon::PikeEmms();
  // Two slices with times 60 and 40: the first is 0.1 off the even 0.5, the root of 0.01 / 2 is
  // 0.071, above 0.020001, so the layer is unbalanced. With 51 and 49 it is 0.007 and the
  // boundaries stay. One slice adds no error and is never unbalanced.
  const float even = 1.0f / static_cast<float>(n);
  float error = 0.0f;
  for (int32_t i = 0; i + 1 < n; ++i) {
    const float share = static_cast<float>(judged->ppSliceInLayer[i]->uiSliceConsumeTime) /
                        static_cast<float>(total);
    error += (share - even) * (share - even);
  }
  const float rmse = std::sqrt(error / static_cast<float>(n));
  const float threshold = n == 1 ? 1.0f : n <= 3 ? 0.020001f : n <= 7 ? 0.021501f : 0.032001f;
  return rmse > threshold;
}

}  // namespace

bool JudgeBaseLayerLoadBalance(SPikeEncoderContext* ctx) {
  // The context is left pointing at layer 0, whatever the verdict.
  ctx->pCurDq = ctx->ppDqLayerList[0];
  SDqLayer* layer = ctx->pCurDq;
  if (!LayerUnbalanced(layer, layer->sSliceEncCtx.iSliceNumInFrame)) return false;
  DynamicAdjustSlicing(ctx, layer, 0);
  // True tells that the times were uneven, not that boundaries moved: `DynamicAdjustSlicing` can
  // return early, and then `bMbMapChanged` keeps its former value.
  return true;
}

bool JudgeLayerLoadBalance(SPikeEncoderContext* ctx, int32_t did) {
  SDqLayer* layer = ctx->pCurDq;
  const SDqLayer* judged = layer;
  if (did > 0 && layer->pRefLayer != nullptr) {
    const SSliceSetting& below = ctx->pSvcParam->sSpatialLayers[did - 1].sSliceArgument;
    if (below.uiSliceMode == SM_FIXEDSLCNUM_SLICE &&
        ctx->pSvcParam->iMultipleThreadIdc >= static_cast<int32_t>(below.uiSliceNum)) {
      judged = ctx->ppDqLayerList[did - 1];
    }
  }
  // Only the times may come from the layer below. The slice count is the current layer's, and so
  // are the ratios and boundaries that the adjustment uses.
  if (!LayerUnbalanced(judged, layer->sSliceEncCtx.iSliceNumInFrame)) return false;
  DynamicAdjustSlicing(ctx, layer, did);
  return true;
}

void DynamicAdjustSlicing(SPikeEncoderContext* ctx, SDqLayer* layer, int32_t did) {
  const int32_t n = layer->sSliceEncCtx.iSliceNumInFrame;
  const int32_t total = layer->sSliceEncCtx.iMbNumInFrame;
  const bool rc_on = ctx->pSvcParam->iRCMode != RC_OFF_MODE;
  // Smallest slice: one MB row, or with rate control on the MB group it works in. In that case the
  // counts are also cut to multiples of the group, except the last.
  int32_t unit = layer->iMbWidth;
  if (rc_on) {
    unit = ctx->pPikeSvcRc[did].iNumMbInEachGom;
    if (unit <= 0) {
      PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogError,
                          "[MT] DynamicAdjustSlicing(), invalid iNumMbInEachGom= %d from RC, "
                          "iDid= %d, iCountNumMb= %d",
                          unit, did, total);
      return;
    }
    if (unit * n >= total) return;
  }
  if (n < 2 || (n & 1) != 0 || n > MAX_SLICES_NUM) return;
  PikeCommon::PikeEmms();
  int32_t counts[MAX_SLICES_NUM];
  int32_t remaining = total;
  // `most` leaves one unit for each later slice. With 396 MBs, 4 slices, a unit of 44 and ratios
  // 40, 20, 20, 20 it starts at 396 - 3 * 44 = 264. The first share, 158, is cut to 132; the next
  // two, 79 each, to 44; the last slice takes the remaining 176.
  int32_t most = total - (n - 1) * unit;
  for (int32_t i = 0; i + 1 < n; ++i) {
    int32_t share = (total * layer->ppSliceInLayer[i]->iSliceComplexityRatio + 50) / 100;
    if (rc_on) share -= share % unit;
    const int32_t count = share < unit ? unit : std::min(share, most);
    if (count >= remaining) return;  // nothing would be left for the later slices
    counts[i] = count;
    remaining -= count;
    most = remaining - (n - 2 - i) * unit;
  }
  counts[n - 1] = remaining;
  // `AdjustMbMapByCounts` returns 0 when it rewrote the map, and 1 for counts equal to the present
  // ones, which leaves the flag false.
  layer->bMbMapChanged = AdjustMbMapByCounts(layer, counts) == 0;
}

void InsertRefPicMarkingFlag(uint8_t* rbsp, int32_t* size, int32_t total_bits, int32_t marking_bit,
                             bool cabac) {
  const int32_t last = total_bits / 8;  // the byte whose last bit drops out
  // With 20 bits the counted part ends inside byte 2, whose last bit is alignment and may drop
  // out. With 24 there is no such bit, so a byte is put in at index 3: ones for CABAC, whose data
  // follows alignment bits of 1, zeros for CAVLC.
  if (total_bits % 8 == 0) {
    // Nothing to drop in the last byte: one more byte of alignment bits.
    std::copy_backward(rbsp + last, rbsp + *size, rbsp + *size + 1);
    rbsp[last] = cabac ? 0xFF : 0x00;
    ++*size;
  }
  // Runs from the end backwards, because each byte takes the low bit of the byte before it, which
  // must not have been shifted yet.
  for (int32_t i = last; i > marking_bit / 8; --i) {
    rbsp[i] = static_cast<uint8_t>((rbsp[i] >> 1) | (rbsp[i - 1] << 7));
  }
  const int32_t k = marking_bit % 8;
  // With `marking_bit % 8` = 3, `keep` is 0xE0: three bits stay, the other five move right by one
  // and leave a 0 behind, which is the inserted flag. 0xBB becomes 0xAD.
  const uint8_t keep = static_cast<uint8_t>(k == 0 ? 0 : 0xFF << (8 - k));
  uint8_t& first = rbsp[marking_bit / 8];
  first = static_cast<uint8_t>((first & keep) | ((first & ~keep & 0xFF) >> 1));
}

namespace {

// A relabelled slice's NAL unit: its raw RBSP with nal_ref_idc 3.
SNalUnit RelabelledNal(const SPikeSliceBs& bs) {
  SNalUnit nal = bs.sNalList[0];
  nal.pRbsp = bs.pBsRawNal;
  nal.iRbspSize = bs.iRawNalSize;
  nal.uiRefIdc = NRI_PRI_HIGHEST;
  return nal;
}

}  // namespace

bool ChangeSlicesToT0(SPikeEncoderContext* ctx, int32_t slice_num) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const SPicture* ref = ctx->iNumRef0 > 0 ? ctx->pRefList0[0] : nullptr;
  // The first reference must itself be in temporal layer 0, because layer 0 has to decode without
  // the higher layers.
  if (!param->bSceneChangeT0 || ctx->uiTemporalId == 0 || ctx->eSliceType != P_SLICE ||
      param->iRCMode != RC_BITRATE_MODE || ref == nullptr || ref->uiTemporalId != 0) {
    return false;
  }
  SDqLayer* layer = ctx->pCurDq;
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  int64_t bytes = 0;
  for (int32_t i = 0; i < slice_num; ++i) {
    const SPikeSliceBs& bs = layer->ppSliceInLayer[i]->sSliceBs;
    if (bs.uiBsPos == 0) continue;
    if (bs.iNalIndex > 1) {
      PikeCommon::PikeLog(log, PikeCommon::kPikeLogError,
                          "pSliceBs->iNalIndex = %d, >1, cannot be changed to t0", bs.iNalIndex);
      return false;
    }
    bytes += bs.iNalLen[0];
  }
  // 3 * target / 16 is 1.5 times the target in bytes: for 8000 bits the frame must exceed 1500
  // bytes. It must also exceed `iRefActBytes` while its target is below `iRefTargetBits`.
  const int32_t target = ctx->pPikeSvcRc[0].iTargetBits;
  if (target >= ctx->iRefTargetBits || bytes <= ctx->iRefActBytes ||
      (3 * int64_t{target}) >> 4 >= bytes) {
    return false;
  }
  // Every slice's new NAL unit is made and tried first, so that a slice that cannot take it
  // leaves the whole picture as it was: slices of one picture with different nal_ref_idc
  // would not decode. The thread buffers are free once the slice tasks are done.
  SSliceThreading* smt = ctx->pSliceThreading;
  // In H.264 a slice header carries `dec_ref_pic_marking` only when `nal_ref_idc` is not 0, so
  // raising it from 0 means inserting those bits.
  const bool add_marking = ctx->eNalRefIdc == 0;
  SNalUnitHeaderExt ext;
  ext.bIdrFlag = layer->bIdrFlag;
  ext.uiDependencyId = layer->uiDependencyId;
  ext.uiTemporalId = 0;
  ext.bDiscardableFlag = false;
  for (int32_t i = 0; i < slice_num; ++i) {
    SSlice* slice = layer->ppSliceInLayer[i];
    SPikeSliceBs& bs = slice->sSliceBs;
    if (bs.uiBsPos == 0) continue;
    if (add_marking) {
      // The raw copy must start with the slice header and have room for one more byte.
      if (slice->iHeaderStartBits != 8 * bs.sNalList[0].iRbspStart ||
          bs.iRawNalSize + 1 > bs.uiSize) {
        return false;
      }
      // This changes the raw copy alone. If a later slice fails, `pBs` still holds the old unit,
      // and that is what the join copies.
      InsertRefPicMarkingFlag(bs.pBsRawNal, &bs.iRawNalSize, slice->iSliceBitsTotal,
                              slice->iMarkingOffsetBits, param->iEntropyCodingModeFlag != 0);
    }
    const SNalUnit nal = RelabelledNal(bs);
    int32_t written = 0;
    // Thread buffer 0 serves as scratch space. The limit also includes the slice's own size, so
    // that a unit accepted here fits `pBs` in the second pass.
    if (EncodeNalUnit(&nal, &ext, std::min(bs.uiSize, smt->iThreadBsBufferSize[0]),
                      smt->pThreadBsBuffer[0], &written) != ENC_RETURN_SUCCESS) {
      return false;
    }
  }
  PikeCommon::PikeLog(log, PikeCommon::kPikeLogWarning,
                      "targetBits %d < RefTargetBits %d, && actBits %d > refActBits %d, && "
                      "actBits>1.5 targetBits changed t%d to t0",
                      target, ctx->iRefTargetBits, static_cast<int32_t>(bytes * 8),
                      ctx->iRefActBytes * 8, ctx->uiTemporalId);
  // Context, layer and NAL headers switch together, since the frame must carry one temporal id and
  // one `nal_ref_idc` throughout.
  ctx->pSvcParam->sLayerInternals[0].iCodingIndex = 0;
  ctx->uiTemporalId = 0;
  ctx->eNalRefIdc = NRI_PRI_HIGHEST;
  layer->iNalRefIdc = NRI_PRI_HIGHEST;
  layer->uiTemporalId = 0;
  layer->bDiscardable = false;
  for (int32_t i = 0; i < slice_num; ++i) {
    SPikeSliceBs& bs = layer->ppSliceInLayer[i]->sSliceBs;
    if (bs.uiBsPos == 0) continue;
    bs.sNalList[0] = RelabelledNal(bs);
    // Cannot fail: the same unit fitted the same or less room above.
    const int32_t result = EncodeNalUnit(&bs.sNalList[0], &ext, bs.uiSize, bs.pBs, &bs.iNalLen[0]);
    if (result != ENC_RETURN_SUCCESS) OrEncoderError(ctx, result);
    bs.uiBsPos = bs.iNalLen[0];
  }
  return true;
}

void OrEncoderError(SPikeEncoderContext* ctx, int32_t error) {
  SSliceThreading* smt = ctx->pSliceThreading;
  PikeCommon::PikeMutexLock(&smt->mutexEncoderError);
  ctx->iEncoderError |= error;
  PikeCommon::PikeMutexUnlock(&smt->mutexEncoderError);
}

int32_t GetLogicalCpuCount() {
  int32_t count = 1;
  if (PikeCommon::PikeQueryLogicalProcessInfo(&count) != 0 || count < 1) return 1;
  return count;
}

int32_t RequestMtResource(SPikeEncoderContext** holder, const SPikeSvcCodingParam* param,
                          int32_t bs_size, int32_t /*unused_size*/, bool /*dynamic_slicing*/) {
  if (holder == nullptr || param == nullptr || *holder == nullptr || bs_size <= 0) return 1;
  SPikeEncoderContext* ctx = *holder;
  PikeCommon::CMemoryAlign* ma = ctx->pMemAlign;
  const int32_t threads = std::min<int32_t>(param->iMultipleThreadIdc, MAX_THREADS_NUM);
  if (threads < 1) return 1;

  void* block = ma->PikeMalloc(sizeof(SSliceThreading), kThreadingTag);
  if (block == nullptr) return 1;
  // Placement construction sets the flags to false and the pointers to null before the next step
  // that can fail, and `ReleaseMtResource` relies on them after a partial creation.
  SSliceThreading* smt = new (block) SSliceThreading();
  ctx->pSliceThreading = smt;
  smt->pThreadPEncCtx = static_cast<SSliceThreadPrivateData*>(
      ma->PikeMallocz(threads * sizeof(SSliceThreadPrivateData), kThreadCtxTag));
  if (smt->pThreadPEncCtx == nullptr) return 1;

  snprintf(smt->eventNamespace, sizeof(smt->eventNamespace), "%p%x", static_cast<void*>(ctx),
           static_cast<unsigned>(getpid()));
  for (int32_t t = 0; t < threads; ++t) {
    smt->pThreadPEncCtx[t] = {ctx, t, t};
    smt->pThreadHandles[t] = nullptr;
    for (int32_t kind = 0; kind < 4; ++kind) {
      PikeCommon::PikeEventOpen(ThreadEvents(smt, t, kind));
    }
    smt->iEventsOpen = t + 1;
  }
  PikeCommon::PikeEventOpen(&smt->pSliceCodedMasterEvent);
  smt->bMasterEventOpen = true;

  if (PikeCommon::PikeMutexInit(&smt->mutexSliceNumUpdate) != 0) return 1;
  smt->bSliceNumLockInit = true;

  // Needed before the buffers, because the pool decides how many there are.
  ctx->pTaskManage = IPikeTaskManage::CreateTaskManager(ctx);
  if (ctx->pTaskManage == nullptr) return 1;
  // One buffer per pool thread (the pool may be shared and smaller), at most four.
  const int32_t buffers =
      std::clamp<int32_t>(ctx->pTaskManage->GetThreadPoolThreadNum(), 1, MAX_THREADS_NUM);
  for (int32_t t = 0; t < buffers; ++t) {
    smt->pThreadBsBuffer[t] = static_cast<uint8_t*>(ma->PikeMallocz(bs_size, kThreadBsTag));
    if (smt->pThreadBsBuffer[t] == nullptr) return 1;
    smt->iThreadBsBufferSize[t] = bs_size;
    smt->iThreadBsBufferNum = t + 1;
  }

  // One flag stands for these three locks, so they must exist together or not at all.
  PikeCommon::PikeMutex* later[3] = {&smt->mutexThreadBsBufferUsage, &smt->mutexEvent,
                                     &smt->mutexThreadSlcBuffReallocate};
  int32_t made = 0;
  while (made < 3 && PikeCommon::PikeMutexInit(later[made]) == 0) ++made;
  if (made < 3) {
    // The caller releases the encoder's memory on 1; undo the locks made here first.
    for (int32_t i = 0; i < made; ++i) PikeCommon::PikeMutexDestroy(later[i]);
    return 1;
  }
  smt->bLaterLocksInit = true;
  if (PikeCommon::PikeMutexInit(&smt->mutexEncoderError) != 0) return 1;
  smt->bErrorLockInit = true;
  return 0;
}

void ReleaseMtResource(SPikeEncoderContext** holder) {
  if (holder == nullptr || *holder == nullptr || (*holder)->pSliceThreading == nullptr) return;
  SPikeEncoderContext* ctx = *holder;
  SSliceThreading* smt = ctx->pSliceThreading;
  PikeCommon::CMemoryAlign* ma = ctx->pMemAlign;
  // First, so that no slice task runs while the locks and buffers go.
  delete ctx->pTaskManage;
  ctx->pTaskManage = nullptr;
  for (int32_t t = 0; t < smt->iEventsOpen; ++t) {
    for (int32_t kind = 0; kind < 4; ++kind) PikeCommon::PikeEventClose(ThreadEvents(smt, t, kind));
  }
  if (smt->bMasterEventOpen) PikeCommon::PikeEventClose(&smt->pSliceCodedMasterEvent);
  if (smt->bSliceNumLockInit) PikeCommon::PikeMutexDestroy(&smt->mutexSliceNumUpdate);
  if (smt->bLaterLocksInit) {
    PikeCommon::PikeMutexDestroy(&smt->mutexThreadBsBufferUsage);
    PikeCommon::PikeMutexDestroy(&smt->mutexThreadSlcBuffReallocate);
    PikeCommon::PikeMutexDestroy(&smt->mutexEvent);
  }
  if (smt->bErrorLockInit) PikeCommon::PikeMutexDestroy(&smt->mutexEncoderError);
  if (smt->pThreadPEncCtx != nullptr) ma->PikeFree(smt->pThreadPEncCtx, kThreadCtxTag);
  for (int32_t t = 0; t < MAX_THREADS_NUM; ++t) {
    if (smt->pThreadBsBuffer[t] != nullptr) ma->PikeFree(smt->pThreadBsBuffer[t], kThreadBsTag);
    smt->bThreadBsBufferUsage[t] = false;
  }
  // The struct lives in memory from `ma`, so its destructor is called by hand before the block is
  // freed.
  smt->~SSliceThreading();
  ma->PikeFree(smt, kThreadingTag);
  ctx->pSliceThreading = nullptr;
}

}  // namespace PikeEnc
