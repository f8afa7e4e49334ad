/*
 * Allocates, grows, orders and frees the slice records of a layer. InitSliceInLayer decides who
 * owns the output buffers, builds the lists, sizes the layer arrays to the summed list capacities
 * and sets the MB ranges. A full list grows through DynSliceRealloc or GrowThreadSliceList; both
 * use ReallocateSliceList, which moves records bytewise, so heap buffers pass to the new array
 * with their record. SliceLayerInfoUpdate then brings the arrays up to the lists, has
 * ReOrderSliceInLayer number the slices and totals the NAL units. iMaxSliceNum must equal the
 * summed capacity of the active lists when the reordering runs.
 */
#include "codec/h264/encoder/slice_buffer.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/frame_bs_realloc.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/nal_unit.h"

namespace PikeEnc {
namespace {

// Records move between arrays by copy and are freed without destructors.
static_assert(std::is_trivially_copyable<SSlice>::value, "slice records are copied bytewise");

// Each tag names one kind of block and is passed both when the block is allocated and when it is
// freed, so the two calls must keep using the same constant.
constexpr char kSliceBufferTag[] = "pSliceBuffer";
constexpr char kBsTag[] = "sSliceBs.pBs";
constexpr char kRawNalTag[] = "sSliceBs.pBsRawNal";
constexpr char kSliceInLayerTag[] = "ppSliceInLayer";
constexpr char kFirstMbTag[] = "pFirstMbIdxOfSlice";
constexpr char kCountMbTag[] = "pCountMbNumInSlice";

// One row per heap buffer of SMbCache. Allocation and release both walk the same table, so a
// buffer added here is covered by both.
struct CacheBuffer {
  size_t offset;  // of the pointer member in SMbCache
  uint32_t bytes;
  const char* tag;
};
#define PIKE_CACHE_BUFFER(member, bytes) \
  { offsetof(SMbCache, member), bytes, "pMbCache->" #member }
const CacheBuffer kCacheBuffers[] = {
    PIKE_CACHE_BUFFER(pMemPredMb, kMemPredMbBytes),
    PIKE_CACHE_BUFFER(pCoeffLevel, kCoeffLevelBytes),
    PIKE_CACHE_BUFFER(pSkipMb, kSkipMbBytes),
    PIKE_CACHE_BUFFER(pMemPredBlk4, kMemPredBlk4Bytes),
    PIKE_CACHE_BUFFER(pBufferInterPredMe, kBufferInterPredMeBytes),
    PIKE_CACHE_BUFFER(pPrevIntra4x4PredModeFlag, kIntra4x4FlagBytes),
    PIKE_CACHE_BUFFER(pRemIntra4x4PredModeFlag, kIntra4x4FlagBytes),
    PIKE_CACHE_BUFFER(pDct, kDctBytes),
};
#undef PIKE_CACHE_BUFFER

// Steps by the byte offset and views the member there as void*, which lets one loop handle pointer
// members of different types.
void** CachePointer(SMbCache* cache, const CacheBuffer& buffer) {
  return reinterpret_cast<void**>(reinterpret_cast<char*>(cache) + buffer.offset);
}

void LogError(SPikeEncoderContext* ctx, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void LogError(SPikeEncoderContext* ctx, const char* format, ...) {
  // Without a context or codec instance there is nowhere to log, so the message is dropped and the
  // caller still returns its error code.
  if (ctx == nullptr || ctx->sLogCtx.pCodecInstance == nullptr) return;
  char text[PikeCommon::kPikeTraceBufferSize];
  va_list args;
  va_start(args, format);
  // Text longer than the buffer is cut off and stays terminated. The result goes on through "%s"
  // so that percent signs in it are not read as a format again.
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  PikeCommon::PikeLog(ctx->sLogCtx.pCodecInstance->log_context(), PikeCommon::kPikeLogError, "%s",
                      text);
}

// With two or more configured threads and more than a single slice, each record gets its own
// writer and buffers; otherwise all records share the frame's writer. The answer depends on the
// configured thread count, not on iActiveThreadsNum.
bool OwnBuffers(const SPikeEncoderContext* ctx, uint32_t slice_mode) {
  return ctx->pSvcParam->iMultipleThreadIdc >= 2 && slice_mode != SM_SINGLE_SLICE;
}

// A fresh record: no MBs, empty output, its writer and buffers per the ownership flag.
int32_t InitSliceRecord(SSlice* slice, int32_t index, SBitWriter* out_writer, int32_t bs_size,
                        bool own_buffers, PikeCommon::CMemoryAlign* ma) {
  slice->iSliceIdx = index;
  slice->iThreadIdx = 0;
  slice->iCountMbNumInSlice = 0;
  slice->sSliceHeader.iFirstMbInSlice = 0;
  slice->sSliceBs.uiSize = bs_size;
  slice->sSliceBs.uiBsPos = 0;
  if (own_buffers) {
    // The writer lies inside the record itself, so this pointer goes stale when the record is
    // moved; ReallocateSliceList sets it again after copying.
    slice->pSliceWriter = &slice->sSliceBs.sBsWrite;
    slice->sSliceBs.pBs = static_cast<uint8_t*>(ma->PikeMallocz(bs_size, kBsTag));
    // A failure here leaves the buffers obtained so far in the record. The caller keeps ownership
    // and releases them with FreeSliceRecordBuffers.
    if (slice->sSliceBs.pBs == nullptr) return 1;
    slice->sSliceBs.pBsRawNal = static_cast<uint8_t*>(ma->PikeMallocz(bs_size, kRawNalTag));
    if (slice->sSliceBs.pBsRawNal == nullptr) return 1;
  } else {
    slice->pSliceWriter = out_writer;
    // A null pBs marks a record without its own output, and GrowSliceRecordBs refuses such a
    // record.
    slice->sSliceBs.pBs = nullptr;
  }
  return InitMbCacheBuffers(slice, ma);
}

// Skips null pointers and nulls what it frees, so it also handles a record whose initialisation
// stopped halfway, and a second call does nothing.
void FreeSliceRecordBuffers(SSlice* slice, PikeCommon::CMemoryAlign* ma) {
  FreeMbCacheBuffers(slice, ma);
  if (slice->sSliceBs.pBs != nullptr) ma->PikeFree(slice->sSliceBs.pBs, kBsTag);
  slice->sSliceBs.pBs = nullptr;
  if (slice->sSliceBs.pBsRawNal != nullptr) ma->PikeFree(slice->sSliceBs.pBsRawNal, kRawNalTag);
  slice->sSliceBs.pBsRawNal = nullptr;
}

SSlice* AllocSliceArray(int32_t count, PikeCommon::CMemoryAlign* ma) {
  // Bounds the count so that count * sizeof(SSlice) fits in 31 bits, and turns away zero and
  // negative counts before they become a huge unsigned size.
  if (count <= 0 || count > INT32_MAX / static_cast<int32_t>(sizeof(SSlice))) return nullptr;
  void* block = ma->PikeMallocz(count * sizeof(SSlice), kSliceBufferTag);
  if (block == nullptr) return nullptr;
  SSlice* slices = static_cast<SSlice*>(block);
  // The allocator hands out raw memory, so each record is constructed in place to get its default
  // member values before anything reads it.
  for (int32_t i = 0; i < count; ++i) new (slices + i) SSlice();
  return slices;
}

// Sums the capacity of the lists in use. When there is a single list, the other entries are empty
// and add nothing, whatever the thread count.
int32_t ActiveListCapacity(const SPikeEncoderContext* ctx, const SDqLayer* layer) {
  int32_t total = 0;
  for (int32_t t = 0; t < std::min<int32_t>(ctx->iActiveThreadsNum, MAX_THREADS_NUM); ++t) {
    total += layer->sSliceBufferInfo[t].iListCapacity;
  }
  return total;
}

// ppSliceInLayer lists the records of list 0, then list 1, and so on.
void ListSlicesInLayer(SDqLayer* layer, int32_t lists) {
  int32_t n = 0;
  for (int32_t t = 0; t < lists; ++t) {
    SSliceThreadInfo& info = layer->sSliceBufferInfo[t];
    // Stops at iMaxSliceNum, the length of the array. Callers therefore have to raise that number
    // before listing, or the added records are left out.
    for (int32_t i = 0; i < info.iListCapacity && n < layer->iMaxSliceNum; ++i) {
      layer->ppSliceInLayer[n++] = &info.pSliceBuffer[i];
    }
  }
}

// The capacity list `info` grows to: doubled on one thread, else by what the slice's partition
// still has to code, at least half the capacity.
int32_t GrownCapacity(const SPikeEncoderContext* ctx, const SDqLayer* layer,
                      const SSliceThreadInfo& info) {
  const int32_t cap = info.iListCapacity;
  if (ctx->iActiveThreadsNum <= 1) return cap * 2;
  // The last record in use tells which partition this list is working on, since slices are
  // numbered p, p + n, p + 2n for partition p of n. A record still at -1 gives a negative
  // remainder and takes the plain growth by half below.
  const int32_t last = std::max(info.iListUsed - 1, 0);
  const int32_t p = info.pSliceBuffer[last].iSliceIdx % ctx->iActiveThreadsNum;
  if (p < 0 || p >= MAX_THREADS_NUM) return cap + cap / 2;
  const int64_t e = layer->EndMbIdxOfPartition[p];
  const int64_t l = layer->LastCodedMbIdxOfPartition[p];
  const int64_t f0 = layer->FirstMbIdxOfPartition[p];
  // An empty or inverted partition would divide by zero.
  if (e - f0 + 1 <= 0) return cap + cap / 2;
  // The inner quotient is the percentage of the partition still to code, and g is that share of
  // the capacity in hundredths. With capacity 4, MBs 50 to 98 and 60 coded last: 3900 / 49 = 79,
  // then 4 * 79 = 316.
  int64_t g = cap * (((e - l) * 100 + 100) / (e - f0 + 1));
  // Dividing by 100 gives the number of records to add, 316 giving 3. Values below a full record
  // count as 1 instead of rounding down to 0.
  g = (g >= -99 && g <= 99) ? 1 : g / 100;
  return cap + static_cast<int32_t>(std::max<int64_t>(g, cap / 2));
}

}  // namespace

// Stops at the first failed allocation and leaves the earlier buffers in place; FreeMbCacheBuffers
// releases them because it skips null pointers.
int32_t InitMbCacheBuffers(SSlice* slice, PikeCommon::CMemoryAlign* ma) {
  for (const CacheBuffer& buffer : kCacheBuffers) {
    void** pointer = CachePointer(&slice->sMbCacheInfo, buffer);
    *pointer = ma->PikeMallocz(buffer.bytes, buffer.tag);
    if (*pointer == nullptr) return 1;
  }
  return 0;
}

void FreeMbCacheBuffers(SSlice* slice, PikeCommon::CMemoryAlign* ma) {
  for (const CacheBuffer& buffer : kCacheBuffers) {
    void** pointer = CachePointer(&slice->sMbCacheInfo, buffer);
    if (*pointer != nullptr) ma->PikeFree(*pointer, buffer.tag);
    *pointer = nullptr;
  }
}

int32_t InitSliceList(SSlice* list, SBitWriter* out_writer, int32_t count, int32_t bs_size,
                      bool own_buffers, PikeCommon::CMemoryAlign* ma) {
  if (count <= 0) return ENC_RETURN_UNEXPECTED;
  for (int32_t j = 0; j < count; ++j) {
    // The position in the list becomes the slice index, so with several lists the same indices
    // occur once in each.
    if (InitSliceRecord(&list[j], j, out_writer, bs_size, own_buffers, ma) != 0) return 1;
  }
  return 0;
}

// Both new buffers are obtained before anything old is released, so a failed allocation leaves the
// record as it was. A size below the current one is refused with 1 as well, while an equal size is
// accepted.
int32_t GrowSliceRecordBs(SSlice* slice, int32_t bytes, PikeCommon::CMemoryAlign* ma) {
  SPikeSliceBs& bs = slice->sSliceBs;
  if (bs.pBs == nullptr || bytes < bs.uiSize) return 1;
  auto* out = static_cast<uint8_t*>(ma->PikeMallocz(bytes, kBsTag));
  auto* raw = out == nullptr ? nullptr : static_cast<uint8_t*>(ma->PikeMallocz(bytes, kRawNalTag));
  if (raw == nullptr) {
    if (out != nullptr) ma->PikeFree(out, kBsTag);
    return 1;
  }
  // Only the uiBsPos bytes of finished output are carried over. The raw NAL buffer is replaced
  // without copying, so its content is lost.
  memcpy(out, bs.pBs, bs.uiBsPos);
  ma->PikeFree(bs.pBs, kBsTag);
  if (bs.pBsRawNal != nullptr) ma->PikeFree(bs.pBsRawNal, kRawNalTag);
  bs.pBs = out;
  bs.pBsRawNal = raw;
  bs.uiSize = bytes;
  return 0;
}

void FreeSliceList(SSlice** list, int32_t count, PikeCommon::CMemoryAlign* ma, const char* tag) {
  if (list == nullptr || *list == nullptr) return;
  // The count must be the capacity of the list, not the number of slices coded, because unused
  // records hold MB cache buffers too.
  for (int32_t i = 0; i < count; ++i) FreeSliceRecordBuffers(&(*list)[i], ma);
  ma->PikeFree(*list, tag);
  *list = nullptr;
}

int32_t InitSliceThreadInfo(SPikeEncoderContext* ctx, SDqLayer* layer, int32_t did,
                            PikeCommon::CMemoryAlign* ma) {
  int32_t lists = 1;
  int32_t capacity = layer->iMaxSliceNum;
  if (layer->bThreadSliceLists) {
    lists = std::min<int32_t>(ctx->pSvcParam->iMultipleThreadIdc, MAX_THREADS_NUM);
    // Rounding down and adding one gives the lists together at least the planned number: 35 slices
    // on 4 threads give 35 / 4 + 1 = 9 each, 36 in total.
    capacity = lists > 0 ? layer->iMaxSliceNum / lists + 1 : 0;
  }
  // Clears every entry so that lists not built below count as empty. The old pointers are dropped
  // rather than freed, so earlier lists have to be released before this call.
  for (SSliceThreadInfo& info : layer->sSliceBufferInfo) info = SSliceThreadInfo();
  for (int32_t t = 0; t < lists; ++t) {
    SSliceThreadInfo& info = layer->sSliceBufferInfo[t];
    // Capacity and pointer are stored before the records are initialised. If that fails partway,
    // FreeSliceList can still find and release what was allocated.
    info.iListCapacity = capacity;
    info.pSliceBuffer = AllocSliceArray(capacity, ma);
    if (info.pSliceBuffer == nullptr) {
      LogError(
          ctx,
          "CPikeH264SVCEncoder::InitSliceThreadInfo: pSliceThreadInfo->pSliceBuffer[iIdx] is NULL");
      return 1;
    }
    const int32_t result = InitSliceList(info.pSliceBuffer, &ctx->pOut->sBsWrite, capacity,
                                         ctx->iSliceBufferSize[did], layer->bSliceOwnBuffers, ma);
    if (result != 0) return result;
  }
  return 0;
}

int32_t InitSliceInLayer(SPikeEncoderContext* ctx, SDqLayer* layer, int32_t did,
                         PikeCommon::CMemoryAlign* ma) {
  // Kept because iMaxSliceNum is replaced by the real capacity below, while the MB ranges are set
  // for the planned number of slices.
  const int32_t initial = layer->iMaxSliceNum;
  const SSliceSetting& arg = ctx->pSvcParam->sSpatialLayers[did].sSliceArgument;
  // Both flags must be set before InitSliceThreadInfo, which reads them to choose the number of
  // lists and the buffers of each record.
  layer->bSliceOwnBuffers = OwnBuffers(ctx, arg.uiSliceMode);
  layer->bThreadSliceLists =
      ctx->pSvcParam->iMultipleThreadIdc >= 2 && arg.uiSliceMode == SM_SIZELIMITED_SLICE;
  if (InitSliceThreadInfo(ctx, layer, did, ma) != 0) return 1;
  // The arrays have to cover every record of the lists, which can exceed the planned count, for
  // example 36 records for 35 slices.
  layer->iMaxSliceNum = ActiveListCapacity(ctx, layer);
  const uint32_t n = static_cast<uint32_t>(layer->iMaxSliceNum);
  layer->ppSliceInLayer =
      static_cast<SSlice**>(ma->PikeMallocz(n * sizeof(SSlice*), kSliceInLayerTag));
  if (layer->ppSliceInLayer == nullptr) {
    LogError(ctx, "CPikeH264SVCEncoder::InitSliceInLayer() pDqLayer->ppSliceInLayer is NULL");
    return 1;
  }
  layer->pFirstMbIdxOfSlice =
      static_cast<int32_t*>(ma->PikeMallocz(n * sizeof(int32_t), kFirstMbTag));
  if (layer->pFirstMbIdxOfSlice == nullptr) {
    LogError(ctx, "CPikeH264SVCEncoder::InitSliceInLayer() pDqLayer->pFirstMbIdxOfSlice is NULL");
    return 1;
  }
  layer->pCountMbNumInSlice =
      static_cast<int32_t*>(ma->PikeMallocz(n * sizeof(int32_t), kCountMbTag));
  if (layer->pCountMbNumInSlice == nullptr) {
    LogError(ctx, "CPikeH264SVCEncoder::InitSliceInLayer() pDqLayer->pCountMbNumInSlice is NULL");
    return 1;
  }
  // The arrays hold iMaxSliceNum entries; a larger planned count would fill past them.
  const int32_t result = SetSliceMbRanges(layer, &arg, std::min(initial, layer->iMaxSliceNum));
  if (result != 0) return result;
  // Passing the maximum is fine even with fewer lists, as the entries that were not built have no
  // capacity.
  ListSlicesInLayer(layer, MAX_THREADS_NUM);
  return 0;
}

// Copies the kept records and initialises the added ones. *list changes only on success, so after
// an error the caller still has its old array with all buffers. Updating the stored capacity is
// left to the caller.
int32_t ReallocateSliceList(SPikeEncoderContext* ctx, const SSliceSetting* arg, SSlice** list,
                            int32_t old_count, int32_t new_count) {
  if (arg == nullptr || list == nullptr || *list == nullptr) return ENC_RETURN_INVALIDINPUT;
  PikeCommon::CMemoryAlign* ma = ctx->pMemAlign;
  const bool own = OwnBuffers(ctx, arg->uiSliceMode);
  const int32_t bs_size = ctx->iSliceBufferSize[ctx->uiDependencyId];
  SSlice* fresh = AllocSliceArray(new_count, ma);
  if (fresh == nullptr) {
    LogError(ctx, "CPikeH264SVCEncoder::ReallocateSliceList: pNewSliceList is NULL");
    return 1;
  }
  const int32_t kept = std::min(old_count, new_count);
  // A shallow copy: until one of the arrays is freed, both point to the same heap buffers. Each
  // path below must therefore release those buffers through one array at most.
  memcpy(static_cast<void*>(fresh), *list, kept * sizeof(SSlice));
  if (own) {
    // The copied pointer still leads to the writer inside the old array, which is about to be
    // freed. Records on the shared frame writer need no such change.
    for (int32_t i = 0; i < kept; ++i) fresh[i].pSliceWriter = &fresh[i].sSliceBs.sBsWrite;
  }
  // Records past the new count would lose their buffers: free them with the old array.
  for (int32_t i = kept; i < old_count; ++i) FreeSliceRecordBuffers(&(*list)[i], ma);
  if (old_count >= new_count) {
    // Only the array goes; the buffers of the kept records now belong to the new one.
    ma->PikeFree(*list, kSliceBufferTag);
    *list = fresh;
    return 0;
  }
  // A negative frame QP cannot seed the rate control of new records. The loop is then skipped and
  // the cleanup below discards the new array.
  int32_t result = ctx->iGlobalQp < 0 ? ENC_RETURN_INVALIDINPUT : 0;
  const SSliceHeader& first = (*list)[0].sSliceHeader;
  for (int32_t i = old_count; i < new_count && result == 0; ++i) {
    SSlice& slice = fresh[i];
    // Index -1 marks the record as unused, which ReOrderSliceInLayer relies on to place it behind
    // the coded slices.
    if (InitSliceRecord(&slice, -1, &ctx->pOut->sBsWrite, bs_size, own, ma) != 0) {
      result = 1;
      break;
    }
    // Added records take over the parameter sets and reference setup of record 0. It is read from
    // the old array, which stays alive until the end of the function.
    slice.bExtensionNal = (*list)[0].bExtensionNal;
    slice.sSliceHeader.iSpsId = first.iSpsId;
    slice.sSliceHeader.iPpsId = first.iPpsId;
    slice.sSliceHeader.pSps = first.pSps;
    slice.sSliceHeader.pPps = first.pPps;
    slice.sSliceHeader.sRefMarking = first.sRefMarking;
    slice.sSliceHeader.sRefReordering = first.sRefReordering;
    slice.sSliceHeader.uiRefCount = ctx->iNumRef0;
    // A record added mid-frame starts its rate control at the frame QP.
    slice.sSlicingOverRc.iGomQp = ctx->iGlobalQp;
  }
  if (result != 0) {
    // The kept records' buffers still belong to the old array.
    for (int32_t i = old_count; i < new_count; ++i) FreeSliceRecordBuffers(&fresh[i], ma);
    ma->PikeFree(fresh, kSliceBufferTag);
    return result;
  }
  ma->PikeFree(*list, kSliceBufferTag);
  *list = fresh;
  return 0;
}

// Grows one thread's list and leaves the layer arrays alone. ppSliceInLayer still points into the
// released array afterwards, until SliceLayerInfoUpdate extends the arrays and fills them again.
int32_t GrowThreadSliceList(SPikeEncoderContext* ctx, SDqLayer* layer, int32_t did,
                            int32_t thread) {
  if (thread < 0 || thread >= MAX_THREADS_NUM) return ENC_RETURN_INVALIDINPUT;
  SSliceThreadInfo& info = layer->sSliceBufferInfo[thread];
  if (info.iListCapacity == 0 || info.pSliceBuffer == nullptr) return ENC_RETURN_INVALIDINPUT;
  const int32_t capacity = GrownCapacity(ctx, layer, info);
  const int32_t result =
      ReallocateSliceList(ctx, &ctx->pSvcParam->sSpatialLayers[did].sSliceArgument,
                          &info.pSliceBuffer, info.iListCapacity, capacity);
  if (result == 0) info.iListCapacity = capacity;
  return result;
}

int32_t DynSliceRealloc(SPikeEncoderContext* ctx) {
  SDqLayer* layer = ctx->pCurDq;
  SSliceThreadInfo& info = layer->sSliceBufferInfo[0];
  if (info.iListCapacity == 0 || info.pSliceBuffer == nullptr) return ENC_RETURN_INVALIDINPUT;
  const int32_t capacity = GrownCapacity(ctx, layer, info);
  int32_t result =
      ReallocateSliceList(ctx, &ctx->pSvcParam->sSpatialLayers[ctx->uiDependencyId].sSliceArgument,
                          &info.pSliceBuffer, info.iListCapacity, capacity);
  if (result != 0) return result;
  // Must be stored before the sum below, which reads the capacity of list 0 to find the new array
  // length.
  info.iListCapacity = capacity;
  const int32_t total = ActiveListCapacity(ctx, layer);
  result = ExtendLayerBuffer(ctx, layer->iMaxSliceNum, total);
  if (result != 0) return result;
  // Raised only after the arrays have grown, and before the listing, which uses it as its bound.
  // Every entry is then rewritten because the records of list 0 have moved.
  layer->iMaxSliceNum = total;
  ListSlicesInLayer(layer, ctx->iActiveThreadsNum);
  return 0;
}

// Moves the per-slice arrays to new_count entries. The MB arrays keep their old values, but
// ppSliceInLayer comes back without its entries, and the caller has to fill it and raise
// iMaxSliceNum.
int32_t ExtendLayerBuffer(SPikeEncoderContext* ctx, int32_t old_count, int32_t new_count) {
  SDqLayer* layer = ctx->pCurDq;
  PikeCommon::CMemoryAlign* ma = ctx->pMemAlign;
  const uint32_t n = static_cast<uint32_t>(std::max(new_count, 0));
  const int32_t kept = std::max(std::min(old_count, new_count), 0);
  auto* slices = static_cast<SSlice**>(ma->PikeMallocz(n * sizeof(SSlice*), kSliceInLayerTag));
  if (slices == nullptr) {
    LogError(ctx, "CPikeH264SVCEncoder::ExtendLayerBuffer: ppSlice is NULL");
    return 1;
  }
  if (layer->ppSliceInLayer != nullptr) ma->PikeFree(layer->ppSliceInLayer, kSliceInLayerTag);
  layer->ppSliceInLayer = slices;

  const struct {
    int32_t** array;
    const char* tag;
    const char* message;
  } kArrays[] = {
      {&layer->pFirstMbIdxOfSlice, kFirstMbTag,
       "CPikeH264SVCEncoder::ExtendLayerBuffer: pFirstMbIdxOfSlice is NULL"},
      {&layer->pCountMbNumInSlice, kCountMbTag,
       "CPikeH264SVCEncoder::ExtendLayerBuffer: pCountMbNumInSlice is NULL"},
  };
  // Each row holds the address of a layer member, so the loop swaps the member itself. The old
  // array is freed only once its replacement exists and has been copied to.
  for (const auto& entry : kArrays) {
    auto* grown = static_cast<int32_t*>(ma->PikeMallocz(n * sizeof(int32_t), entry.tag));
    if (grown == nullptr) {
      LogError(ctx, "%s", entry.message);
      return 1;
    }
    if (*entry.array != nullptr) {
      memcpy(grown, *entry.array, kept * sizeof(int32_t));
      ma->PikeFree(*entry.array, entry.tag);
    }
    *entry.array = grown;
  }
  return 0;
}

// Turns the interleaved numbers of size-limited coding into consecutive ones, partition by
// partition, and files the records in that order. Other modes count as one partition, so their
// numbers stay as they are. With several partitions it must run once per coded frame, since a
// second run would take the new numbers for the interleaved ones.
int32_t ReOrderSliceInLayer(SPikeEncoderContext* ctx, int32_t slice_mode, int32_t threads) {
  SDqLayer* layer = ctx->pCurDq;
  const int32_t in_frame = layer->sSliceEncCtx.iSliceNumInFrame;
  const int32_t partitions = slice_mode == static_cast<int32_t>(SM_SIZELIMITED_SLICE) ? threads : 1;
  // Keeps the index into start in bounds and the divisor below above zero. A frame without slices
  // has nothing to order and succeeds even then.
  if (partitions < 1 || partitions > MAX_THREADS_NUM || threads > MAX_THREADS_NUM) {
    return in_frame == 0 ? 0 : ENC_RETURN_UNEXPECTED;
  }
  int32_t start[MAX_THREADS_NUM] = {};
  int32_t total = in_frame;
  if (slice_mode == static_cast<int32_t>(SM_SIZELIMITED_SLICE)) {
    total = 0;
    for (int32_t p = 0; p < partitions; ++p) {
      // The first place of a partition is the sum of the counts before it; counts 3 and 2 give
      // starts 0 and 3.
      start[p] = total;
      total += layer->SliceCountOfPartition[p];
    }
  }
  if (total != in_frame) return ENC_RETURN_UNEXPECTED;
  int32_t placed = 0;
  int32_t unused = 0;
  for (int32_t t = 0; t < std::max(threads, 1); ++t) {
    SSliceThreadInfo& info = layer->sSliceBufferInfo[t];
    for (int32_t i = 0; i < info.iListCapacity; ++i) {
      SSlice* slice = &info.pSliceBuffer[i];
      int32_t place;
      if (slice->iSliceIdx == -1) {
        // Unused records fill the places after the coded slices and keep their index of -1.
        place = total + unused++;
      } else {
        const int32_t s = slice->iSliceIdx;
        if (s < 0) return ENC_RETURN_UNEXPECTED;
        // The remainder names the partition and the quotient the position within it. With starts 0
        // and 3, slice 3 goes to 3 + 3 / 2 = 4.
        place = start[s % partitions] + s / partitions;
        slice->iSliceIdx = place;
        ++placed;
      }
      // A slice index beyond the layer's array would write past it.
      if (place < 0 || place >= layer->iMaxSliceNum) return ENC_RETURN_UNEXPECTED;
      layer->ppSliceInLayer[place] = slice;
    }
  }
  // Coded and unused records together must fill the array exactly, or some entries would keep
  // pointers from an earlier order.
  if (placed != total || total + unused != layer->iMaxSliceNum) return ENC_RETURN_UNEXPECTED;
  for (int32_t i = 0; i < total; ++i) {
    // The counts alone would miss two slices that landed on the same place, leaving another place
    // unfilled.
    if (layer->ppSliceInLayer[i]->iSliceIdx != i) return ENC_RETURN_UNEXPECTED;
  }
  return 0;
}

int32_t SliceLayerInfoUpdate(SPikeEncoderContext* ctx, SFrameBitstreamInfo* frame,
                             SLayerBitstreamInfo* layer_info, int32_t slice_mode) {
  SDqLayer* layer = ctx->pCurDq;
  const int32_t total = ActiveListCapacity(ctx, layer);
  // Lists grown by GrowThreadSliceList have outrun the arrays. This has to come before the
  // reordering, which rejects places past iMaxSliceNum.
  if (layer->iMaxSliceNum < total) {
    const int32_t result = ExtendLayerBuffer(ctx, layer->iMaxSliceNum, total);
    if (result != 0) return result;
    layer->iMaxSliceNum = total;
  }
  const int32_t result = ReOrderSliceInLayer(ctx, slice_mode, ctx->iActiveThreadsNum);
  if (result != 0) {
    LogError(ctx, "CPikeH264SVCEncoder::SliceLayerInfoUpdate: ReOrderSliceInLayer failed");
    return result;
  }
  int32_t nal_count = 0;
  for (int32_t i = 0; i < GetCurrentSliceNum(layer); ++i) {
    const SSlice* slice = layer->ppSliceInLayer[i];
    // A record with no finished output adds nothing, even if its NAL index is not zero.
    if (slice->sSliceBs.uiBsPos != 0) nal_count += slice->sSliceBs.iNalIndex;
  }
  layer_info->iNalCount = nal_count;
  int64_t frame_nals = 0;
  // The sum includes the layer just updated, so its iNalCount has to be stored first. The frame's
  // NAL arrays grow only when they hold fewer entries than that.
  for (const SLayerBitstreamInfo& info : frame->sLayerInfo) frame_nals += info.iNalCount;
  if (ctx->pOut->iCountNals < frame_nals) {
    return FrameBsRealloc(ctx, frame, layer_info, layer->iMaxSliceNum);
  }
  return 0;
}

}  // namespace PikeEnc
