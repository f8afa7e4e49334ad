/*
 * Codes one input picture as H.264 output layers, each a run of Annex B NAL units in a shared
 * frame buffer, and can also write parameter sets without a picture. PikeEncoderEncodeExt has the
 * picture scaled, PrepareEncoderFrame picks the frame type and writes parameter sets, and
 * EncodeSpatialLayer then codes the spatial layers in map order. NAL units are opened, written and
 * closed in pOut, then escaped into pFrameBs at iPosBsBuffer, so that position, the NAL list and
 * the output-layer cursor must advance together. The steps share the context: pCurDq, eSliceType,
 * eNalType and uiTemporalId must be set before the steps that read them. Some failures come back
 * through iEncoderError rather than a return value, and failures that would spoil prediction force
 * an IDR.
 */
#include "codec/h264/encoder/encode_frame.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/pike_utils.h"
#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/deblocking_filter.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/enhancement_decision.h"
#include "codec/h264/encoder/frame_bs_realloc.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/inter_mode_decision.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mode_decision.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/param_sets.h"
#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/pre_process.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/reference_strategy.h"
#include "codec/h264/encoder/screen_block_search.h"
#include "codec/h264/encoder/slice_buffer.h"
#include "codec/h264/encoder/slice_encode.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder/slice_threading.h"
#include "codec/h264/encoder/task_manage.h"

namespace PikeEnc {
namespace {

using PikeCommon::kPikeLogDebug;
using PikeCommon::kPikeLogError;
using PikeCommon::kPikeLogWarning;

// Tests the listing bit rather than equality, so a strategy value that combines this bit with
// others also takes the listing path.
bool IsListingStrategy(int32_t strategy) { return (strategy & SPS_LISTING) != 0; }

int32_t SubSeqIdOf(const SPikeEncoderContext* ctx, int32_t frame_type) {
  switch (frame_type) {
    case videoFrameTypeIDR:
      return 0;
    case videoFrameTypeI:
      return 1;
    case videoFrameTypeP:
      return ctx->bMarkSceneLtr ? 2 : ctx->uiTemporalId + 3;
    default:
      return 7;
  }
}

// Turns the open-and-closed last NAL unit of the output into an Annex B unit at the end of the
// frame buffer; its length is stored at `length`.
int32_t EncapsulateLastNal(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info, int32_t* length) {
  // Preconditions are that CloseNal has just succeeded, so that iNalIndex - 1 names the finished
  // unit, and that iPosBsBuffer is the end of what has been output so far.
  SPikeEncoderOutput* out = ctx->pOut;
  const SNalUnit* nal = &out->sNalList[out->iNalIndex - 1];
  // The NAL writer wants room for 1.5 x the unit: grow the frame buffer instead of failing a
  // frame larger than its budget.
  const int64_t needed = (static_cast<int64_t>(nal->iRbspSize) + 6) * 3 / 2 + 4;
  // An RBSP of 1000 bytes asks for (1000 + 6) * 3 / 2 + 4 = 1513 bytes. The parameter-set writers
  // pass a null `info`, which rules out growing, so their units must fit in the space that is left
  // or the call fails.
  if (info != nullptr && ctx->iFrameBsSize - ctx->iPosBsBuffer < needed &&
      GrowFrameBsBuffer(ctx, info, ctx->iPosBsBuffer + needed) != 0) {
    return ENC_RETURN_MEMOVERFLOWFOUND;
  }
  // The header extension takes its fields from the current layer. With no current layer, as when
  // PikeEncoderEncodeParameterSets runs, the fields keep the values the struct starts with.
  SNalUnitHeaderExt ext;
  if (ctx->pCurDq != nullptr) {
    ext.bIdrFlag = ctx->pCurDq->bIdrFlag;
    ext.uiDependencyId = ctx->pCurDq->uiDependencyId;
    ext.uiTemporalId = ctx->pCurDq->uiTemporalId;
    ext.bDiscardableFlag = ctx->pCurDq->bDiscardable;
  }
  int32_t written = 0;
  // The destination is computed from pFrameBs and the offset after the possible growth above, so
  // no pointer into the old buffer is used. Any failure of the NAL writer is reported to the
  // caller as a memory overflow.
  const int32_t result = EncodeNalUnit(nal, &ext, ctx->iFrameBsSize - ctx->iPosBsBuffer,
                                       ctx->pFrameBs + ctx->iPosBsBuffer, &written);
  if (result != ENC_RETURN_SUCCESS) return ENC_RETURN_MEMOVERFLOWFOUND;
  // The position moves on success alone, so a unit that failed leaves no gap and the next one
  // starts right behind the last good one.
  ctx->iPosBsBuffer += written;
  *length = written;
  return ENC_RETURN_SUCCESS;
}

// Ends the unit being written. The flush has to come first, because bits still held in the writer
// would otherwise be missing from the unit when NalUnitClose takes its end.
int32_t CloseNal(SPikeEncoderContext* ctx) {
  const int32_t flushed = BsFlush(&ctx->pOut->sBsWrite);
  if (flushed != ENC_RETURN_SUCCESS) return flushed;
  return NalUnitClose(ctx->pOut);
}

// Writes entry `index` of the SPS table as one NAL unit and stores its escaped length. The id
// shift is asked of the strategy at write time, so the table record itself stays unchanged;
// callers run AdvanceIds before this for the same id.
int32_t WriteSpsNal(SPikeEncoderContext* ctx, int32_t index, int32_t* length) {
  SPikeEncoderOutput* out = ctx->pOut;
  IPikeParametersetStrategy* strategy = ctx->pFuncList->pParametersetStrategy;
  const SSpsRecord* sps = &ctx->pSpsArray[index];
  int32_t result = NalUnitOpen(out, NAL_UNIT_SPS, NRI_PRI_HIGHEST);
  if (result != ENC_RETURN_SUCCESS) return result;
  result = WriteSpsRbspTrailed(sps, &out->sBsWrite,
                               strategy->SpsIdShift(PARA_SET_TYPE_AVCSPS, sps->uiIdOfSps));
  if (result != ENC_RETURN_SUCCESS) return result;
  result = CloseNal(ctx);
  return result != ENC_RETURN_SUCCESS ? result : EncapsulateLastNal(ctx, nullptr, length);
}

// Works like WriteSpsNal but reads the subset SPS table and asks for the shift under the subset
// type, since the strategy tracks the two kinds of SPS separately even where their ids are equal.
int32_t WriteSubsetSpsNal(SPikeEncoderContext* ctx, int32_t index, int32_t* length) {
  SPikeEncoderOutput* out = ctx->pOut;
  IPikeParametersetStrategy* strategy = ctx->pFuncList->pParametersetStrategy;
  const SSubsetSpsRecord* subset = &ctx->pSubsetArray[index];
  int32_t result = NalUnitOpen(out, NAL_UNIT_SUBSET_SPS, NRI_PRI_HIGHEST);
  if (result != ENC_RETURN_SUCCESS) return result;
  result = WriteSubsetSpsRbsp(
      subset, &out->sBsWrite,
      strategy->SpsIdShift(PARA_SET_TYPE_SUBSETSPS, static_cast<int32_t>(subset->sSps.uiIdOfSps)));
  if (result != ENC_RETURN_SUCCESS) return result;
  result = CloseNal(ctx);
  return result != ENC_RETURN_SUCCESS ? result : EncapsulateLastNal(ctx, nullptr, length);
}

// Writes entry `index` of the PPS table as one NAL unit. Unlike the SPS writers it first updates
// the record itself, so the table entry keeps these fields after the call.
int32_t WritePpsNal(SPikeEncoderContext* ctx, int32_t index, int32_t* length) {
  SPikeEncoderOutput* out = ctx->pOut;
  IPikeParametersetStrategy* strategy = ctx->pFuncList->pParametersetStrategy;
  SPpsRecord* pps = &ctx->pPPSArray[index];
  pps->bResolutionChange = ctx->pSvcParam->bEnableRCC;
  if (pps->bResolutionChange) {
    // Rounds the first spatial layer's size up to whole macroblocks: a width of 1280 gives 80, and
    // a height of 180 gives (180 + 15) >> 4 = 12, because 11 macroblocks would cover just 176
    // lines.
    pps->iWidthInMbs =
        static_cast<int16_t>((ctx->pSvcParam->sSpatialLayers[0].iVideoWidth + 15) >> 4);
    pps->iHeightInMbs =
        static_cast<int16_t>((ctx->pSvcParam->sSpatialLayers[0].iVideoHeight + 15) >> 4);
    // Holds the PPS id with the strategy's shift added: a record id of 1 with a shift of 2 gives
    // 3. It goes back to 0 when bEnableRCC is off, so that no value from an earlier setting stays
    // behind.
    ctx->iRccPpsIdOffset = strategy->PpsIdShift(pps->iIdOfPps) + pps->iIdOfPps;
  } else {
    ctx->iRccPpsIdOffset = 0;
  }
  int32_t result = NalUnitOpen(out, NAL_UNIT_PPS, NRI_PRI_HIGHEST);
  if (result != ENC_RETURN_SUCCESS) return result;
  // A subset SPS may carry the same id as an SPS: the PPS's own record says which it refers to.
  const bool subset = strategy->UsesSubsetSps(static_cast<int32_t>(pps->iIdOfPps));
  result =
      WritePpsRbsp(pps, &out->sBsWrite, strategy->PpsIdShift(pps->iIdOfPps),
                   strategy->SpsIdShift(subset ? PARA_SET_TYPE_SUBSETSPS : PARA_SET_TYPE_AVCSPS,
                                        pps->iRefSpsId));
  if (result != ENC_RETURN_SUCCESS) return result;
  result = CloseNal(ctx);
  return result != ENC_RETURN_SUCCESS ? result : EncapsulateLastNal(ctx, nullptr, length);
}

// One output layer of parameter sets at the cursor.
void FillParamSetLayer(SLayerBitstreamInfo* layer, int32_t frame_type, int32_t nal_count,
                       int32_t spatial_id = 0) {
  // Layer type 0 marks output without picture data, while CodeLayerSlices sets 1 for coded slices.
  // WriteFillerLayer also starts from these values and then replaces the sub-sequence id.
  layer->uiTemporalId = 0;
  layer->uiSpatialId = static_cast<uint8_t>(spatial_id);
  layer->uiQualityId = 0;
  layer->eFrameType = frame_type;
  layer->uiLayerType = 0;
  layer->iSubSeqId = 0;
  layer->iNalCount = nal_count;
}

// Starts the next output layer where the previous one ends.
void AdvanceLayerCursor(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info, int32_t* layer_num) {
  // iNalCount of the finished layer must be set before this call, because the next layer's length
  // array starts behind it: after a layer of 3 units whose lengths sit at 0 to 2, the next one
  // writes from 3. The layers thus share one length array without overlapping.
  SLayerBitstreamInfo* done = &info->sLayerInfo[*layer_num];
  ++*layer_num;
  // The index may reach MAX_LAYER_NUM_OF_FRAME here, which means that all output layers are used
  // and there is no next one to set up. WriteLayerParamSet, WriteFillerLayer and
  // EncodeSpatialLayer test the index before they use it.
  if (*layer_num >= MAX_LAYER_NUM_OF_FRAME) return;
  SLayerBitstreamInfo* next = &info->sLayerInfo[*layer_num];
  next->pBsBuf = ctx->pFrameBs + ctx->iPosBsBuffer;
  next->pNalLengthInByte = done->pNalLengthInByte + done->iNalCount;
}

// The PPS the slices of layer `did` refer to in this frame.
int32_t PpsIndexOfLayer(const SPikeEncoderContext* ctx, int32_t did) {
  const SLayerParamInternal& state = ctx->pSvcParam->sLayerInternals[did];
  // The cast to signed comes before the subtraction, so an IDR id of 0 gives -1 and then 1 rather
  // than a huge unsigned number. An IDR id of 3 gives 2, which the modulo keeps inside the PPS
  // table. InitCurrentDqLayer uses the same function, so the id must not change between writing a
  // PPS and coding the slices that name it.
  return ctx->pFuncList->pParametersetStrategy->PpsIdForFrame(
      std::abs(static_cast<int32_t>(state.uiIdrPicId) - 1) % MAX_PPS_COUNT,
      ctx->pDqIdcMap[did].iPpsId);
}

// One output layer holding the SPS or the PPS of AVC layer `did` (the base layer or a simulcast
// layer), as that layer's slices refer to them; `overflow` is the result when no output layer is
// left.
int32_t WriteLayerParamSet(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info, int32_t* layer_num,
                           int32_t did, bool pps, int32_t frame_type, int32_t* frame_size,
                           int32_t overflow) {
  // Checked before anything is written or any id is advanced, so running out of output layers
  // leaves the bitstream and the strategy as they were.
  if (*layer_num >= MAX_LAYER_NUM_OF_FRAME) {
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogError,
                        "WriteSavcParaset(), iLayerNum(%d) > MAX_LAYER_NUM_OF_FRAME(%d)!",
                        *layer_num + 1, MAX_LAYER_NUM_OF_FRAME);
    return overflow;
  }
  IPikeParametersetStrategy* strategy = ctx->pFuncList->pParametersetStrategy;
  SLayerBitstreamInfo* layer = &info->sLayerInfo[*layer_num];
  const SDqIdc& idc = ctx->pDqIdcMap[did];
  int32_t result;
  if (pps) {
    const int32_t index = PpsIndexOfLayer(ctx, did);
    // The strategy is told about the id before the unit is written, because WritePpsNal and
    // WriteSpsNal then ask it for the shift that goes into the bitstream.
    strategy->AdvanceIds(static_cast<int32_t>(ctx->pPPSArray[index].iIdOfPps), PARA_SET_TYPE_PPS);
    result = WritePpsNal(ctx, index, &layer->pNalLengthInByte[0]);
  } else {
    strategy->AdvanceIds(static_cast<int32_t>(ctx->pSpsArray[idc.iSpsId].uiIdOfSps),
                         PARA_SET_TYPE_AVCSPS);
    result = WriteSpsNal(ctx, idc.iSpsId, &layer->pNalLengthInByte[0]);
  }
  if (result != ENC_RETURN_SUCCESS) return result;
  // The layer's NAL count has to be in place before AdvanceLayerCursor uses it. On a failure
  // above, the size, the count and the cursor all stay untouched.
  FillParamSetLayer(layer, frame_type, 1, did);
  *frame_size += layer->pNalLengthInByte[0];
  AdvanceLayerCursor(ctx, info, layer_num);
  return ENC_RETURN_SUCCESS;
}

// Listing strategies: an SPS output layer per spatial layer, then a PPS output layer per layer.
int32_t WriteSavcParaset(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info, int32_t* layer_num,
                         int32_t spatial_num, int32_t frame_type, int32_t* frame_size) {
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  // The first pass writes the SPSs of all layers and the second the PPSs, so a decoder has every
  // SPS before a PPS that refers to it. Two spatial layers use four output layers.
  for (int32_t pass = 0; pass < 2; ++pass) {
    if (pass == 1) ctx->pFuncList->pParametersetStrategy->RebuildPpsTable(ctx);
    for (int32_t i = 0; i < spatial_num; ++i) {
      const int32_t did = ctx->sSpatialIndexMap[i].iDid;
      // The IDR id is raised in the first pass so that PpsIndexOfLayer sees the new value in the
      // second pass and again when the slices are set up. For an id going from 0 to 1, both then
      // work with index 0.
      if (pass == 0 && frame_type == videoFrameTypeIDR) ++param->sLayerInternals[did].uiIdrPicId;
      const int32_t result = WriteLayerParamSet(ctx, info, layer_num, did, pass == 1, frame_type,
                                                frame_size, ENC_RETURN_UNEXPECTED);
      if (result != ENC_RETURN_SUCCESS) return result;
    }
  }
  return ENC_RETURN_SUCCESS;
}

// Simulcast: the SPS and the PPS of layer `did`, each as an output layer of one NAL unit.
int32_t WriteSimulcastParaset(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info,
                              int32_t* layer_num, int32_t did, int32_t frame_type,
                              int32_t* frame_size) {
  // Round 0 writes the SPS and round 1 the PPS, with the PPS table rebuilt between them. Running
  // out of output layers is reported as ENC_RETURN_MEMALLOCERR here, whereas the listing path
  // reports ENC_RETURN_UNEXPECTED.
  for (int32_t pps = 0; pps < 2; ++pps) {
    if (pps == 1) ctx->pFuncList->pParametersetStrategy->RebuildPpsTable(ctx);
    const int32_t result = WriteLayerParamSet(ctx, info, layer_num, did, pps == 1, frame_type,
                                              frame_size, ENC_RETURN_MEMALLOCERR);
    if (result != ENC_RETURN_SUCCESS) return result;
  }
  return ENC_RETURN_SUCCESS;
}

// The PPS alone before a frame that answers a long-term-reference recovery request; only
// strategies that renumber the PPS without listing can re-insert it.
void InsertPpsForRecovery(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info, int32_t* layer_num,
                          int32_t frame_type, int32_t* frame_size) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  // With these settings the request is logged and dropped: iPpsInsertState keeps its value and the
  // frame goes on without an extra PPS.
  if (param->eSpsPpsIdStrategy == CONSTANT_ID || IsListingStrategy(param->eSpsPpsIdStrategy) ||
      param->bSimulcastAVC) {
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogError,
                        "PrepareEncoderFrame(), eSpsPpsIdStrategy=SPS_LISTING or CONSTANT_ID, or "
                        "bSimulcastAVC, not compatible with iInsertPPS!");
    return;
  }
  SLayerBitstreamInfo* layer = &info->sLayerInfo[*layer_num];
  int32_t count = 0;
  int32_t size = 0;
  // The caller gets here with iPpsInsertState at 1 or more, and it is that non-zero value which
  // makes WriteAllParameterSets leave out the SPSs and subset SPSs. State 3 is therefore set after
  // the call; it tells EncodeSpatialLayer that the PPS is out.
  ctx->iEncoderError = WriteAllParameterSets(ctx, layer->pNalLengthInByte, &count, &size);
  ctx->iPpsInsertState = 3;
  if (ctx->iEncoderError != ENC_RETURN_SUCCESS) return;
  FillParamSetLayer(layer, frame_type, count);
  *frame_size += size;
  AdvanceLayerCursor(ctx, info, layer_num);
}

// Decides what kind of frame comes next and writes the parameter sets that must precede it. The
// return value is the frame type alone; a failed write is left in ctx->iEncoderError, which the
// caller has to check. Simulcast calls this once per layer, other streams once per picture with
// the first layer's `did`.
int32_t PrepareEncoderFrame(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info, int32_t* layer_num,
                            int32_t spatial_num, int32_t did, int32_t* frame_size,
                            int64_t timestamp) {
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  const bool rc_skip = RcJudgeFrameSkip(ctx, timestamp, spatial_num, did);
  const int32_t frame_type = DecideFrameType(ctx, spatial_num, did, rc_skip);
  if (frame_type == videoFrameTypeSkip) {
    PRcSkippedFrameUpdateFunc update = ctx->pFuncList->pfRcSkippedFrameUpdate;
    // A skipped frame still has to be reported to rate control, or its budget would not notice the
    // unused bits. Simulcast decides for one layer at a time and reports that one; otherwise the
    // decision covers all layers of this picture.
    if (update != nullptr) {
      if (param->bSimulcastAVC) {
        update(ctx, did);
      } else {
        for (int32_t i = 0; i < spatial_num; ++i) update(ctx, ctx->sSpatialIndexMap[i].iDid);
      }
    }
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogDebug,
                        "[Rc] Frame timestamp = %lld, iDid = %d,skip one frame due to target_br, "
                        "continual skipped %d frames",
                        static_cast<long long>(timestamp), did,
                        ctx->pPikeSvcRc[did].iContinualSkipFrames);
    return frame_type;
  }
  const SLayerParamInternal& state = param->sLayerInternals[did];
  // This has to follow DecideFrameType, which sets the coding index to 0 for an IDR, so that an
  // IDR reads the first entry of the temporal table.
  ctx->uiTemporalId = static_cast<uint8_t>(GetTemporalIdOfCodingIndex(
      state.uiCodingIdx2TemporalId, state.iCodingIndex, param->uiGopSize));
  // Parameter sets are written before IDR frames or frames of temporal layer 0. A request made
  // while a higher temporal layer is due stays pending in bInsertParaSet until a frame of layer 0
  // arrives.
  if (frame_type != videoFrameTypeIDR && ctx->uiTemporalId != 0) return frame_type;
  if (frame_type != videoFrameTypeIDR && !param->bInsertParaSet) {
    if (ctx->iPpsInsertState >= 1) {
      InsertPpsForRecovery(ctx, info, layer_num, frame_type, frame_size);
    }
    return frame_type;
  }
  // Both are cleared before writing. A state of 0 makes WriteAllParameterSets write the full set,
  // and a waiting PPS-only request is dropped because the full set contains the PPSs anyway.
  param->bInsertParaSet = false;
  ctx->iPpsInsertState = 0;
  // Simulcast prepares one layer at a time, so it writes that layer's sets under every strategy:
  // all layers' sets for each layer would repeat them and count each IDR once per layer.
  if (param->bSimulcastAVC) {
    ctx->iEncoderError = WriteSimulcastParaset(ctx, info, layer_num, did, frame_type, frame_size);
    if (frame_type == videoFrameTypeIDR) ++param->sLayerInternals[did].uiIdrPicId;
    return frame_type;
  }
  if (IsListingStrategy(param->eSpsPpsIdStrategy)) {
    ctx->iEncoderError =
        WriteSavcParaset(ctx, info, layer_num, spatial_num, frame_type, frame_size);
    return frame_type;
  }
  // The remaining strategies put all SPSs, subset SPSs and PPSs into a single output layer, so
  // `count` may be well above 1, unlike the one-unit layers of the listing and simulcast paths.
  SLayerBitstreamInfo* layer = &info->sLayerInfo[*layer_num];
  int32_t count = 0;
  int32_t size = 0;
  ctx->iEncoderError = WriteAllParameterSets(ctx, layer->pNalLengthInByte, &count, &size);
  if (ctx->iEncoderError != ENC_RETURN_SUCCESS) return frame_type;
  FillParamSetLayer(layer, frame_type, count);
  *frame_size += size;
  AdvanceLayerCursor(ctx, info, layer_num);
  if (frame_type == videoFrameTypeIDR) {
    for (int32_t i = 0; i < spatial_num; ++i) ++param->sLayerInternals[i].uiIdrPicId;
  }
  return frame_type;
}

// Binds the current layer to this frame's parameter sets and pictures. eNalType, eNalRefIdc,
// uiTemporalId, the frame counters, pCodingPic and pReconPic must be final by now, since their
// values are copied; a later change of the reconstruction buffer would not reach the layer.
void InitCurrentDqLayer(SPikeEncoderContext* ctx, int32_t did) {
  SDqLayer* layer = ctx->pCurDq;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const SLayerParamInternal& state = param->sLayerInternals[did];
  const SDqIdc& idc = ctx->pDqIdcMap[did];
  const int32_t pps_index = PpsIndexOfLayer(ctx, did);
  const bool subset = did > 0 && !param->bSimulcastAVC;
  SSlice* first = layer->ppSliceInLayer[0];
  first->sSliceHeader.iPpsId = pps_index;
  first->sSliceHeader.pPps = &ctx->pPPSArray[pps_index];
  first->sSliceHeader.iSpsId = idc.iSpsId;
  // Enhancement layers of a scalable stream index the subset table, while the base layer and
  // simulcast layers index the plain SPS table. sLayerSps points into the subset record in the
  // first case, so code that needs just the common fields can read sLayerSps in both.
  if (subset) {
    layer->sLayerSubsetSps = &ctx->pSubsetArray[idc.iSpsId];
    layer->sLayerSps = &layer->sLayerSubsetSps->sSps;
  } else {
    layer->sLayerSps = &ctx->pSpsArray[idc.iSpsId];
    layer->sLayerSubsetSps = nullptr;
  }
  first->sSliceHeader.pSps = layer->sLayerSps;
  first->bExtensionNal = ctx->eNalType == NAL_UNIT_CODED_SLICE_EXT;
  const int32_t slices = GetCurrentSliceNum(layer);
  // Slice 0 is the template: its header fields must be complete before they are copied to the
  // others, which is why this loop starts at 1 and comes after the pointers above.
  for (int32_t i = 1; i < slices; ++i) CopySliceHeaderCommon(layer->ppSliceInLayer[i], first);
  layer->iNalRefIdc = ctx->eNalRefIdc;
  layer->iNalType = ctx->eNalType;
  layer->uiDependencyId = static_cast<uint8_t>(did);
  layer->uiTemporalId = ctx->uiTemporalId;
  // A unit with nal_ref_idc 0 is marked discardable just where prefix NAL units are in use.
  layer->bDiscardable = ctx->eNalRefIdc == 0 && ctx->bNeedPrefixNal;
  layer->bIdrFlag = state.iFrameNum == 0 &&
                    (ctx->eNalType == NAL_UNIT_CODED_SLICE_IDR || ctx->eSliceType == I_SLICE);
  for (int32_t i = 0; i < 3; ++i) {
    // The three planes are luma and the two chroma planes. The pointers are borrowed from the
    // coding and reconstruction pictures and are set again for the next frame, since those
    // pictures change.
    layer->pEncData[i] = ctx->pCodingPic->pData[i];
    layer->iEncStride[i] = ctx->pCodingPic->iLineSize[i];
    layer->pCsData[i] = ctx->pReconPic->pData[i];
    layer->iCsStride[i] = ctx->pReconPic->iLineSize[i];
  }
  layer->pDecPic = ctx->pReconPic;
}

// Installs the mode-decision, motion-search and filter functions for this frame's slice type and
// complexity. The table is shared by slice threads, so this has to be finished before any slice is
// coded.
void SelectFrameCodingFunctions(SPikeEncoderContext* ctx) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  // Slice tasks filter each slice as soon as it is coded when filtering stops at slice edges.
  const SDqLayer* layer = ctx->pCurDq;
  // Filtering slice by slice needs all three: independent slices, a filter that is not turned off
  // (idc 1 disables it in H.264), and a layer that needs filtering. Otherwise a function that does
  // nothing is installed, so the slice coder can call the pointer without a test.
  const bool in_loop = layer->bDeblockingParallelFlag && layer->iLoopFilterDisableIdc != 1 &&
                       LayerNeedsDeblocking(ctx);
  funcs->pfDeblockMbInLoop = in_loop ? DeblockingSlice : DeblockingSliceNone;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const bool low_complexity =
      param->iComplexityMode == 0 &&
      (param->iUsageType != SCREEN_CONTENT_REAL_TIME || ctx->eSliceType == P_SLICE);
  // The cheap setting compares blocks by SAD, the other by SATD, which costs a transform per block
  // but follows the coded size more closely. Screen content gets the cheap setting for P slices
  // alone, so its intra frames are still coded with the full search.
  if (low_complexity) {
    funcs->pfMdLumaI4x4 = MdTryLuma4x4Tree;
    funcs->pfMdCostTable = funcs->pfSad;
    funcs->pfMdIntraCost[0] = funcs->pfIntraCostKernels[2];
    funcs->pfMdIntraCost[1] = funcs->pfIntraCostKernels[4];
  } else {
    funcs->pfMdLumaI4x4 = MdTryLuma4x4Full;
    funcs->pfMdCostTable = funcs->pfSatd;
    funcs->pfMdIntraCost[0] = funcs->pfIntraCostKernels[1];
    funcs->pfMdIntraCost[1] = funcs->pfIntraCostKernels[3];
    funcs->pfMdIntraCost[2] = funcs->pfIntraCostKernels[0];
  }
  const bool screen = param->iUsageType == SCREEN_CONTENT_REAL_TIME;
  // Intra slices without intra block copy need no motion search, so the function returns here and
  // the motion pointers keep what an earlier frame installed. Code that runs for such slices must
  // not rely on them.
  if (ctx->eSliceType != P_SLICE && !param->bEnableIBC) {
    funcs->pfMdRefineCostTable = nullptr;
    if (screen) SetupScreenBlockSearch(ctx);
    return;
  }
  for (PBlockMotionSearchFunc& search : funcs->pfBlockMotionSearch) search = BlockMotionSearch;
  for (PSearchMethodFunc& method : funcs->pfSearchMethodBySize) {
    method = param->iMeMethod == 8 ? HexagonSquareSearch : SmallDiamondSearch;
  }
  funcs->pfMdIntraInInterMb = MdTryIntraInInterMb;
  funcs->pfMdRefineCostTable = funcs->pfSatd;
  // The scroll hook is cleared before SetupScreenBlockSearch gets its turn, so a hook from an
  // earlier frame does not linger when that set-up leaves it alone.
  funcs->pfApplyScrollMv = nullptr;  // scroll vectors belong to screen content
  if (param->iComplexityMode != 0) {
    funcs->pfFinalSatdCost = ComputeFinalSatdCost;
    funcs->pfMdInterRefine = MdChoosePartitions;
  } else {
    funcs->pfFinalSatdCost = KeepFinalSadCost;
    funcs->pfMdInterRefine = MdChoosePartitionsByMask;
  }
  // Runs last so that what the screen set-up installs replaces the general functions above instead
  // of being overwritten by them.
  if (screen) SetupScreenBlockSearch(ctx);
}

// The reference-index byte of every slice record of the current layer.
void SetSliceRefIndex(SDqLayer* layer, uint8_t ref_index) {
  // Walks the slice buffers by capacity, not by the number of slices in use, because a
  // size-limited layer may start further slices while it is being coded. A list without a buffer
  // is passed over.
  for (const SSliceThreadInfo& info : layer->sSliceBufferInfo) {
    for (int32_t i = 0; i < info.iListCapacity && info.pSliceBuffer != nullptr; ++i) {
      info.pSliceBuffer[i].sSliceHeader.uiRefIndex = ref_index;
    }
  }
}

// One NAL unit around `write`: opened, written, closed, handed to `closed` and encapsulated as
// the layer's next one.
template <typename Writer, typename Closed>
int32_t WriteLayerNal(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info,
                      SLayerBitstreamInfo* layer_info, int32_t nal_type, int32_t* nal_count,
                      int32_t* layer_size, Writer write, Closed closed) {
  // The steps are chained through `result`, so the first failure stops the rest and is returned.
  // `closed` runs while the payload is still plain RBSP without escape bytes, which is the last
  // point where its bits can be edited.
  int32_t result = NalUnitOpen(ctx->pOut, nal_type, ctx->eNalRefIdc);
  if (result == ENC_RETURN_SUCCESS) result = write();
  if (result == ENC_RETURN_SUCCESS) result = CloseNal(ctx);
  if (result == ENC_RETURN_SUCCESS) {
    closed();
    result = EncapsulateLastNal(ctx, info, &layer_info->pNalLengthInByte[*nal_count]);
  }
  if (result != ENC_RETURN_SUCCESS) return result;
  *layer_size += layer_info->pNalLengthInByte[(*nal_count)++];
  return ENC_RETURN_SUCCESS;
}

// The same sequence for callers that have nothing to do between closing and encapsulating; an
// empty function takes the place of `closed`.
template <typename Writer>
int32_t WriteLayerNal(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info,
                      SLayerBitstreamInfo* layer_info, int32_t nal_type, int32_t* nal_count,
                      int32_t* layer_size, Writer write) {
  return WriteLayerNal(ctx, info, layer_info, nal_type, nal_count, layer_size, write, [] {});
}

// The single slice of a higher temporal layer, closed but not yet encapsulated, that came out far
// larger than planned (a scene change) becomes a temporal-layer-0 reference frame: nal_ref_idc 3,
// with dec_ref_pic_marking inserted into its header when it was written without one.
void ChangeSingleSliceToT0(SPikeEncoderContext* ctx, const SSlice* slice) {
  // With prefix NAL units the change is ruled out: the prefix of this slice has already been
  // output with the old nal_ref_idc and could not be made to match.
  if (ctx->bNeedPrefixNal || !MayMoveToT0(ctx)) return;
  SPikeEncoderOutput* out = ctx->pOut;
  SNalUnit* nal = &out->sNalList[out->iNalIndex - 1];
  const int32_t did = ctx->uiDependencyId;
  const int32_t target = ctx->pPikeSvcRc[did].iTargetBits;
  if (!OversizedForT0(ctx, target, nal->iRbspSize)) return;
  SDqLayer* layer = ctx->pCurDq;
  // Read before MoveLayerToT0 changes the layer. H.264 slice headers carry dec_ref_pic_marking
  // when nal_ref_idc is not 0, so just a slice written with 0 lacks it.
  const bool add_marking = layer->iNalRefIdc == 0;
  // The marking needs the header at the start of the RBSP and room for one more byte behind it;
  // without them the frame stays as written.
  if (add_marking && (slice->iHeaderStartBits != 8 * nal->iRbspStart ||
                      nal->pRbsp + nal->iRbspSize >= out->sBsWrite.pBufEnd)) {
    return;
  }
  PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogWarning,
                      "targetBits %d < RefTargetBits %d, && actBits %d > RefActBits %d, && "
                      "actBits>1.5 targetBits,  changed t%d to t0",
                      target, ctx->iRefTargetBits, nal->iRbspSize * 8, ctx->iRefActBytes * 8,
                      ctx->uiTemporalId);
  // From here on the change is committed, so all tests that could refuse it come earlier. The NAL
  // unit's own nal_ref_idc was copied when it was opened and has to be raised separately, or its
  // header byte would contradict the layer.
  MoveLayerToT0(ctx, did);
  nal->uiRefIdc = NRI_PRI_HIGHEST;
  if (add_marking) {
    // Inserting into the header moves all later bits, which can spill into one more byte, hence
    // the room test above. The entropy mode is passed because CABAC slice data starts on a byte
    // boundary while CAVLC data follows the header directly.
    InsertRefPicMarkingFlag(nal->pRbsp, &nal->iRbspSize, slice->iSliceBitsTotal,
                            slice->iMarkingOffsetBits, ctx->pSvcParam->iEntropyCodingModeFlag != 0);
  }
  // The frame now counts as temporal layer 0, so rate control starts its group of pictures again
  // from it.
  if (ctx->pFuncList->pfRcVGopRestart != nullptr) ctx->pFuncList->pfRcVGopRestart(ctx);
}

// A filler-data NAL unit (type 12) of `bytes` 0xFF bytes at the end of the frame buffer; its
// length goes to `length`. ENC_RETURN_MEMOVERFLOWFOUND when the NAL list is full or the bytes
// exceed the NAL output buffer.
int32_t WriteFillerNal(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info, int32_t bytes,
                       int32_t* length) {
  SPikeEncoderOutput* out = ctx->pOut;
  SBitWriter* bs = &out->sBsWrite;
  // Leaves 8 bytes of the NAL buffer for the trailing bits and the flush. Size and list space are
  // tested before the unit is opened, so a refused request leaves no half-written unit behind.
  const int64_t room = bs->pBufEnd - bs->pBufCur - 8;
  if (bytes < 0 || bytes > room || out->iNalIndex >= out->iCountNals) {
    return ENC_RETURN_MEMOVERFLOWFOUND;
  }
  int32_t result = NalUnitOpen(out, NAL_UNIT_FILLER_DATA, NRI_PRI_LOWEST);
  // A request of 0 bytes is valid: the loop does not run and the unit holds trailing bits alone.
  // The first failed write ends the loop.
  for (int32_t i = 0; i < bytes && result == ENC_RETURN_SUCCESS; ++i) {
    result = BsWriteBits(bs, 8, 0xFF);
  }
  if (result == ENC_RETURN_SUCCESS) result = BsRbspTrailingBits(bs);
  if (result == ENC_RETURN_SUCCESS) result = CloseNal(ctx);
  if (result == ENC_RETURN_SUCCESS) result = EncapsulateLastNal(ctx, info, length);
  return result;
}

// One more output layer holding the filler data a layer's rate control asked for; its size is
// added to `frame_size`.
int32_t WriteFillerLayer(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info, int32_t* layer_num,
                         int32_t frame_type, int32_t bytes, int32_t* frame_size) {
  if (*layer_num >= MAX_LAYER_NUM_OF_FRAME) {
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogError,
                        "PikeEncoderEncodeExt(), iLayerNum(%d) > MAX_LAYER_NUM_OF_FRAME(%d)!",
                        *layer_num + 1, MAX_LAYER_NUM_OF_FRAME);
    return ENC_RETURN_MEMALLOCERR;
  }
  SLayerBitstreamInfo* layer = &info->sLayerInfo[*layer_num];
  const int32_t result = WriteFillerNal(ctx, info, bytes, &layer->pNalLengthInByte[0]);
  if (result != ENC_RETURN_SUCCESS) return result;
  const int32_t size = layer->pNalLengthInByte[0];
  // The length must be known to be positive before it is added to the frame size and the cursor
  // moves on.
  if (size < 1) return ENC_RETURN_UNEXPECTED;
  FillParamSetLayer(layer, frame_type, 1);
  layer->iSubSeqId = SubSeqIdOf(ctx, frame_type);
  *frame_size += size;
  AdvanceLayerCursor(ctx, info, layer_num);
  return ENC_RETURN_SUCCESS;
}

// Partitions of a size-limited layer, one per slice thread: MB ranges, the MB map and the
// neighbour information of every MB.
void InitSizeLimitedPartitions(SPikeEncoderContext* ctx, int32_t threads) {
  // Splits the layer evenly, with the remainder going to the last partition. For 99 macroblocks
  // and 4 threads each share is 24, giving 0-23, 24-47, 48-71 and 72-98. Needs eSliceType and
  // uiDependencyId of the layer about to be coded.
  SDqLayer* layer = ctx->pCurDq;
  SSliceSegment* seg = &layer->sSliceEncCtx;
  const int32_t count = layer->iMbWidth * layer->iMbHeight;
  int32_t n = std::clamp(threads, 1, MAX_SLICES_NUM_TMP);
  // When a partition would get fewer than 2 macroblocks the layer is not split at all: 5
  // macroblocks on 4 threads give 5 / 4 = 1, so one partition covers everything.
  if (count / n < 2) n = 1;
  n = std::min(n, MAX_THREADS_NUM);
  const int32_t per = count / n;
  // Each partition starts as one slice; the coder adds the others as it goes.
  seg->iSliceNumInFrame = n;
  for (int32_t k = 0; k < MAX_THREADS_NUM; ++k) {
    const bool used = k < n;
    // Both ends are inclusive. Unused entries are zeroed too, so ranges from a frame with more
    // partitions do not survive.
    layer->FirstMbIdxOfPartition[k] = used ? k * per : 0;
    layer->EndMbIdxOfPartition[k] = used ? (k == n - 1 ? count - 1 : (k + 1) * per - 1) : 0;
    layer->LastCodedMbIdxOfPartition[k] = 0;
    layer->SliceCountOfPartition[k] = 0;
    if (!used) continue;
    for (int32_t m = layer->FirstMbIdxOfPartition[k]; m <= layer->EndMbIdxOfPartition[k]; ++m) {
      seg->pOverallMbMap[m] = static_cast<uint16_t>(k);
    }
  }
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const int32_t did = ctx->uiDependencyId;
  if (ctx->eSliceType == I_SLICE && seg->uiSliceSizeConstraint > 0) {
    int64_t estimate;
    const int32_t qp = param->sSpatialLayers[did].iDLayerQp;
    if (param->iRCMode == RC_OFF_MODE) {
      estimate = static_cast<int64_t>(count) * 60;
      if (qp < 26) estimate = estimate * (26 - qp) / 4;
      if (qp > 26) estimate >>= (qp - 26) / 4;
    } else {
      // With rate control on, the estimate is the average frame size in bytes: 800000 bits per
      // second at 25 frames gives 4000. The lower bound of 1 avoids a division by zero for rates
      // below one frame per second.
      const int32_t rate =
          std::max(1, static_cast<int32_t>(param->sLayerInternals[did].fInputFrameRate));
      estimate = param->sSpatialLayers[did].iSpatialBitrate / rate / 8;
    }
    // This comparison produces a warning and changes nothing: coding goes on with the configured
    // slice size.
    if (estimate / seg->uiSliceSizeConstraint > seg->iMaxSliceNumConstraint) {
      PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogWarning,
                          "Set-SliceConstraint(%d) too small for current resolution (MB# %d) "
                          "under QP/BR!",
                          seg->iMaxSliceNumConstraint, count);
    }
  }
  // A separate pass after the map is complete, since a macroblock's neighbours may lie in another
  // partition and their map entries have to be known first.
  for (int32_t m = 0; m < count; ++m) {
    UpdateMbNeighbourInfo(seg, &layer->sMbDataP[m], layer->iMbWidth, seg->pOverallMbMap[m]);
  }
}

// Codes the slices of one partition of a size-limited layer on this thread, each in its own NAL
// unit, until the partition's last MB is coded.
int32_t PikeCodeOnePicPartition(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info,
                                SLayerBitstreamInfo* layer_info, int32_t* nal_count,
                                int32_t* layer_size, int32_t partition) {
  SDqLayer* layer = ctx->pCurDq;
  // Slice numbers are interleaved between partitions: with 4 threads, partition 1 uses 1, 5, 9 and
  // so on. Partitions can therefore add slices without agreeing on numbers.
  const int32_t threads = std::max<int32_t>(ctx->iActiveThreadsNum, 1);
  const int32_t end = layer->EndMbIdxOfPartition[partition];
  int32_t slice_index = partition;
  int32_t first_mb = layer->FirstMbIdxOfPartition[partition];
  bool first = true;
  // The first slice is coded even when the partition is one MB (its last coded MB starts at 0).
  while (first || layer->LastCodedMbIdxOfPartition[partition] < end) {
    // Room is made while at least one stride of records is still free. The frame bitstream arrays
    // and the slice list grow together, as more slices also mean more NAL units, and the slice
    // pointer is taken after this, so it does not refer to a list that was replaced.
    if (slice_index >= layer->sSliceBufferInfo[0].iListCapacity - threads) {
      if (FrameBsRealloc(ctx, info, layer_info, layer->sSliceBufferInfo[0].iListCapacity) != 0 ||
          DynSliceRealloc(ctx) != 0) {
        PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogError,
                            "CPikeH264SVCEncoder::PikeCodeOnePicPartition: DynSliceRealloc not "
                            "successful");
        return ENC_RETURN_MEMALLOCERR;
      }
    }
    SSlice* slice = &layer->sSliceBufferInfo[0].pSliceBuffer[slice_index];
    // The first slice alone gets its common header fields and start position here. For the later
    // ones this loop sets just the index.
    if (first) {
      CopySliceHeaderCommon(slice, layer->ppSliceInLayer[0]);
      slice->sSliceHeader.iFirstMbInSlice = first_mb;
    }
    slice->iSliceIdx = slice_index;
    if (ctx->bNeedPrefixNal) {
      const int32_t result =
          WriteLayerNal(ctx, info, layer_info, NAL_UNIT_PREFIX, nal_count, layer_size, [ctx] {
            return WritePrefixNalRbsp(&ctx->pOut->sBsWrite, ctx->eNalRefIdc,
                                      ctx->eNalType == NAL_UNIT_CODED_SLICE_IDR);
          });
      if (result != ENC_RETURN_SUCCESS) return result;
    }
    // The loop condition reads LastCodedMbIdxOfPartition, which nothing in this loop writes, so
    // coding the slice has to advance it; otherwise the loop would not end.
    const int32_t result = WriteLayerNal(ctx, info, layer_info, ctx->eNalType, nal_count,
                                         layer_size, [&] { return CodeOneSlice(ctx, slice); });
    if (result != ENC_RETURN_SUCCESS) return result;
    first = false;
    slice_index += threads;
  }
  return ENC_RETURN_SUCCESS;
}

// What slice tasks share and only read: set here, before they run.
void PrepareSharedSliceState(SPikeEncoderContext* ctx, SDqLayer* layer) {
  if (ctx->eSliceType == I_SLICE) layer->bIdrFlag = true;
  // Keeps the QP in the range H.264 allows for 8-bit video, 0 to 51.
  ctx->iGlobalQp = std::clamp(ctx->iGlobalQp, 0, 51);
  // Intra block copy may code I slices with the inter decision too.
  if (ctx->eSliceType == P_SLICE || ctx->pSvcParam->bEnableIBC) {
    // The function table is common to all slice tasks, so the macroblock decision is chosen once
    // here rather than by the tasks, which would write the same field at the same time.
    ctx->pFuncList->pfMdMacroblock = MdMacroblockOfLayer(ctx, layer);
  }
}

// Joins the slices coded on slice threads, in slice order, into the frame bitstream (grown when
// they do not fit); *layer_size gets their bytes.
int32_t JoinLayerSlices(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info,
                        SLayerBitstreamInfo* layer_info, int32_t* layer_size) {
  SDqLayer* layer = ctx->pCurDq;
  const int32_t slices = GetCurrentSliceNum(layer);
  int64_t bytes = 0;
  // The sum covers all slices before any byte is copied, so the frame buffer grows at most once
  // and does not move while the slices are being joined.
  for (int32_t i = 0; i < slices; ++i) bytes += layer->ppSliceInLayer[i]->sSliceBs.uiBsPos;
  if (ctx->iFrameBsSize - ctx->iPosBsBuffer < bytes &&
      GrowFrameBsBuffer(ctx, info, ctx->iPosBsBuffer + bytes) != 0) {
    return ENC_RETURN_MEMOVERFLOWFOUND;
  }
  *layer_size = JoinThreadSlicesBs(ctx, layer_info, slices);
  return ENC_RETURN_SUCCESS;
}

// Whether the layer's fixed-count slices are rebalanced from the last frame's slice times.
bool UsesLoadBalancing(const SPikeEncoderContext* ctx, const SDqLayer* layer) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  // Needs at least two threads and no more slices than threads; with more slices a thread would
  // code several, and one slice's time would no longer describe one thread's load. CodeLayerSlices
  // asks the same question after coding, to update the ratios used for the next frame.
  return layer->sSliceEncCtx.uiSliceMode == SM_FIXEDSLCNUM_SLICE && param->bUseLoadBalancing &&
         param->iMultipleThreadIdc > 1 &&
         GetCurrentSliceNum(layer) <= static_cast<int32_t>(param->iMultipleThreadIdc);
}

// Fixed-count and raster slices as slice tasks on the pool: each slice is coded into its own
// buffer, then the slices are joined in slice order into the frame bitstream.
int32_t CodeLayerSlicesOnThreads(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info,
                                 SLayerBitstreamInfo* layer_info, int32_t* layer_size) {
  SDqLayer* layer = ctx->pCurDq;
  const int32_t did = layer->uiDependencyId;
  if (UsesLoadBalancing(ctx, layer)) {
    if (did == 0) {
      JudgeBaseLayerLoadBalance(ctx);
    } else {
      JudgeLayerLoadBalance(ctx, did);
    }
    // Puts the current layer back after the balancing calls, so the slice tasks started below work
    // on this layer.
    ctx->pCurDq = layer;
  }
  ctx->iEncoderError = ENC_RETURN_SUCCESS;
  PrepareSharedSliceState(ctx, layer);
  int32_t result = ctx->pTaskManage->ExecuteTaskList(did);
  if (result == ENC_RETURN_SUCCESS) {
    result = ctx->pTaskManage->ExecuteTasks(IPikeTaskManage::kSliceEncoding);
  }
  // Tasks run on other threads and leave their failures in ctx->iEncoderError, which was cleared
  // before they started. The OR makes either source of failure visible, so a combined value shows
  // that something failed but need not equal a single error code.
  result |= ctx->iEncoderError;
  if (result != ENC_RETURN_SUCCESS) {
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogError,
                        "PikeEncoderEncodeExt(), multi-slice coding failed: %d", result);
    return result;
  }
  // Must come before the join: the slices still sit in their own buffers here, and after it their
  // bytes are part of the frame bitstream. If the frame was moved to temporal layer 0, rate
  // control restarts its group as in the single-slice case.
  if (ChangeSlicesToT0(ctx, GetCurrentSliceNum(layer)) &&
      ctx->pFuncList->pfRcVGopRestart != nullptr) {
    ctx->pFuncList->pfRcVGopRestart(ctx);
  }
  return JoinLayerSlices(ctx, info, layer_info, layer_size);
}

// The partitions of a size-limited layer as slice tasks on the pool, one per thread, each coding
// its partition's slices into the records of its thread's list; then the slices are put in
// order and joined into the frame bitstream.
int32_t CodeSizeLimitedPartitionsOnThreads(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info,
                                           SLayerBitstreamInfo* layer_info, int32_t* layer_size) {
  SDqLayer* layer = ctx->pCurDq;
  const uint32_t mode = layer->sSliceEncCtx.uiSliceMode;
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  if (InitAllSlicesInThread(ctx) != ENC_RETURN_SUCCESS) {
    PikeCommon::PikeLog(log, kPikeLogError,
                        "PikeEncoderEncodeExt(), multi-slice (mode %d) InitAllSlicesInThread() "
                        "error!",
                        mode);
    return ENC_RETURN_UNEXPECTED;
  }
  // The head of each thread's list gets the layer's common header fields; a partition's first
  // slice takes them from there.
  const SSlice* first = layer->ppSliceInLayer[0];
  for (int32_t t = 0; t < std::min<int32_t>(ctx->iActiveThreadsNum, MAX_THREADS_NUM); ++t) {
    SSlice* head = layer->sSliceBufferInfo[t].pSliceBuffer;
    // The list that already starts with slice 0 is passed over, since copying a record onto itself
    // would be pointless.
    if (head != first) CopySliceHeaderCommon(head, first);
  }
  ctx->iEncoderError = ENC_RETURN_SUCCESS;
  PrepareSharedSliceState(ctx, layer);
  int32_t result = ctx->pTaskManage->ExecuteTaskList(layer->uiDependencyId);
  if (result == ENC_RETURN_SUCCESS) {
    result = ctx->pTaskManage->ExecuteTasks(IPikeTaskManage::kSliceEncoding);
  }
  result |= ctx->iEncoderError;
  if (result != ENC_RETURN_SUCCESS) {
    PikeCommon::PikeLog(log, kPikeLogError,
                        "PikeEncoderEncodeExt(), multi-slice (mode %d) encoding error = %d!", mode,
                        result);
    return result;
  }
  // JoinLayerSlices walks ppSliceInLayer, so the slices from the separate thread lists have to be
  // put in layer order before it runs.
  if (SliceLayerInfoUpdate(ctx, info, layer_info, static_cast<int32_t>(mode)) != 0) {
    PikeCommon::PikeLog(log, kPikeLogError,
                        "PikeEncoderEncodeExt(), multi-slice (mode %d) InitAllSlicesInThread() "
                        "error!",
                        mode);
    return ENC_RETURN_UNEXPECTED;
  }
  return JoinLayerSlices(ctx, info, layer_info, layer_size);
}

// The slices of the layer: on the pool when the encoder has slice threads and the layer has
// fixed-count or raster slices, otherwise one after another on this thread (single,
// fixed-number, raster and size-limited modes), each after its prefix NAL unit when the layer
// has them.
int32_t CodeLayerSlices(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info,
                        SLayerBitstreamInfo* layer_info, int32_t frame_type, int32_t* layer_size) {
  SDqLayer* layer = ctx->pCurDq;
  int32_t nal_count = 0;
  *layer_size = 0;
  const uint32_t mode = layer->sSliceEncCtx.uiSliceMode;
  const bool on_threads = ctx->pTaskManage != nullptr && layer->bSliceOwnBuffers &&
                          (mode == SM_FIXEDSLCNUM_SLICE || mode == SM_RASTER_SLICE);
  // Four ways to code the layer, tried in this order: size-limited on threads, fixed-count or
  // raster on threads, size-limited on this thread, and the plain loop below. The threaded ways
  // leave their NAL count in layer_info, so it is read back for the common ending.
  if (mode == SM_SIZELIMITED_SLICE && layer->bThreadSliceLists) {
    const int32_t result = CodeSizeLimitedPartitionsOnThreads(ctx, info, layer_info, layer_size);
    if (result != ENC_RETURN_SUCCESS) return result;
    nal_count = layer_info->iNalCount;
  } else if (on_threads) {
    const int32_t result = CodeLayerSlicesOnThreads(ctx, info, layer_info, layer_size);
    if (result != ENC_RETURN_SUCCESS) return result;
    nal_count = layer_info->iNalCount;
    if (UsesLoadBalancing(ctx, layer)) UpdateSliceSpeedRatio(layer);
  } else if (mode == SM_SIZELIMITED_SLICE) {
    const int32_t result =
        PikeCodeOnePicPartition(ctx, info, layer_info, &nal_count, layer_size, 0);
    if (result != ENC_RETURN_SUCCESS) return result;
  }
  // Set to 0 when one of the branches above has coded the slices already, which turns the loop
  // below off for them.
  const int32_t slices =
      on_threads || mode == SM_SIZELIMITED_SLICE ? 0 : GetCurrentSliceNum(layer);
  for (int32_t k = 0; k < slices; ++k) {
    if (ctx->bNeedPrefixNal) {
      const int32_t result =
          WriteLayerNal(ctx, info, layer_info, NAL_UNIT_PREFIX, &nal_count, layer_size, [ctx] {
            return WritePrefixNalRbsp(&ctx->pOut->sBsWrite, ctx->eNalRefIdc,
                                      ctx->eNalType == NAL_UNIT_CODED_SLICE_IDR);
          });
      if (result != ENC_RETURN_SUCCESS) return result;
    }
    // The prefix unit has to come directly before its slice, so both are written in the same
    // round. The slice's macroblock range is set up inside the writer, so a bad range is returned
    // like any other write failure.
    SSlice* slice = layer->ppSliceInLayer[k];
    slice->iSliceIdx = k;
    const int32_t result = WriteLayerNal(
        ctx, info, layer_info, ctx->eNalType, &nal_count, layer_size,
        [&] {
          const int32_t range = InitSliceMbRange(layer, slice, k);
          return range != ENC_RETURN_SUCCESS ? range : CodeOneSlice(ctx, slice);
        },
        [&] {
          // Moving a frame to temporal layer 0 concerns the whole frame, so it is tried here just
          // when this slice is the whole frame. The threaded path does it through ChangeSlicesToT0
          // instead.
          if (mode == SM_SINGLE_SLICE) ChangeSingleSliceToT0(ctx, slice);
        });
    if (result != ENC_RETURN_SUCCESS) return result;
  }
  layer_info->uiLayerType = 1;
  layer_info->uiSpatialId = layer->uiDependencyId;
  // Read after coding, since an oversized frame may have been moved to temporal layer 0 in the
  // meantime.
  layer_info->uiTemporalId = ctx->uiTemporalId;
  layer_info->uiQualityId = 0;
  layer_info->iNalCount = nal_count;
  layer_info->eFrameType = frame_type;
  layer_info->iSubSeqId = SubSeqIdOf(ctx, frame_type);
  return ENC_RETURN_SUCCESS;
}

void LogOutputInfo(SPikeEncoderContext* ctx, const SFrameBitstreamInfo* info, int32_t frame_size) {
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  PikeCommon::PikeLog(log, kPikeLogDebug,
                      "PikeEncoderEncodeExt() OutputInfo iLayerNum = %d,iFrameSize = %d",
                      info->iLayerNum, frame_size);
  for (int32_t i = 0; i < info->iLayerNum; ++i) {
    const SLayerBitstreamInfo& l = info->sLayerInfo[i];
    PikeCommon::PikeLog(log, kPikeLogDebug,
                        "PikeEncoderEncodeExt() OutputInfo iLayerId = %d,iNalType = %d,iNalCount "
                        "= %d, first Nal Length=%d,uiSpatialId = %d,uiTemporalId = %d,iSubSeqId = "
                        "%d",
                        i, l.uiLayerType, l.iNalCount, l.iNalCount > 0 ? l.pNalLengthInByte[0] : 0,
                        l.uiSpatialId, l.uiTemporalId, l.iSubSeqId);
  }
}

// Sets the flag that DecideFrameType reads for the next picture; UpdateLayerFrameCounters clears
// it once the layer's IDR starts. Used after reference or source bookkeeping has failed, when
// later frames could not be predicted reliably.
void ForceIdrOfLayers(SPikeEncoderContext* ctx) {
  ctx->bMaxBrWindowStarted = false;  // the maximum-bitrate windows restart with the IDR
  for (int32_t i = 0; i < ctx->pSvcParam->iSpatialLayerNum; ++i) {
    ctx->pSvcParam->sLayerInternals[i].bEncCurFrmAsIdrFlag = true;
  }
}

}  // namespace

// The mask works as a modulo because the GOP size must be a power of two: with size 4, coding
// index 5 reads entry 1. PikeEncoderEncodeExt treats a table entry of 0xFF as a position where the
// layer has no frame.
int32_t GetTemporalIdOfCodingIndex(const uint8_t* coding_idx_to_tid, int32_t coding_index,
                                   uint32_t gop_size) {
  return coding_idx_to_tid[static_cast<uint32_t>(coding_index) & (gop_size - 1)];
}

// Starts a new output by rewinding the NAL list, the bit writer and the frame buffer position
// together. The buffers are reused, so the bytes of the previous output are overwritten from here
// on and must have been taken by then.
void ResetFrameBsOutput(SPikeEncoderContext* ctx) {
  SPikeEncoderOutput* out = ctx->pOut;
  out->iNalIndex = 0;
  out->iLayerBsIndex = 0;
  BsInit(&out->sBsWrite, out->pBsBuffer, out->uiSize);
  ctx->iPosBsBuffer = 0;
}

// Writes the parameter sets in the order a decoder needs: SPSs, subset SPSs, then the PPSs that
// refer to them. `nal_len` needs one entry per unit. When a write fails, `count` and `size`
// describe the units finished before it; when the arguments are refused they are not touched, so
// callers set them to 0 first.
int32_t WriteAllParameterSets(SPikeEncoderContext* ctx, int32_t* nal_len, int32_t* count,
                              int32_t* size) {
  if (ctx == nullptr || nal_len == nullptr || ctx->pFuncList->pParametersetStrategy == nullptr) {
    return ENC_RETURN_UNEXPECTED;
  }
  IPikeParametersetStrategy* strategy = ctx->pFuncList->pParametersetStrategy;
  *count = 0;
  *size = 0;
  // Any state other than 0 means that just the PPSs were asked for.
  if (ctx->iPpsInsertState == 0) {
    for (int32_t i = 0; i < ctx->iSpsNum; ++i) {
      strategy->AdvanceIds(static_cast<int32_t>(ctx->pSpsArray[i].uiIdOfSps), PARA_SET_TYPE_AVCSPS);
      const int32_t result = WriteSpsNal(ctx, i, &nal_len[*count]);
      if (result != ENC_RETURN_SUCCESS) return result;
      *size += nal_len[(*count)++];
    }
    for (int32_t i = 0; i < ctx->iSubsetSpsNum; ++i) {
      strategy->AdvanceIds(static_cast<int32_t>(ctx->pSubsetArray[i].sSps.uiIdOfSps),
                           PARA_SET_TYPE_SUBSETSPS);
      const int32_t result = WriteSubsetSpsNal(ctx, i, &nal_len[*count]);
      if (result != ENC_RETURN_SUCCESS) return result;
      *size += nal_len[(*count)++];
    }
  }
  // Rebuilt before the loop, which reads both the PPS records and their number from the context.
  strategy->RebuildPpsTable(ctx);
  for (int32_t i = 0; i < ctx->iPpsNum; ++i) {
    strategy->AdvanceIds(static_cast<int32_t>(ctx->pPPSArray[i].iIdOfPps), PARA_SET_TYPE_PPS);
    const int32_t result = WritePpsNal(ctx, i, &nal_len[*count]);
    if (result != ENC_RETURN_SUCCESS) return result;
    *size += nal_len[(*count)++];
  }
  return ENC_RETURN_SUCCESS;
}

// Writes the parameter sets without a picture, as a single output layer in a freshly reset buffer.
// `info` is filled in even when writing fails, with what was finished, so the return value must be
// checked before the output is used.
int32_t PikeEncoderEncodeParameterSets(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info) {
  if (ctx == nullptr || info == nullptr) return ENC_RETURN_UNEXPECTED;
  ResetFrameBsOutput(ctx);
  // Without a current layer, EncapsulateLastNal does not copy layer fields left from an earlier
  // picture into the units' header extension.
  ctx->pCurDq = nullptr;
  SLayerBitstreamInfo* layer = &info->sLayerInfo[0];
  layer->pBsBuf = ctx->pFrameBs;
  layer->pNalLengthInByte = ctx->pOut->pNalLen;
  int32_t count = 0;
  int32_t size = 0;
  const int32_t result = WriteAllParameterSets(ctx, layer->pNalLengthInByte, &count, &size);
  FillParamSetLayer(layer, videoFrameTypeInvalid, count);
  info->iLayerNum = 1;
  info->eFrameType = videoFrameTypeInvalid;
  info->iFrameSizeInBytes = size;
  return result;
}

// Picks IDR, P or skip for layer `did`. A due IDR period or a forced IDR wins over a skip wanted
// by rate control. Scene changes count only when all spatial layers are coded in this picture.
int32_t DecideFrameType(SPikeEncoderContext* ctx, int32_t spatial_num, int32_t did, bool rc_skip) {
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  SLayerParamInternal& state = param->sLayerInternals[did];
  const SVaaFrameInfo* vaa = ctx->pVaa;
  const bool scene_change = param->bEnableSceneChangeDetect &&
                            spatial_num >= param->iSpatialLayerNum && vaa->bSceneChangeFlag;
  int32_t type = rc_skip ? videoFrameTypeSkip : videoFrameTypeP;
  if (param->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    // Scene long-term references come with long-term reference management.
    if (vaa->bIdrPeriodFlag || state.bEncCurFrmAsIdrFlag || (scene_change && !rc_skip)) {
      type = videoFrameTypeIDR;
      ctx->bMarkSceneLtr = true;
    }
  } else {
    // At least 16 P frames must follow an IDR before a scene change may cause another: after 15
    // the frame stays P. This keeps rapid cuts from producing a run of costly IDR frames.
    const bool scene_idr = scene_change && state.iPFramesSinceIdr >= 16;
    if (vaa->bIdrPeriodFlag || scene_idr || state.bEncCurFrmAsIdrFlag) {
      type = videoFrameTypeIDR;
      PikeCommon::PikeLog(
          LogOf(&ctx->sLogCtx), kPikeLogWarning,
          "encoding videoFrameTypeIDR due to ( bIdrPeriodFlag %d, bSceneChangeFlag %d, "
          "bEncCurFrmAsIdrFlag %d )",
          vaa->bIdrPeriodFlag, vaa->bIdrPeriodFlag ? 0 : scene_idr, state.bEncCurFrmAsIdrFlag);
    }
  }
  if (type == videoFrameTypeIDR) state.iCodingIndex = 0;
  return type;
}

// Moves the layer's frame_num and picture order count on and sets slice type, NAL type and
// nal_ref_idc. The nal_ref_idc is a first value, which EncodeSpatialLayer replaces according to
// the temporal layer.
void UpdateLayerFrameCounters(SPikeEncoderContext* ctx, int32_t frame_type, int32_t did) {
  SLayerParamInternal& state = ctx->pSvcParam->sLayerInternals[did];
  const SSpsRecord* sps = &ctx->pSpsArray[ctx->pDqIdcMap[did].iSpsId];
  // Enhancement layers of a scalable stream have their counter ranges in the subset SPS, so the
  // wrap points must be taken from there.
  if (did > 0 && !ctx->pSvcParam->bSimulcastAVC) {
    sps = &ctx->pSubsetArray[ctx->pDqIdcMap[did].iSpsId].sSps;
  }
  const int32_t max_frame_num = 1 << sps->iLog2FrameNumRange;
  const int32_t max_poc_lsb = 1 << sps->iLog2PocLsbRange;
  if (frame_type == videoFrameTypeIDR) {
    state.iFrameNum = 0;
    state.iPoc = 0;
    state.bEncCurFrmAsIdrFlag = false;
    state.iPFramesSinceIdr = 0;
    state.iCodingIndex = 0;
    ctx->eSliceType = I_SLICE;
    ctx->eNalType = NAL_UNIT_CODED_SLICE_IDR;
    ctx->eNalRefIdc = NRI_PRI_HIGHEST;
    return;
  }
  if (frame_type == videoFrameTypeP) ++state.iPFramesSinceIdr;
  // The order count goes up in steps of 2 and wraps to stay within its coded bits: with 8 bits the
  // range is 256, so 252 becomes 254 and 254 becomes 0.
  state.iPoc = state.iPoc >= max_poc_lsb - 2 ? 0 : state.iPoc + 2;
  // As H.264 requires, frame_num moves on after a reference picture and stays the same after a
  // non-reference one. With 4 bits it wraps from 15 to 0.
  if (ctx->iPrevNalRefIdc[did] != 0) {
    state.iFrameNum = state.iFrameNum >= max_frame_num - 1 ? 0 : state.iFrameNum + 1;
  }
  // Cleared until the frame is finished, when EncodeSpatialLayer stores the real value. A frame
  // that is given up half-way thus counts as no reference.
  ctx->iPrevNalRefIdc[did] = 0;
  ctx->eSliceType = frame_type == videoFrameTypeP ? P_SLICE : I_SLICE;
  ctx->eNalType = NAL_UNIT_CODED_SLICE;
  ctx->eNalRefIdc = frame_type == videoFrameTypeP ? NRI_PRI_HIGH : NRI_PRI_HIGHEST;
}

// Writes the visible part of a reconstructed picture as planar 4:2:0, luma first and then both
// chroma planes. It is a debugging aid: a file that cannot be opened is ignored, and a short write
// ends the dump without telling the caller.
void DumpReconPicture(const SPicture* pic, const char* file_name, int32_t did, bool append,
                      const SDqLayer* layer) {
  if (did >= MAX_SPATIAL_LAYER_NUM || pic == nullptr || pic->pData[0] == nullptr ||
      file_name == nullptr) {
    return;
  }
  char default_name[16];
  if (file_name[0] == '\0') {
    // An empty name gives one file per layer, such as rec0.yuv for layer 0. The buffer is declared
    // outside this block because file_name keeps pointing to it.
    snprintf(default_name, sizeof(default_name), "rec%d.yuv", did & 3);
    file_name = default_name;
  }
  FILE* file = nullptr;
  if (append) {
    // Opened for update and moved to the end, so frames line up behind each other. This mode needs
    // a file that exists, so the first dump of a layer has to come with `append` off.
    file = fopen(file_name, "r+b");
    if (file != nullptr) fseek(file, 0, SEEK_END);
  } else {
    file = fopen(file_name, "wb");
  }
  if (file == nullptr) return;
  int32_t width = pic->iWidthInPixel;
  int32_t height = pic->iHeightInPixel;
  int32_t left = 0;
  int32_t top = 0;
  const SSpsRecord* sps = layer != nullptr ? layer->sLayerSps : nullptr;
  if (sps != nullptr && sps->bCroppingOn) {
    // Cropping is stored in units of 2 luma samples: a coded height of 1088 with a bottom crop of
    // 4 gives 1088 - 2 * 4 = 1080 lines. Chroma uses half of these offsets and sizes.
    left = 2 * sps->iFrameCropLeft;
    top = 2 * sps->iFrameCropTop;
    width -= 2 * (sps->iFrameCropLeft + sps->iFrameCropRight);
    height -= 2 * (sps->iFrameCropTop + sps->iFrameCropBottom);
  }
  bool ok = true;
  for (int32_t y = 0; y < height && ok; ++y) {
    const uint8_t* row = pic->pData[0] + (top + y) * pic->iLineSize[0] + left;
    ok = fwrite(row, 1, width, file) == static_cast<size_t>(width);
  }
  for (int32_t plane = 1; plane < 3 && ok; ++plane) {
    for (int32_t y = 0; y < height / 2 && ok; ++y) {
      const uint8_t* row = pic->pData[plane] + (top / 2 + y) * pic->iLineSize[plane] + left / 2;
      ok = fwrite(row, 1, width / 2, file) == static_cast<size_t>(width / 2);
    }
  }
  fclose(file);
}

namespace {

// Codes map entry `entry` (layer `did`, already the current DQ layer) of a frame of type
// `frame_type`: counters, set-up, slices, reference update, dump and PSNR; the layer becomes the
// next output layer. `source` is the caller's picture.
int32_t EncodeSpatialLayer(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info, int32_t* layer_num,
                           int32_t* frame_size, int32_t entry, int32_t did, int32_t frame_type,
                           int64_t timestamp, const SSourcePicture* source) {
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  const uint32_t slice_mode = param->sSpatialLayers[did].sSliceArgument.uiSliceMode;
  SLayerParamInternal& state = param->sLayerInternals[did];
  SDqLayer* layer = ctx->pCurDq;
  // Comes first because it sets the slice type, NAL type and picture order count that nearly all
  // later steps read.
  UpdateLayerFrameCounters(ctx, frame_type, did);
  if (ctx->pVPP != nullptr) ctx->pVPP->AnalyseSpatialPicture(ctx, did);
  ctx->pCodingPic = ctx->sSpatialIndexMap[entry].pSrc;
  ctx->pCodingPic->iPictureType = ctx->eSliceType;
  ctx->pCodingPic->iPoc = state.iPoc;
  if (*layer_num > MAX_LAYER_NUM_OF_FRAME - 1) {
    PikeCommon::PikeLog(log, kPikeLogError,
                        "PikeEncoderEncodeExt(), iLayerNum(%d) overflow(max:%d)!", *layer_num,
                        MAX_LAYER_NUM_OF_FRAME);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // Redone for every frame, because coding adds slices to the partitions and changes their
  // macroblock map.
  if (slice_mode == SM_SIZELIMITED_SLICE) {
    ctx->iActiveThreadsNum = static_cast<uint16_t>(std::max<int32_t>(1, param->iMultipleThreadIdc));
    InitSizeLimitedPartitions(ctx, ctx->iActiveThreadsNum);
  }
  // Prefix units carry the scalable header fields that a plain AVC slice of the base layer has no
  // room for. They are needed once there is a second spatial layer, or when asked for.
  ctx->bNeedPrefixNal = did == 0 && !param->bSimulcastAVC &&
                        (param->bPrefixNalAddingCtrl || param->iSpatialLayerNum > 1);
  ctx->bInsertParaSetPending = param->bInsertParaSet;
  // Enhancement layers of a scalable stream are coded slice extensions.
  if (did > 0 && !param->bSimulcastAVC) ctx->eNalType = NAL_UNIT_CODED_SLICE_EXT;
  // nal_ref_idc by temporal level: the highest level is never referenced.
  const int32_t stages = state.iDecompositionStages;
  // With 3 decomposition stages, temporal layers 0 and 1 get the highest priority, 2 gets the low
  // one and 3 the lowest. Intra slices get the highest whatever their layer.
  if (ctx->eSliceType == I_SLICE || ctx->uiTemporalId == 0) {
    ctx->eNalRefIdc = NRI_PRI_HIGHEST;
  } else if (ctx->uiTemporalId == stages) {
    ctx->eNalRefIdc = NRI_PRI_LOWEST;
  } else if (ctx->uiTemporalId + 1 == stages) {
    ctx->eNalRefIdc = NRI_PRI_LOW;
  } else {
    ctx->eNalRefIdc = NRI_PRI_HIGHEST;
  }
  // State 3 means that a recovery PPS was written just before this frame. Changing the NAL type
  // and clearing the state here limits the special type to this one layer.
  if (ctx->eSliceType == P_SLICE && ctx->iPpsInsertState == 3) {
    ctx->eNalType = NAL_UNIT_CODED_SLICE_PPS_INSERTED;
    ctx->iPpsInsertState = 0;
  }
  // The buffer must be picked before InitCurrentDqLayer copies its plane pointers into the layer,
  // and it starts out as not used for reference.
  ctx->pReferenceStrategy->PickNextReconBuffer();
  ctx->pReconPic->bUsedAsRef = false;
  ctx->pReconPic->iPictureType = ctx->eSliceType;
  ctx->pReconPic->iPoc = state.iPoc;
  InitCurrentDqLayer(ctx, did);
  ctx->pReferenceStrategy->DecideMarking();
  if (!ctx->pReferenceStrategy->BuildRefList(state.iPoc)) {
    PikeCommon::PikeLog(log, kPikeLogWarning,
                        "PikeEncoderEncodeExt(), PikeBuildRefList failed for P frames, "
                        "pCtx->iNumRef0= %d. ForceCodingIDR!",
                        ctx->iNumRef0);
    // The source list is still updated, so pre-processing stays in step although nothing is coded.
    // The caller returns at once on this result, with iLayerNum still 0, and the next picture
    // becomes an IDR.
    ctx->pVPP->UpdateSourceList(ctx, ctx->uiTemporalId, did);
    ForceIdrOfLayers(ctx);
    PikeCommon::PikeLog(log, kPikeLogError,
                        "PikeEncoderEncodeExt(), Logic Error Found in temporal level. "
                        "ForceCodingIDR!");
    info->eFrameType = frame_type;
    return ENC_RETURN_CORRECTED;
  }
  if (ctx->eSliceType == P_SLICE) ctx->pReferenceStrategy->AfterListBuilt();
  // Has to precede pfRcPictureInit below, so that rate control finds the complexity of this frame
  // and not of the last one.
  if (param->iRCMode != RC_OFF_MODE) ctx->pVPP->AnalyseFrameComplexity(ctx, did);
  PikeUpdateRefSyntax(ctx, state.iPoc, frame_type);
  const bool idr = frame_type == videoFrameTypeIDR;
  // The first entry of the list serves as the main reference. An IDR or an empty list gives null,
  // so code using pRefPic has to expect that; the reference order count is then reported as -1.
  ctx->pRefPic = idr || ctx->iNumRef0 == 0 ? nullptr : ctx->pRefList0[0];
  layer->pRefPic = ctx->pRefPic;
  SetSliceRefIndex(layer, idr ? 0xFF : 0);
  if (ctx->pFuncList->pfRcPictureInit != nullptr) ctx->pFuncList->pfRcPictureInit(ctx, timestamp);
  SelectFrameCodingFunctions(ctx);
  info->iPoc = ctx->pCodingPic->iPoc;
  info->iRefPoc = ctx->pRefPic != nullptr ? ctx->pRefPic->iPoc : -1;
  info->uiIdrPicId = state.uiIdrPicId;
  // Marks a P frame that answers a recovery request from a confirmed long-term picture.
  const SLTRState& ltr = ctx->pLtr[did];
  info->bLtrRef = ctx->eSliceType == P_SLICE && ctx->pRefPic != nullptr &&
                  ctx->pRefPic->bIsLongRef && ctx->pRefPic->uiRecieveConfirmed == RECIEVE_SUCCESS &&
                  ctx->uiTemporalId == 0 && ltr.bRecoveryRequested;

  SLayerBitstreamInfo* layer_info = &info->sLayerInfo[*layer_num];
  int32_t layer_size = 0;
  // Decided before coding: a layer that becomes a reference after coding is filtered below.
  const bool rows_filtered = DeblocksRowsInSliceLoop(ctx);
  const int32_t result = CodeLayerSlices(ctx, info, layer_info, frame_type, &layer_size);
  if (result != ENC_RETURN_SUCCESS) return result;
  // The installed check never drops a coded layer; it is asked all the same.
  if (ctx->pFuncList->pfRcPostEncodeSkipCheck != nullptr) {
    ctx->pFuncList->pfRcPostEncodeSkipCheck(ctx, did, timestamp);
  }
  // Remembers size and target of the last frame below the highest temporal layer.
  // ChangeSingleSliceToT0 compares later frames with them, so the values are in bytes and bits
  // respectively.
  if (ctx->uiTemporalId != state.iHighestTemporalId) {
    ctx->iRefActBytes = layer_size;
    ctx->iRefTargetBits = ctx->pPikeSvcRc[did].iTargetBits;
  }
  // Other slices are not filtered while they are coded (on this thread or on slice threads), so
  // the layer is filtered now, whatever the in-slice switch says (left to the encoder, the thread
  // count may settle on one with the switch on; skipping here would leave the references
  // unfiltered). A single slice filtered its rows as it went.
  if (LayerNeedsDeblocking(ctx) && !rows_filtered) DeblockingLayer(ctx);
  if (ctx->pFuncList->pfRcPictureInfoUpdate != nullptr) {
    ctx->pFuncList->pfRcPictureInfoUpdate(ctx, layer_size);
  }
  *frame_size += layer_size;
  RcLogFrame(ctx, timestamp, *frame_size);
  ctx->pReconPic->iFrameAverageQp = ctx->pPikeSvcRc[did].iAvgQp;
  if (ctx->pFuncList->pfBlockSearchFrameUpdate != nullptr) {
    ctx->pFuncList->pfBlockSearchFrameUpdate(layer);
  }
  // Storing the reference ends the frame's marking; the source picture is kept after it.
  const bool new_ltr =
      param->bEnableLongTermReference &&
      (frame_type == videoFrameTypeIDR || (ltr.bMarkCurAsLtr && ltr.iMarkMode == 0));
  // Frames with nal_ref_idc 0 are not stored. A failure means that later frames have no usable
  // reference, so an IDR is forced and the picture is given up.
  if (ctx->eNalRefIdc != 0 && !ctx->pReferenceStrategy->UpdateRefList()) {
    PikeCommon::PikeLog(log, kPikeLogWarning,
                        "PikeEncoderEncodeExt(), PikeUpdateRefList failed. ForceCodingIDR!");
    ForceIdrOfLayers(ctx);
    return ENC_RETURN_CORRECTED;
  }
  const int64_t area = static_cast<int64_t>(param->sSpatialLayers[did].iVideoWidth) *
                       param->sSpatialLayers[did].iVideoHeight;
  const int32_t level = param->sSpatialLayers[did].uiLevelIdc;
  // An uncompressed 4:2:0 frame has area * 3 / 2 bytes, so these limits stand for compression by 4
  // at levels 3.1, 3.2 and 4 and by 2 at the others. For 1280x720 they are 345600 and 691200
  // bytes. The size compared is the total of the picture so far, and exceeding it causes a warning
  // alone.
  const int64_t min_cr_limit =
      (level == 31 || level == 32 || level == 40) ? area * 3 >> 3 : area * 3 >> 2;
  if (*frame_size > min_cr_limit) {
    PikeCommon::PikeLog(log, kPikeLogWarning,
                        "PikeEncoderEncodeExt()MinCr Checking,codec bitstream size is larger than "
                        "Level limitation");
  }
  if (param->bDumpRecon) {
    // The flag is off for a layer's first dump, which creates the file anew, and on afterwards, so
    // that later frames are appended.
    DumpReconPicture(ctx->pReconPic, state.sRecFileName, did, ctx->bRecFlag[did], layer);
    ctx->bRecFlag[did] = true;
  }
  if (param->bCalcPSNR) {
    // Over the picture the caller gave, not the coded area padded to whole macroblocks.
    const SSpatialLayerSetting& setting = param->sSpatialLayers[did];
    // The actual size is used when it is known, so padding does not improve the result. Chroma
    // sizes are rounded up: a width of 175 has 88 chroma samples.
    const int32_t w = state.iActualWidth > 0 ? state.iActualWidth : setting.iVideoWidth;
    const int32_t h = state.iActualHeight > 0 ? state.iActualHeight : setting.iVideoHeight;
    const SPicture* rec = ctx->pReconPic;
    // Against the caller's own picture where this layer codes it at its size: background
    // detection replaces blocks of the coding picture while the frame is coded.
    const bool caller_sized = source != nullptr && source->iColorFormat == videoFormatI420 &&
                              source->iPicWidth == w && source->iPicHeight == h &&
                              source->pData[0] != nullptr && source->pData[1] != nullptr &&
                              source->pData[2] != nullptr;
    const uint8_t* const* planes = caller_sized ? source->pData : ctx->pCodingPic->pData;
    const int32_t* strides = caller_sized ? source->iStride : ctx->pCodingPic->iLineSize;
    info->fPsnrY = PikeCommon::PikeCalcPsnr(rec->pData[0], rec->iLineSize[0], planes[0],
                                            strides[0], w, h);
    info->fPsnrU = PikeCommon::PikeCalcPsnr(rec->pData[1], rec->iLineSize[1], planes[1],
                                            strides[1], (w + 1) / 2, (h + 1) / 2);
    info->fPsnrV = PikeCommon::PikeCalcPsnr(rec->pData[2], rec->iLineSize[2], planes[2],
                                            strides[2], (w + 1) / 2, (h + 1) / 2);
  }
  // The layer is complete, so the cursor moves on before filler data is written; the filler takes
  // the next output layer and must not overwrite this one's counts.
  AdvanceLayerCursor(ctx, info, layer_num);
  SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
  if (param->iPaddingFlag != 0 && rc.iPadBytes > 0) {
    const int32_t filler =
        WriteFillerLayer(ctx, info, layer_num, frame_type, rc.iPadBytes, frame_size);
    if (filler != ENC_RETURN_SUCCESS) return filler;
    // The request is moved to the total and cleared once the unit is out, so the same padding is
    // not written again with the next frame.
    rc.iPaddingBytesTotal += rc.iPadBytes;
    rc.iPadBytes = 0;
  }
  // Stored at the end on purpose, from the value after coding, so the next frame's frame_num
  // follows what this frame finally became.
  ctx->iPrevNalRefIdc[did] = ctx->eNalRefIdc;
  if (ctx->pVPP->UpdateSourceList(ctx, ctx->uiTemporalId, did) != 0) {
    ForceIdrOfLayers(ctx);
    PikeCommon::PikeLog(log, kPikeLogWarning,
                        "PikeEncoderEncodeExt(), Logic Error Found in Preprocess updating. "
                        "ForceCodingIDR!");
    info->eFrameType = frame_type;
    return ENC_RETURN_CORRECTED;
  }
  // Pre-processing keeps the source picture of a new long-term reference for its analyses.
  if (new_ltr) ctx->bTidPicIsLtr[did][ctx->uiTemporalId] = true;
  // Simulcast layers advance one by one as they are coded. Otherwise PikeEncoderEncodeExt advances
  // all layers together after the loop, so they share one position in the group of pictures.
  if (param->bSimulcastAVC) ++param->sLayerInternals[did].iCodingIndex;
  return ENC_RETURN_SUCCESS;
}

}  // namespace

// Codes one picture and describes the result in `info`. A skipped picture is a success with frame
// type skip and no output layers. After an error or ENC_RETURN_CORRECTED iLayerNum is still 0,
// since it is filled in at the very end.
int32_t PikeEncoderEncodeExt(SPikeEncoderContext* ctx, SFrameBitstreamInfo* info,
                             const SSourcePicture* pic) {
  if (ctx == nullptr) return ENC_RETURN_MEMALLOCERR;
  if (info == nullptr || pic == nullptr) return ENC_RETURN_INVALIDINPUT;
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  ctx->iEncoderError = ENC_RETURN_SUCCESS;
  ctx->bMarkSceneLtr = false;
  info->eFrameType = videoFrameTypeSkip;
  info->iLayerNum = 0;
  const int32_t top = param->iSpatialLayerNum - 1;
  const int64_t timestamp = RcNextTimestamp(pic->uiTimeStamp, ctx->iLastOutputTimestamp,
                                            param->sSpatialLayers[top].fFrameRate);
  info->uiTimeStamp = timestamp;
  // All entries are reset, because the layers used last time may outnumber those of this picture.
  for (SLayerBitstreamInfo& layer : info->sLayerInfo) {
    layer.eFrameType = videoFrameTypeSkip;
    layer.iNalCount = 0;
  }

  const int32_t spatial_num = ctx->pVPP->BuildSpatialPictures(ctx, pic);
  // A negative count has two causes which the caller must be able to tell apart: an input picture
  // that was refused, and memory that could not be had.
  if (spatial_num < 0) {
    if (ctx->pVPP->input_refused()) return ENC_RETURN_INVALIDINPUT;
    PikeCommon::PikeLog(log, kPikeLogError, "Failed in allocating memory in BuildSpatialPicList");
    return ENC_RETURN_MEMALLOCERR;
  }
  // Called before the early return below, so the bitrate windows move on even when no layer is
  // coded for this picture.
  if (ctx->pFuncList->pfRcMaxBitrateWindowUpdate != nullptr) {
    ctx->pFuncList->pfRcMaxBitrateWindowUpdate(ctx, spatial_num, timestamp);
  }
  if (spatial_num < 1) {
    // No layer is due at this position, but the coding index still moves on; otherwise the encoder
    // would stay on the same position and drop every following picture too.
    for (int32_t i = 0; i <= top; ++i) ++param->sLayerInternals[i].iCodingIndex;
    info->sLayerInfo[0].eFrameType = videoFrameTypeSkip;
    PikeCommon::PikeLog(log, kPikeLogDebug,
                        "[Rc] Frame timestamp = %lld, skip one frame due to preprocessing return "
                        "(temporal layer settings or else)",
                        static_cast<long long>(timestamp));
    return ENC_RETURN_SUCCESS;
  }
  ResetFrameBsOutput(ctx);
  info->sLayerInfo[0].pBsBuf = ctx->pFrameBs;
  info->sLayerInfo[0].pNalLengthInByte = ctx->pOut->pNalLen;
  // Set before the parameter sets are written, since EncapsulateLastNal reads the current layer.
  // The first layer of a picture has no lower layer to predict from.
  ctx->pCurDq = ctx->ppDqLayerList[ctx->sSpatialIndexMap[0].iDid];
  ctx->pCurDq->pRefLayer = nullptr;

  int32_t layer_num = 0;
  int32_t frame_size = 0;
  int32_t frame_type = videoFrameTypeSkip;
  if (!param->bSimulcastAVC) {
    // A scalable stream takes a single decision for all its layers, based on the first one,
    // because they belong to the same picture.
    frame_type = PrepareEncoderFrame(ctx, info, &layer_num, spatial_num,
                                     ctx->sSpatialIndexMap[0].iDid, &frame_size, timestamp);
    if (frame_type == videoFrameTypeSkip) {
      info->eFrameType = videoFrameTypeSkip;
      info->sLayerInfo[layer_num].eFrameType = videoFrameTypeSkip;
      return ENC_RETURN_SUCCESS;
    }
    if (ctx->iEncoderError != ENC_RETURN_SUCCESS) return ctx->iEncoderError;
  } else {
    // Layers with no frame at this GOP position still move on.
    for (int32_t i = 0; i <= top; ++i) {
      SLayerParamInternal& state = param->sLayerInternals[i];
      // A layer marked 0xFF at its present position is not coded now, so it would not be advanced
      // in EncodeSpatialLayer. The mask again relies on a GOP size that is a power of two.
      if (state.uiCodingIdx2TemporalId[state.iCodingIndex & (param->uiGopSize - 1)] == 0xFF) {
        ++state.iCodingIndex;
      }
    }
  }

  for (int32_t entry = 0; entry < spatial_num; ++entry) {
    const int32_t did = ctx->sSpatialIndexMap[entry].iDid;
    ctx->pCurDq = ctx->ppDqLayerList[did];
    ctx->uiDependencyId = static_cast<uint8_t>(did);
    if (param->bSimulcastAVC) {
      frame_type =
          PrepareEncoderFrame(ctx, info, &layer_num, spatial_num, did, &frame_size, timestamp);
      if (ctx->iEncoderError != ENC_RETURN_SUCCESS) return ctx->iEncoderError;
      if (frame_type == videoFrameTypeSkip) {
        info->sLayerInfo[layer_num].eFrameType = videoFrameTypeSkip;
        // A skipped simulcast layer leaves the cursor where it is, so the next layer reuses the
        // same output entry and the result has no gaps.
        continue;
      }
    }
    const int32_t result =
        EncodeSpatialLayer(ctx, info, &layer_num, &frame_size, entry, did, frame_type, timestamp,
                           pic);
    if (result != ENC_RETURN_SUCCESS) return result;
    if (entry + 1 < spatial_num) {
      // Links the next layer to the one just coded, from which it is predicted in a scalable
      // stream. Simulcast layers are independent streams and get no link.
      SDqLayer* next = ctx->ppDqLayerList[ctx->sSpatialIndexMap[entry + 1].iDid];
      next->pRefLayer = param->bSimulcastAVC ? nullptr : ctx->pCurDq;
    }
  }
  if (!param->bSimulcastAVC) {
    for (int32_t i = 0; i <= top; ++i) ++param->sLayerInternals[i].iCodingIndex;
  }

  info->iLayerNum = layer_num;
  LogOutputInfo(ctx, info, frame_size);
  info->iFrameSizeInBytes = frame_size;
  info->eFrameType = frame_type;
  // The type starts as that of the last layer handled. When simulcast layers differ, say an IDR on
  // one and a P frame on another, the picture is reported as mixed.
  for (int32_t i = 0; i < layer_num; ++i) {
    if (info->sLayerInfo[i].eFrameType != frame_type) info->eFrameType = videoFrameTypeIPMixed;
  }
  return ENC_RETURN_SUCCESS;
}

}  // namespace PikeEnc
