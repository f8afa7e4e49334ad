// The tasks of slice threading. A slice task claims one of the four thread slots, codes its
// slice into that thread's buffer, encapsulates the slice's NAL units into the slice's own
// buffer and frees the slot; its result is OR-ed into the frame's error whatever step failed.
// The load-balancing task also times the slice (monotonic clock). The size-limited task codes
// every slice of one partition of a size-limited layer in turn, on its thread's own slice list.
// The map-update task rebuilds the neighbour information of its slice's MBs after the slice
// boundaries moved.
#ifndef CODEC_H264_ENCODER_SLICE_ENCODING_TASK_H_
#define CODEC_H264_ENCODER_SLICE_ENCODING_TASK_H_

#include <cstdint>

#include "codec/h264/common/pike_task.h"

namespace PikeEnc {

struct SPikeEncoderContext;
struct SSlice;

class CPikeSliceEncodingTask : public PikeCommon::IPikeTask {
 public:
  CPikeSliceEncodingTask(PikeCommon::IPikeTaskSink* task_sink, SPikeEncoderContext* ctx,
                         int32_t slice_idx);

  int32_t Perform() override { return Execute(); }
  int32_t Execute();
  virtual int32_t GetTaskType() const { return 0; }

 protected:
  virtual int32_t InitTask();
  virtual int32_t ExecuteTask();
  virtual void FinishTask();
  // Copies the NAL kind of the layer and takes the first free thread slot (m_iThreadIdx): 0, or
  // ENC_RETURN_UNEXPECTED when every slot is taken.
  int32_t ClaimThreadSlot();
  // Points the slice's own writer at the start of its thread buffer.
  void ResetSliceWriter();
  // Prefix NAL unit (when the layer has them), then the slice, into the slice's own writer;
  // then the NAL units into the slice's buffer (m_iSliceSize).
  int32_t CodeAndWriteSlice();

  SPikeEncoderContext* m_pCtx;
  int32_t m_iTaskResult = 0;
  int32_t m_eNalType = 0;
  int32_t m_eNalRefIdc = 0;
  bool m_bNeedPrefix = false;
  SSlice* m_pSlice = nullptr;
  int32_t m_iSliceIdx;
  int32_t m_iSliceSize = 0;
  int32_t m_iThreadIdx = -1;
};

class CPikeLoadBalancingSlicingEncodingTask : public CPikeSliceEncodingTask {
 public:
  using CPikeSliceEncodingTask::CPikeSliceEncodingTask;

 protected:
  int32_t InitTask() override;
  void FinishTask() override;
  void StartClock();
  // Records the coding time in the slice; before the slot is freed.
  void TimeSlice();

 private:
  int64_t m_iSliceStart = 0;  // microseconds, monotonic
};

class CPikeConstrainedSizeSlicingEncodingTask : public CPikeLoadBalancingSlicingEncodingTask {
 public:
  using CPikeLoadBalancingSlicingEncodingTask::CPikeLoadBalancingSlicingEncodingTask;

 protected:
  int32_t InitTask() override;
  int32_t ExecuteTask() override;
};

class CPikeUpdateMbMapTask : public PikeCommon::IPikeTask {
 public:
  CPikeUpdateMbMapTask(PikeCommon::IPikeTaskSink* task_sink, SPikeEncoderContext* ctx,
                       int32_t slice_idx);
  int32_t Perform() override { return Execute(); }
  int32_t Execute();
  int32_t GetTaskType() const { return 1; }

 private:
  SPikeEncoderContext* m_pCtx;
  int32_t m_iSliceIdx;
};

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SLICE_ENCODING_TASK_H_
