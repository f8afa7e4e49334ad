/*
 * Codes H.264 slices as tasks that can run side by side on several threads. Execute drives a fixed
 * sequence: InitTask claims a thread slot and prepares the work, ExecuteTask codes it, and
 * FinishTask returns the slot and passes a failure on to the frame. Subclasses replace steps of
 * that sequence to time the work or to code a partition as a chain of slices. The slot flags and
 * slice lists are reached through the shared encoder context, so claiming, freeing and growing
 * happen under mutexes. The map task takes no slot and only refreshes neighbour data.
 */
#include "codec/h264/encoder/slice_encoding_task.h"

#include <algorithm>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/pike_utils.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/slice_buffer.h"
#include "codec/h264/encoder/slice_encode.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder/slice_threading.h"

namespace PikeEnc {
namespace {

PikeCommon::PikeLogContext* LogOfCtx(SPikeEncoderContext* ctx) { return LogOf(&ctx->sLogCtx); }

}  // namespace

CPikeSliceEncodingTask::CPikeSliceEncodingTask(PikeCommon::IPikeTaskSink* task_sink,
                                               SPikeEncoderContext* ctx, int32_t slice_idx)
    : m_pCtx(ctx), m_iSliceIdx(slice_idx) {
  // The sink is a member of the base class, so it is assigned here and cannot appear in the
  // initializer list.
  sink = task_sink;
}

int32_t CPikeSliceEncodingTask::Execute() {
  // FinishTask runs on every path: it frees a claimed slot and reports the result to the frame,
  // so a slice that could not even start fails its frame instead of leaving a hole.
  m_iTaskResult = InitTask();
  // A failed InitTask may leave m_pSlice null, so coding is skipped. The result is stored in the
  // member before FinishTask because that step and its override read it.
  if (m_iTaskResult == ENC_RETURN_SUCCESS) m_iTaskResult = ExecuteTask();
  FinishTask();
  return m_iTaskResult;
}

// Must run before anything that indexes per-thread data, since m_iThreadIdx selects the slice
// list. It does not wait for a slot: with all of them busy the task fails at once.
int32_t CPikeSliceEncodingTask::ClaimThreadSlot() {
  m_eNalType = m_pCtx->eNalType;
  m_eNalRefIdc = m_pCtx->eNalRefIdc;
  m_bNeedPrefix = m_pCtx->bNeedPrefixNal;
  // An empty partition fetches no record, and TimeSlice relies on this null to tell that there is
  // nothing to time.
  m_pSlice = nullptr;
  SSliceThreading* smt = m_pCtx->pSliceThreading;
  // The test and the set of a flag share one lock, otherwise two tasks could both see the same
  // slot free and code into the same buffer.
  PikeCommon::PikeMutexLock(&smt->mutexThreadBsBufferUsage);
  // Stays -1 when the search finds nothing, which tells FinishTask that there is no slot to free.
  m_iThreadIdx = -1;
  for (int32_t t = 0; t < smt->iThreadBsBufferNum; ++t) {
    if (!smt->bThreadBsBufferUsage[t]) {
      smt->bThreadBsBufferUsage[t] = true;
      m_iThreadIdx = t;
      break;
    }
  }
  PikeCommon::PikeMutexUnlock(&smt->mutexThreadBsBufferUsage);
  PikeCommon::PikeLog(LogOfCtx(m_pCtx), PikeCommon::kPikeLogDebug,
                      "[MT] CPikeSliceEncodingTask()InitTask for m_iSliceIdx %d, lock thread %d",
                      m_iSliceIdx, m_iThreadIdx);
  if (m_iThreadIdx < 0) {
    PikeCommon::PikeLog(LogOfCtx(m_pCtx), PikeCommon::kPikeLogWarning,
                        "[MT] CPikeSliceEncodingTask InitTask(), Cannot find available thread for "
                        "m_iSliceIdx = %d",
                        m_iSliceIdx);
    return ENC_RETURN_UNEXPECTED;
  }
  return ENC_RETURN_SUCCESS;
}

// Needs m_pSlice to be fetched already, as both the buffer and its capacity come from that record.
// Calling it again for another slice starts that slice with an empty writer.
void CPikeSliceEncodingTask::ResetSliceWriter() {
  SPikeSliceBs* bs = &m_pSlice->sSliceBs;
  BsInit(&bs->sBsWrite, bs->pBsBuffer, SliceWriterCapacity(m_pCtx, m_pSlice));
  // CodeAndWriteSlice opens, flushes and closes units on this same sBsWrite, so the slice's
  // pointer has to name it for header, payload and trailing bits to share one stream.
  m_pSlice->pSliceWriter = &bs->sBsWrite;
}

// The order is fixed: the slot index picks the record, and the record receives the MB range and
// the writer. An early return leaves the slot claimed, and FinishTask frees it.
int32_t CPikeSliceEncodingTask::InitTask() {
  int32_t result = ClaimThreadSlot();
  if (result != ENC_RETURN_SUCCESS) return result;
  result = GetThreadSlice(m_pCtx, &m_pSlice, m_iThreadIdx, m_iSliceIdx);
  if (result != ENC_RETURN_SUCCESS) return result;
  result = InitSliceMbRange(m_pCtx->pCurDq, m_pSlice, m_iSliceIdx);
  if (result != ENC_RETURN_SUCCESS) return result;
  ResetSliceWriter();
  return ENC_RETURN_SUCCESS;
}

int32_t CPikeSliceEncodingTask::CodeAndWriteSlice() {
  SPikeSliceBs* bs = &m_pSlice->sSliceBs;
  SBitWriter* writer = &bs->sBsWrite;
  // Wraps one NAL unit around body and stops at the first failing step, so a unit whose payload
  // failed is not closed. The flush comes before the close so that no payload bits are still
  // pending in the writer. At most two units are opened here, a prefix and a slice.
  const auto nal = [&](int32_t type, auto&& body) {
    int32_t result = SliceNalUnitOpen(writer, bs->sNalList, 2, &bs->iNalIndex, type, m_eNalRefIdc);
    if (result == ENC_RETURN_SUCCESS) result = body();
    if (result == ENC_RETURN_SUCCESS) result = BsFlush(writer);
    if (result == ENC_RETURN_SUCCESS) {
      result = SliceNalUnitClose(writer, bs->sNalList, 2, &bs->iNalIndex);
    }
    return result;
  };
  int32_t result = ENC_RETURN_SUCCESS;
  // A prefix NAL unit describes the slice unit that follows it, so it has to be written first.
  if (m_bNeedPrefix) {
    result = nal(NAL_UNIT_PREFIX, [&] {
      return WritePrefixNalRbsp(writer, m_eNalRefIdc, m_eNalType == NAL_UNIT_CODED_SLICE_IDR);
    });
    if (result != ENC_RETURN_SUCCESS) return result;
  }
  result = nal(m_eNalType, [&] { return CodeOneSlice(m_pCtx, m_pSlice); });
  if (result != ENC_RETURN_SUCCESS) return result;
  // A partition task comes through here once per slice, so the member still holds the size of the
  // slice before.
  m_iSliceSize = 0;
  return WriteSliceBs(m_pCtx, bs, m_iSliceIdx, &m_iSliceSize);
}

int32_t CPikeSliceEncodingTask::ExecuteTask() {
  const int32_t result = CodeAndWriteSlice();
  // Any failing step of CodeAndWriteSlice ends here, from opening the prefix unit to WriteSliceBs.
  if (result != ENC_RETURN_SUCCESS) {
    PikeCommon::PikeLog(LogOfCtx(m_pCtx), PikeCommon::kPikeLogWarning,
                        "[MT] CPikeSliceEncodingTask ExecuteTask(), WriteSliceBs not successful: "
                        "coding_idx %d, um_iSliceIdx %d",
                        m_pCtx->pSvcParam->sLayerInternals[m_pCtx->uiDependencyId].iCodingIndex,
                        m_iSliceIdx);
    return result;
  }
  PikeCommon::PikeLog(LogOfCtx(m_pCtx), PikeCommon::kPikeLogDetail,
                      "@pSlice=%-6d sliceType:%c idc:%d size:%-6d", m_iSliceIdx,
                      m_pCtx->eSliceType == I_SLICE ? 'I' : 'P', m_eNalRefIdc, m_iSliceSize);
  return ENC_RETURN_SUCCESS;
}

void CPikeSliceEncodingTask::FinishTask() {
  SSliceThreading* smt = m_pCtx->pSliceThreading;
  // A negative index means that the claim failed; there is then no flag to clear, but the error
  // below is still reported.
  if (m_iThreadIdx >= 0) {
    PikeCommon::PikeMutexLock(&smt->mutexThreadBsBufferUsage);
    // From here another task may claim the slot and reuse its records, so work on m_pSlice has to
    // be finished by now.
    smt->bThreadBsBufferUsage[m_iThreadIdx] = false;
    PikeCommon::PikeMutexUnlock(&smt->mutexThreadBsBufferUsage);
    PikeCommon::PikeLog(LogOfCtx(m_pCtx), PikeCommon::kPikeLogDebug,
                        "[MT] CPikeSliceEncodingTask()FinishTask for m_iSliceIdx %d, unlock thread "
                        "%d",
                        m_iSliceIdx, m_iThreadIdx);
  }
  m_iThreadIdx = -1;
  if (m_iTaskResult != ENC_RETURN_SUCCESS) OrEncoderError(m_pCtx, m_iTaskResult);
}

int32_t CPikeLoadBalancingSlicingEncodingTask::InitTask() {
  const int32_t result = CPikeSliceEncodingTask::InitTask();
  // The clock starts after a successful setup, so the measured time leaves out claiming the slot
  // and preparing the slice.
  if (result == ENC_RETURN_SUCCESS) StartClock();
  return result;
}

void CPikeLoadBalancingSlicingEncodingTask::StartClock() {
  m_iSliceStart = PikeCommon::PikeMonotonicMicros();
  PikeCommon::PikeLog(LogOfCtx(m_pCtx), PikeCommon::kPikeLogDebug,
                      "[MT] CPikeLoadBalancingSlicingEncodingTask()InitTask for m_iSliceIdx %d at "
                      "time=%lld",
                      m_iSliceIdx, static_cast<long long>(m_iSliceStart));
}

void CPikeLoadBalancingSlicingEncodingTask::FinishTask() {
  // Time the slice before the base frees the thread slot: a task that takes the slot next may
  // grow the slot's slice list and free the record m_pSlice points to.
  TimeSlice();
  CPikeSliceEncodingTask::FinishTask();
}

void CPikeLoadBalancingSlicingEncodingTask::TimeSlice() {
  // No slice to time (an empty partition codes none).
  if (m_iTaskResult != ENC_RETURN_SUCCESS || m_pSlice == nullptr) return;
  const int64_t now = PikeCommon::PikeMonotonicMicros();
  // Microseconds narrowed to 32 bits, enough for about 71 minutes: a start of 1000000 and an end
  // of 1002500 store 2500. A partition task starts the clock once, so the last record it fetched
  // receives the time of the whole partition.
  m_pSlice->uiSliceConsumeTime = static_cast<uint32_t>(now - m_iSliceStart);
  PikeCommon::PikeLog(
      LogOfCtx(m_pCtx), PikeCommon::kPikeLogDebug,
      "[MT] CPikeLoadBalancingSlicingEncodingTask()FinishTask, coding_idx %d, um_iSliceIdx %d, "
      "uiSliceConsumeTime %d, m_iSliceSize %d, iFirstMbInSlice %d, count_num_mb_in_slice %d at "
      "time=%lld",
      m_pCtx->pSvcParam->sLayerInternals[m_pCtx->uiDependencyId].iCodingIndex, m_iSliceIdx,
      static_cast<int32_t>(m_pSlice->uiSliceConsumeTime), m_iSliceSize,
      m_pSlice->sSliceHeader.iFirstMbInSlice, m_pSlice->iCountMbNumInSlice,
      static_cast<long long>(now));
}

// Replaces both inherited versions, so it has to start the clock itself for the inherited
// TimeSlice to have a start time.
int32_t CPikeConstrainedSizeSlicingEncodingTask::InitTask() {
  // The slice records are fetched one by one as the partition is coded.
  const int32_t result = ClaimThreadSlot();
  if (result == ENC_RETURN_SUCCESS) StartClock();
  return result;
}

int32_t CPikeConstrainedSizeSlicingEncodingTask::ExecuteTask() {
  SDqLayer* layer = m_pCtx->pCurDq;
  SSliceThreading* smt = m_pCtx->pSliceThreading;
  // At least 1, because the count is the divisor of the modulo below.
  const int32_t partitions = std::max<int32_t>(m_pCtx->iActiveThreadsNum, 1);
  const int32_t partition = m_iSliceIdx % partitions;
  const int32_t first_mb = layer->FirstMbIdxOfPartition[partition];
  const int32_t end_mb = layer->EndMbIdxOfPartition[partition];
  // Partitions beyond those the picture was cut into are zeroed. Partition 0 is coded even when
  // it is one MB (a 16x16 picture), or the frame would have no slice.
  if (partition > 0 && first_mb == end_mb) return ENC_RETURN_SUCCESS;
  SSliceThreadInfo& list = layer->sSliceBufferInfo[m_iThreadIdx];
  // Slice numbers are interleaved so that partitions never need to agree on them: with 4
  // partitions, partition 1 codes slices 1, 5, 9 and so on.
  int32_t slice_idx = partition;
  // The first pass is forced, and coding then moves LastCodedMbIdxOfPartition forward. The end
  // index is inclusive: with end_mb 99, a slice that stops at MB 60 leads to another pass, and one
  // that reaches 99 ends the loop.
  for (bool first = true; first || layer->LastCodedMbIdxOfPartition[partition] < end_mb;
       first = false) {
    // The record after the current one must exist: a boundary found while coding fills it.
    if (list.iListUsed >= list.iListCapacity - 1) {
      PikeCommon::PikeMutexLock(&smt->mutexThreadSlcBuffReallocate);
      const int32_t grown =
          GrowThreadSliceList(m_pCtx, layer, m_pCtx->uiDependencyId, m_iThreadIdx);
      PikeCommon::PikeMutexUnlock(&smt->mutexThreadSlcBuffReallocate);
      if (grown != ENC_RETURN_SUCCESS) return grown;
    }
    // Fetched after the growth step, since growing may free the record that m_pSlice pointed to.
    int32_t result = GetThreadSlice(m_pCtx, &m_pSlice, m_iThreadIdx, slice_idx);
    if (result != ENC_RETURN_SUCCESS) return result;
    if (first) {
      // A slot may run a second partition after the first: its first record is then further
      // down the list, and takes the layer's common fields from the list's head.
      CopySliceHeaderCommon(m_pSlice, &list.pSliceBuffer[0]);
      // Set for the first slice only. Later slices start at the boundary found while the slice
      // before them was coded.
      m_pSlice->sSliceHeader.iFirstMbInSlice = first_mb;
    }
    ResetSliceWriter();
    result = CodeAndWriteSlice();
    if (result != ENC_RETURN_SUCCESS) {
      PikeCommon::PikeLog(
          LogOfCtx(m_pCtx), PikeCommon::kPikeLogWarning,
          "[MT] CPikeConstrainedSizeSlicingEncodingTask ExecuteTask(), WriteSliceBs not "
          "successful: coding_idx %d, uiLocalSliceIdx %d, BufferSize %d, m_iSliceSize %d, "
          "iPayloadSize %d",
          m_pCtx->pSvcParam->sLayerInternals[m_pCtx->uiDependencyId].iCodingIndex, slice_idx,
          m_pSlice->sSliceBs.uiSize, m_iSliceSize, m_pSlice->sSliceBs.sNalList[0].iRbspSize);
      return result;
    }
    PikeCommon::PikeLog(LogOfCtx(m_pCtx), PikeCommon::kPikeLogDetail,
                        "@pSlice=%-6d sliceType:%c idc:%d size:%-6d\n", slice_idx,
                        m_pCtx->eSliceType == I_SLICE ? 'I' : 'P', m_eNalRefIdc, m_iSliceSize);
    PikeCommon::PikeLog(
        LogOfCtx(m_pCtx), PikeCommon::kPikeLogDebug,
        "[MT] CPikeConstrainedSizeSlicingEncodingTask(), coding_idx %d, iPartitionId %d, "
        "m_iThreadIdx %d, iLocalSliceIdx %d, m_iSliceSize %d, ParamValidationExt(), invalid "
        "uiMaxNalSizeiEndMbInPartition %d, pCurDq->LastCodedMbIdxOfPartition[%d] %d\n",
        m_pCtx->pSvcParam->sLayerInternals[m_pCtx->uiDependencyId].iCodingIndex, partition,
        m_iThreadIdx, slice_idx, m_iSliceSize, end_mb, partition,
        layer->LastCodedMbIdxOfPartition[partition]);
    // Advanced only after the slice was written, so a failed slice is not counted as used.
    ++list.iListUsed;
    slice_idx += partitions;
  }
  return ENC_RETURN_SUCCESS;
}

CPikeUpdateMbMapTask::CPikeUpdateMbMapTask(PikeCommon::IPikeTaskSink* task_sink,
                                           SPikeEncoderContext* ctx, int32_t slice_idx)
    : m_pCtx(ctx), m_iSliceIdx(slice_idx) {
  sink = task_sink;
}

// The MB map and the slice's first MB and count must be up to date before this runs, because the
// neighbour bits are derived from them.
int32_t CPikeUpdateMbMapTask::Execute() {
  SDqLayer* layer = m_pCtx->pCurDq;
  UpdateSliceMbNeighbours(layer, layer->sMbDataP, m_iSliceIdx);
  return 0;
}

}  // namespace PikeEnc
