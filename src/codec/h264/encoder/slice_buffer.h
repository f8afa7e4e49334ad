// The slice records of a spatial layer: their lists (one, or one per thread for size-limited
// slicing on several threads), each record's bitstream and MB cache buffers, the layer arrays
// that index the slices, the growth of a list when size-limited slicing makes more slices than
// it holds, and the re-ordering of slices after multi-threaded size-limited coding. Everything
// comes from the context's aligned allocator. Called on the encoding thread; list growth from a
// slice task runs under the caller's slice-list lock.
#ifndef CODEC_H264_ENCODER_SLICE_BUFFER_H_
#define CODEC_H264_ENCODER_SLICE_BUFFER_H_

#include <cstdint>

#include "codec/h264/encoder/isvc_encoder.h"

namespace PikeCommon {
class CMemoryAlign;
}

namespace PikeEnc {

struct SBitWriter;
struct SDqLayer;
struct SPikeEncoderContext;
struct SSlice;
struct SSliceSetting;

// Results: 0, 1 (allocation failed), ENC_RETURN_UNEXPECTED (4) or ENC_RETURN_INVALIDINPUT (0x10)
// as stated per call.

// The layer's lists, records and arrays from its iMaxSliceNum; then the MB ranges. 0, 1, or the
// result of SetSliceMbRanges.
int32_t InitSliceInLayer(SPikeEncoderContext* ctx, SDqLayer* layer, int32_t did,
                         PikeCommon::CMemoryAlign* ma);
int32_t InitSliceThreadInfo(SPikeEncoderContext* ctx, SDqLayer* layer, int32_t did,
                            PikeCommon::CMemoryAlign* ma);
// Initialises `count` records of `list`. 0, 1, or 4 when count <= 0.
int32_t InitSliceList(SSlice* list, SBitWriter* out_writer, int32_t count, int32_t bs_size,
                      bool own_buffers, PikeCommon::CMemoryAlign* ma);
int32_t InitMbCacheBuffers(SSlice* slice, PikeCommon::CMemoryAlign* ma);
void FreeMbCacheBuffers(SSlice* slice, PikeCommon::CMemoryAlign* ma);
// Replaces the record's output and raw NAL buffers by ones of `bytes` bytes, keeping the output
// written so far; uiSize follows. 0, or 1 with the old buffers kept.
int32_t GrowSliceRecordBs(SSlice* slice, int32_t bytes, PikeCommon::CMemoryAlign* ma);
// Frees every record's buffers and the list; *list becomes null.
void FreeSliceList(SSlice** list, int32_t count, PikeCommon::CMemoryAlign* ma, const char* tag);
// Replaces *list (old_count records) by new_count records keeping the old ones. 0, 1, or 0x10.
int32_t ReallocateSliceList(SPikeEncoderContext* ctx, const SSliceSetting* arg, SSlice** list,
                            int32_t old_count, int32_t new_count);
int32_t GrowThreadSliceList(SPikeEncoderContext* ctx, SDqLayer* layer, int32_t did, int32_t thread);
// Grows the current layer's list 0 and its arrays.
int32_t DynSliceRealloc(SPikeEncoderContext* ctx);
int32_t ExtendLayerBuffer(SPikeEncoderContext* ctx, int32_t old_count, int32_t new_count);
// Renumbers the slices partition by partition. 0 or 4.
int32_t ReOrderSliceInLayer(SPikeEncoderContext* ctx, int32_t slice_mode, int32_t threads);
int32_t SliceLayerInfoUpdate(SPikeEncoderContext* ctx, SFrameBitstreamInfo* frame,
                             SLayerBitstreamInfo* layer_info, int32_t slice_mode);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SLICE_BUFFER_H_
