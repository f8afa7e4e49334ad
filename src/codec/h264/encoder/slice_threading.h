// Resources of slice threading for an encoder that codes with two or more threads: the
// per-thread records, the thread bitstream buffers (as large as the frame bitstream), the
// condition variables and the locks that slice tasks share. Created with the encoder's memory
// and released with it, on the caller's thread, together with the task manager whose slice tasks
// run on the shared thread pool; a thread buffer exists per pool thread.
#ifndef CODEC_H264_ENCODER_SLICE_THREADING_H_
#define CODEC_H264_ENCODER_SLICE_THREADING_H_

#include <cstdint>

#include "codec/h264/common/pike_thread_lib.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/isvc_encoder.h"

namespace PikeEnc {

struct SPikeEncoderContext;
struct SPikeSvcCodingParam;
struct SSlice;
struct SPikeSliceBs;

struct SSliceThreadPrivateData {
  SPikeEncoderContext* pEncCtx = nullptr;
  int32_t iSliceIndex = 0;
  int32_t iThreadIndex = 0;
};

struct SSliceThreading {
  SSliceThreadPrivateData* pThreadPEncCtx = nullptr;  // iMultipleThreadIdc records
  char eventNamespace[100] = {};                      // labels of the condition variables
  PikeCommon::PikeThreadHandle* pThreadHandles[MAX_THREADS_NUM] = {};  // none while no pool runs
  PikeCommon::PikeCondition pSliceCodedEvent[MAX_THREADS_NUM];
  PikeCommon::PikeCondition pReadySliceCodingEvent[MAX_THREADS_NUM];
  PikeCommon::PikeCondition pUpdateMbListEvent[MAX_THREADS_NUM];
  PikeCommon::PikeCondition pFinUpdateMbListEvent[MAX_THREADS_NUM];
  PikeCommon::PikeCondition pSliceCodedMasterEvent;
  PikeCommon::PikeMutex mutexSliceNumUpdate;  // slice boundaries of size-limited slicing
  uint8_t* pThreadBsBuffer[MAX_THREADS_NUM] = {};
  // Capacity of each thread buffer; a buffer grows while its slot's holder codes a large slice.
  int32_t iThreadBsBufferSize[MAX_THREADS_NUM] = {};
  int32_t iThreadBsBufferNum = 0;  // buffers made (slots), fixed at creation
  bool bThreadBsBufferUsage[MAX_THREADS_NUM] = {};
  PikeCommon::PikeMutex mutexThreadBsBufferUsage;      // guards bThreadBsBufferUsage
  PikeCommon::PikeMutex mutexEvent;                    // spare
  PikeCommon::PikeMutex mutexThreadSlcBuffReallocate;  // growth of thread slice lists
  PikeCommon::PikeMutex mutexEncoderError;             // guards the context's iEncoderError
  // What exists, so that a partial creation is released exactly.
  int32_t iEventsOpen = 0;  // threads whose four condition variables exist
  bool bMasterEventOpen = false;
  bool bSliceNumLockInit = false;
  bool bLaterLocksInit = false;
  bool bErrorLockInit = false;
};

// Creates ctx->pSliceThreading and its buffers of `bs_size` bytes for the context's threads.
// 0, or 1 (a missing argument, bs_size <= 0, or a failed allocation or lock); what was created
// stays for ReleaseMtResource.
int32_t RequestMtResource(SPikeEncoderContext** ctx, const SPikeSvcCodingParam* param,
                          int32_t bs_size, int32_t unused_size, bool dynamic_slicing);
// Destroys what RequestMtResource created and clears ctx->pSliceThreading; null is ignored.
void ReleaseMtResource(SPikeEncoderContext** ctx);
// The record slice task `slice_index` codes on thread slot `thread`, given that thread's buffer:
// 0, or ENC_RETURN_UNEXPECTED when the layer has no such record.
int32_t GetThreadSlice(SPikeEncoderContext* ctx, SSlice** slice, int32_t thread,
                       int32_t slice_index);
void AssignThreadBsBuffer(SPikeEncoderContext* ctx, int32_t thread, SSlice* slice);
// Bytes the slice's own writer may fill: its thread buffer, and no more than its record holds.
int32_t SliceWriterCapacity(const SPikeEncoderContext* ctx, const SSlice* slice);
// Grows the thread buffer that `slice`'s own writer fills, with the slice's output and raw NAL
// buffers, keeping what was written (the writer and the slice's NAL records follow). Called by
// the holder of the slice's thread slot; allocates under the slice-list growth lock. 0, or 1
// with the old buffers kept.
int32_t GrowSliceThreadBs(SPikeEncoderContext* ctx, SSlice* slice);
// Encapsulates the slice's open NAL units into its own buffer; `size` gets the bytes written.
// 0 (nothing written for more than two NAL units) or the encapsulation's failure.
int32_t WriteSliceBs(SPikeEncoderContext* ctx, SPikeSliceBs* slice_bs, int32_t slice_index,
                     int32_t* size);
// Marks every slice record of the current layer unused and empties the thread slice lists of a
// size-limited layer: 0, or ENC_RETURN_UNEXPECTED when a record is missing.
int32_t InitAllSlicesInThread(SPikeEncoderContext* ctx);
// Moves the NAL units of the first `slice_num` slices (in slice order, skipping empty ones)
// into the frame bitstream and their lengths into `layer_info`; returns the bytes moved.
int32_t JoinThreadSlicesBs(SPikeEncoderContext* ctx, SLayerBitstreamInfo* layer_info,
                           int32_t slice_num);
// Each slice's share of the layer's coding speed (percent) from its MB count and coding time.
void UpdateSliceSpeedRatio(SDqLayer* layer);
// Whether the slice times of the last frame are unbalanced enough to move the boundaries; when
// they are, DynamicAdjustSlicing has run. The base judge looks at layer 0, the other at `did`
// (or at the layer below when that one is fixed-count sliced on no more slices than threads).
bool JudgeBaseLayerLoadBalance(SPikeEncoderContext* ctx);
bool JudgeLayerLoadBalance(SPikeEncoderContext* ctx, int32_t did);
// New MB counts per slice from the speed ratios (an even number of slices only).
void DynamicAdjustSlicing(SPikeEncoderContext* ctx, SDqLayer* layer, int32_t did);
// Moves a finished P frame of a higher temporal layer coded on slice threads to temporal layer 0
// when it came out much larger than planned (a scene change): every slice is re-encapsulated
// with nal_ref_idc 3, dec_ref_pic_marking added where the slice had none. Either every slice
// of the picture is relabelled or none is: when one cannot be re-encapsulated, the old NAL units
// stay. True when the frame was moved.
bool ChangeSlicesToT0(SPikeEncoderContext* ctx, int32_t slice_num);
// Inserts adaptive_ref_pic_marking_mode_flag = 0 at bit `marking_bit` of an RBSP whose slice
// header begins at bit 0 and whose header (CABAC) or header and data with the stop bit (CAVLC)
// take `total_bits`; the bits behind move one later. `rbsp` has room for *size + 1 bytes.
void InsertRefPicMarkingFlag(uint8_t* rbsp, int32_t* size, int32_t total_bits, int32_t marking_bit,
                             bool cabac);
// ORs a slice task's failure into the frame's error, under its lock.
void OrEncoderError(SPikeEncoderContext* ctx, int32_t error);
// Logical processors of the platform, 1 when the query fails.
int32_t GetLogicalCpuCount();

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SLICE_THREADING_H_
