/*
 * Creates and destroys an H.264 encoder context and sizes the buffers it owns. PikeInitEncoderExt
 * validates the parameters, settles thread and slice counts, copies the parameters into a new
 * context and then requests memory, entropy tables, rate control and preprocessing in that order.
 * Memory requests start with a plan computed from the layer settings, which the allocation helpers
 * then follow. The helpers keep their results in the shared context and mostly leave partial
 * results there on failure, so the release path accepts a context that is only half built. A
 * resolution change releases and rebuilds just the size-dependent part, leaving reference lists
 * and parameter sets in place.
 */
#include "codec/h264/encoder/encoder_init.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <new>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_writer.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/md_helpers.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/param_sets.h"
#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/pre_process.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/reference_strategy.h"
#include "codec/h264/encoder/screen_block_feature.h"
#include "codec/h264/encoder/slice_buffer.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder/slice_threading.h"
#include "codec/h264/encoder/transform_quant.h"

namespace PikeEnc {
namespace {

using PikeCommon::CMemoryAlign;
using PikeCommon::kPikeLogError;
using PikeCommon::kPikeLogInfo;
using PikeCommon::kPikeLogWarning;

// AcquireLayersNals reserves this many NAL units for a size-limited layer instead of its slice
// count. The base layer doubles it to 70.
constexpr int32_t kLayerNalsSizeLimited = 35;
// This limit and the next one are the upper bounds RequestMemorySvc clamps iNumRefFrame to. The
// lower bound is 1 for both usage types.
constexpr int32_t kMaxRefFramesCamera = 6;
constexpr int32_t kMaxRefFramesScreen = 8;
// H.264 QPs for 8-bit video run from 0 to 51, and the MV cost table has one row for each.
constexpr int32_t kQpCount = 52;
constexpr int32_t kDynamicSliceBsCount = 4;

// Each tag is given to the allocator twice, once on allocation and once on release, so both calls
// must use the same constant.
constexpr char kParamTag[] = "SPikeSvcCodingParam";
constexpr char kFuncListTag[] = "SPikeFuncPtrList";
constexpr char kLtrTag[] = "SLTRState";
constexpr char kRcTag[] = "pPikeSvcRc";

// Messages go nowhere without a trace object.
void SilentLog(void*, int32_t, const char*, va_list) {}
PikeCommon::PikeLogContext g_silent_log = {&SilentLog, nullptr, nullptr};

bool IsScreen(const SPikeSvcCodingParam* p) { return p->iUsageType == SCREEN_CONTENT_REAL_TIME; }

// A count of zero or less returns nullptr, which callers read as out of memory. Callers that may
// legitimately need no elements must test that first, as InitParamSets does for the subset SPS
// array.
template <typename T>
T* AllocArray(CMemoryAlign* ma, int64_t count, const char* tag, bool zero = true) {
  // Counts from the parameters could overflow the allocator's 32-bit size.
  if (count <= 0 || count * static_cast<int64_t>(sizeof(T)) > INT32_MAX) return nullptr;
  const uint32_t bytes = static_cast<uint32_t>(count * sizeof(T));
  return static_cast<T*>(zero ? ma->PikeMallocz(bytes, tag) : ma->PikeMalloc(bytes, tag));
}

// A zero-filled block holding `count` default-constructed records.
template <typename T>
T* NewRecords(CMemoryAlign* ma, int32_t count, const char* tag) {
  // The memory is cleared before the constructors run, and nothing is constructed when the
  // allocation fails. Because the records are built in place, releasing the block does not destroy
  // them; an owner that needs the destructor calls it by hand, as FreeVaa does.
  T* records = AllocArray<T>(ma, count, tag);
  if (records != nullptr) {
    for (int32_t i = 0; i < count; ++i) new (records + i) T();
  }
  return records;
}

// Takes the pointer by reference and clears it, so a second release of the same member does
// nothing. It runs no destructor. It also accepts void pointers, which lets the table-driven loops
// below release members of different types.
template <typename T>
void FreeBlock(CMemoryAlign* ma, T*& block, const char* tag) {
  if (block != nullptr) ma->PikeFree(const_cast<void*>(static_cast<const void*>(block)), tag);
  block = nullptr;
}

// Counts macroblocks of the last spatial layer, rounding partial ones up: 1920x1080 gives 120 * 68
// = 8160. At least one layer must exist, which PlanMemory checks first. Arrays of this size are
// indexed by every layer's macroblocks, so no lower layer may have more of them than the last one.
int32_t TopMbCount(const SPikeSvcCodingParam* p) {
  const SSpatialLayerSetting& top = p->sSpatialLayers[p->iSpatialLayerNum - 1];
  return ((top.iVideoWidth + 15) >> 4) * ((top.iVideoHeight + 15) >> 4);
}

// Same rounding for one layer. The stride tables and the MB list both rely on this count, so their
// indices agree.
int32_t LayerMbCount(const SSpatialLayerSetting& layer) {
  return ((layer.iVideoWidth + 15) >> 4) * ((layer.iVideoHeight + 15) >> 4);
}

// ---- Analysis record arrays.

enum VaaCondition { kVaaAlways, kVaaAdaptiveQuant, kVaaBackground };
// One row describes one pointer member of the analysis record. AllocVaa and FreeVaa walk the same
// table, so a new array needs a row here and no further code.
struct VaaArray {
  size_t offset;  // of the pointer member in SVaaFrameInfo
  int32_t bytes_per_mb;
  VaaCondition condition;
  const char* tag;
};
// Takes both the offset and the tag from the member name, so the two cannot drift apart. For
// sVaaCalcInfo.sad8x8 the tag becomes pVaa->sVaaCalcInfo.sad8x8.
#define PIKE_VAA(member, bytes, condition) \
  { offsetof(SVaaFrameInfo, member), bytes, condition, "pVaa->" #member }
// Sizes are bytes per macroblock of the top layer. At 1280x720 there are 80 * 45 = 3600
// macroblocks, so a 16-byte row takes 57600 bytes and a 4-byte row 14400.
const VaaArray kVaaArrays[] = {
    PIKE_VAA(sAdaptiveQuantParam.pMotionTextureUnit, 8, kVaaAdaptiveQuant),
    PIKE_VAA(sAdaptiveQuantParam.pMbtreeQp, 4, kVaaAdaptiveQuant),
    PIKE_VAA(sAdaptiveQuantParam.pLambdaFactor, 4, kVaaAdaptiveQuant),
    PIKE_VAA(sAdaptiveQuantParam.pDeltaQp, 4, kVaaAdaptiveQuant),
    PIKE_VAA(sAdaptiveQuantParam.pMotionTextureIndexToDeltaQp, 4, kVaaAdaptiveQuant),
    PIKE_VAA(pVaaBackgroundMbFlag, 1, kVaaAlways),
    PIKE_VAA(sVaaCalcInfo.sad8x8, 16, kVaaAlways),
    PIKE_VAA(sVaaCalcInfo.pIntraSad8x8, 16, kVaaAlways),
    PIKE_VAA(sVaaCalcInfo.intrasad8x8, 4, kVaaAlways),
    PIKE_VAA(sVaaCalcInfo.pSsd16x16, 4, kVaaAlways),
    PIKE_VAA(sVaaCalcInfo.pSum16x16, 4, kVaaAlways),
    PIKE_VAA(sVaaCalcInfo.pSumOfSquare16x16, 4, kVaaAlways),
    PIKE_VAA(sVaaCalcInfo.pSumOfDiff8x8, 16, kVaaBackground),
    PIKE_VAA(sVaaCalcInfo.pMad8x8, 4, kVaaBackground),
};
#undef PIKE_VAA
constexpr char kVaaTag[] = "pVaa";
constexpr char kBlockStaticTag[] = "pVaa->pVaaBlockStaticIdc[0]";

// Views the member at the given byte offset as an untyped pointer, so one loop can handle members
// of different element types.
void** VaaPointer(SVaaFrameInfo* vaa, const VaaArray& array) {
  return reinterpret_cast<void**>(reinterpret_cast<char*>(vaa) + array.offset);
}

// Returns 1 at the first failed allocation and leaves the earlier arrays in the record, where
// FreeVaa finds them. The record must therefore exist before any array is requested.
int32_t AllocVaa(SPikeEncoderContext* ctx) {
  const SPikeSvcCodingParam* p = ctx->pSvcParam;
  CMemoryAlign* ma = ctx->pMemAlign;
  const int32_t mbs = TopMbCount(p);
  ctx->pVaa = NewRecords<SVaaFrameInfo>(ma, 1, kVaaTag);
  if (ctx->pVaa == nullptr) return 1;
  if (IsScreen(p)) {
    // The static marks of the references share one block with four bytes per macroblock each. With
    // 3600 macroblocks and 4 references that is 57600 bytes, and reference 2 starts at byte 28800.
    // A reference count of zero fails in AllocArray and so fails the whole request.
    const int32_t refs = std::min(p->iMaxNumRefFrame, MAX_REF_PIC_COUNT);
    uint8_t* marks = AllocArray<uint8_t>(ma, int64_t{refs} * 4 * mbs, kBlockStaticTag);
    if (marks == nullptr) {
      PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogWarning,
                          "RequestMemorySvc(), RequestMemoryVaaScreen failed!");
      return 1;
    }
    // Only entry 0 is the start of an allocation. The other entries point inside the same block
    // and must not be freed on their own.
    for (int32_t i = 0; i < refs; ++i) ctx->pVaa->pVaaBlockStaticIdc[i] = marks + i * 4 * mbs;
  }
  for (const VaaArray& array : kVaaArrays) {
    // A skipped array keeps the null pointer of the zero-filled record, so readers must check the
    // same parameter before using it.
    if ((array.condition == kVaaAdaptiveQuant && !p->bEnableAdaptiveQuant) ||
        (array.condition == kVaaBackground && !p->bEnableBackgroundDetection)) {
      continue;
    }
    void** pointer = VaaPointer(ctx->pVaa, array);
    *pointer = AllocArray<uint8_t>(ma, int64_t{array.bytes_per_mb} * mbs, array.tag);
    if (*pointer == nullptr) return 1;
  }
  return 0;
}

// Every array that exists is freed, whatever the parameters say now.
void FreeVaa(SPikeEncoderContext* ctx) {
  if (ctx->pVaa == nullptr) return;
  // Rows that AllocVaa skipped or never reached are still null, and FreeBlock passes over them.
  for (const VaaArray& array : kVaaArrays) {
    void** pointer = VaaPointer(ctx->pVaa, array);
    FreeBlock(ctx->pMemAlign, *pointer, array.tag);
  }
  // Releases the marks of every reference at once, since entry 0 owns the block. This must come
  // before the record goes, because the pointer is stored in it.
  FreeBlock(ctx->pMemAlign, ctx->pVaa->pVaaBlockStaticIdc[0], kBlockStaticTag);
  // The record was constructed in place, so its destructor is called explicitly while the memory
  // is still valid.
  ctx->pVaa->~SVaaFrameInfo();
  FreeBlock(ctx->pMemAlign, ctx->pVaa, kVaaTag);
}

// ---- Per-MB arrays of the context.

struct MbArray {
  // One row per array that hangs directly off the context, used for both allocation and release
  // like the analysis table above.
  size_t offset;  // of the pointer member in SPikeEncoderContext
  int32_t bytes_per_mb;
  const char* tag;
};
#define PIKE_MB_ARRAY(member, bytes) \
  { offsetof(SPikeEncoderContext, member), bytes, #member }
// InitMbListD cuts these arrays into per-macroblock pieces using the same byte constants, so a
// size changed here must change there too.
const MbArray kMbArrays[] = {
    PIKE_MB_ARRAY(pIntra4x4PredModeBlocks, kIntra4x4ModeBytesPerMb),
    PIKE_MB_ARRAY(pNonZeroCountBlocks, kNonZeroCountBytesPerMb),
    PIKE_MB_ARRAY(pMvUnitBlock4x4, kMvBytesPerMb),
    PIKE_MB_ARRAY(pRefIndexBlock4x4, kRefIndexBytesPerMb),
    PIKE_MB_ARRAY(pSadCostMb, 4),
};
#undef PIKE_MB_ARRAY

void** MbArrayPointer(SPikeEncoderContext* ctx, const MbArray& array) {
  return reinterpret_cast<void**>(reinterpret_cast<char*>(ctx) + array.offset);
}

// Sized for the top layer only, since the layers reuse the same rows. A failure returns at once
// and leaves the arrays already obtained for FreeMbArrays.
int32_t AllocMbArrays(SPikeEncoderContext* ctx) {
  const int32_t mbs = TopMbCount(ctx->pSvcParam);
  for (const MbArray& array : kMbArrays) {
    void** pointer = MbArrayPointer(ctx, array);
    *pointer = AllocArray<uint8_t>(ctx->pMemAlign, int64_t{array.bytes_per_mb} * mbs, array.tag);
    if (*pointer == nullptr) return 1;
  }
  return 0;
}

void FreeMbArrays(SPikeEncoderContext* ctx) {
  for (const MbArray& array : kMbArrays)
    FreeBlock(ctx->pMemAlign, *MbArrayPointer(ctx, array), array.tag);
}

// ---- Output buffers.

constexpr char kScratchTag[] = "pEncCtx->pScratchBuf";
constexpr char kOutTag[] = "SPikeEncoderOutput";
constexpr char kOutBsTag[] = "pOut->pBsBuffer";
constexpr char kNalListTag[] = "pOut->sNalList";
constexpr char kNalLenTag[] = "pOut->pNalLen";
constexpr char kFrameBsTag[] = "pFrameBs";
constexpr char kDynamicSliceTag[] = "DynamicSliceBs";

// Sizes derived from the parameters for the output buffers.
struct OutputPlan {
  // Length of both the NAL list and the NAL length array, which are indexed in parallel. It comes
  // from AcquireLayersNals.
  int32_t nal_count = 0;
  int32_t frame_bs_size = 0;          // F
  int32_t dynamic_slice_bs_size = 0;  // 0: no dynamic slice buffers
};

// Carries out the plan without recomputing sizes. On failure the buffers already obtained stay in
// the context, and FreeOutput and FreeFrameBuffers release them.
int32_t AllocOutputBuffers(SPikeEncoderContext* ctx, const OutputPlan& plan) {
  CMemoryAlign* ma = ctx->pMemAlign;
  const SPikeSvcCodingParam* p = ctx->pSvcParam;
  if (p->iSubPelRefine >= 2) {
    const int32_t width = p->sSpatialLayers[p->iSpatialLayerNum - 1].iVideoWidth;
    // Rounds down to a multiple of 64 after adding 316, which always leaves at least width * 4 +
    // 253 bytes. A width of 1280 gives 5436, rounded to 5376.
    ctx->pScratchBuf = AllocArray<uint8_t>(ma, (width * 4 + 316) & ~63, kScratchTag);
    if (ctx->pScratchBuf == nullptr) return 1;
  }
  ctx->pOut = NewRecords<SPikeEncoderOutput>(ma, 1, kOutTag);
  if (ctx->pOut == nullptr) return 1;
  SPikeEncoderOutput* out = ctx->pOut;
  // The three requests are checked together afterwards. This is fine because FreeOutput handles
  // each pointer separately, whichever of them failed.
  out->pBsBuffer = AllocArray<uint8_t>(ma, plan.frame_bs_size, kOutBsTag);
  out->sNalList = NewRecords<SNalUnit>(ma, plan.nal_count, kNalListTag);
  out->pNalLen = AllocArray<int32_t>(ma, plan.nal_count, kNalLenTag);
  if (out->pBsBuffer == nullptr || out->sNalList == nullptr || out->pNalLen == nullptr) return 1;
  out->uiSize = plan.frame_bs_size;
  // The bit writer is bound to the buffer, so this has to wait until the buffer is known to exist,
  // and the writer must be bound again if the buffer is ever replaced.
  BsInit(&out->sBsWrite, out->pBsBuffer, plan.frame_bs_size);
  out->iCountNals = plan.nal_count;
  out->iNalIndex = 0;
  // As large as the bitstream buffer above, but not cleared, so its content is undefined until it
  // is written.
  ctx->pFrameBs = AllocArray<uint8_t>(ma, plan.frame_bs_size, kFrameBsTag, false);
  if (ctx->pFrameBs == nullptr) return 1;
  ctx->iFrameBsSize = plan.frame_bs_size;
  ctx->iPosBsBuffer = 0;
  // With a planned size of 0 the four pointers are left untouched, which in a new context means
  // null.
  if (plan.dynamic_slice_bs_size > 0) {
    for (int32_t i = 0; i < kDynamicSliceBsCount; ++i) {
      ctx->pDynamicSliceBs[i] =
          AllocArray<uint8_t>(ma, plan.dynamic_slice_bs_size, kDynamicSliceTag, false);
      if (ctx->pDynamicSliceBs[i] == nullptr) return 1;
    }
  }
  return 0;
}

// The buffers hang off the output record, so they are released before it, and the record is tested
// first because allocation may have stopped before it was made.
void FreeOutput(SPikeEncoderContext* ctx) {
  CMemoryAlign* ma = ctx->pMemAlign;
  FreeBlock(ma, ctx->pScratchBuf, kScratchTag);
  if (ctx->pOut != nullptr) {
    FreeBlock(ma, ctx->pOut->pBsBuffer, kOutBsTag);
    FreeBlock(ma, ctx->pOut->sNalList, kNalListTag);
    FreeBlock(ma, ctx->pOut->pNalLen, kNalLenTag);
    FreeBlock(ma, ctx->pOut, kOutTag);
  }
}

void FreeFrameBuffers(SPikeEncoderContext* ctx) {
  FreeBlock(ctx->pMemAlign, ctx->pFrameBs, kFrameBsTag);
  for (uint8_t*& buffer : ctx->pDynamicSliceBs) FreeBlock(ctx->pMemAlign, buffer, kDynamicSliceTag);
}

// Per layer: S(d), the slice buffer size and the largest slice count; then F and the dynamic
// slice buffer size.
OutputPlan PlanOutput(SPikeEncoderContext* ctx, int32_t nal_count) {
  // Needs the layer count checked and the parameter set strategy present, both of which PlanMemory
  // ensures before calling.
  const SPikeSvcCodingParam* p = ctx->pSvcParam;
  IPikeParametersetStrategy* strategy = ctx->pFuncList->pParametersetStrategy;
  OutputPlan plan;
  plan.nal_count = nal_count;
  // Starts with room for the parameter sets: 32 bytes per SPS, 16 per PPS and 128 more, so one of
  // each gives 176. The sum is 64-bit so that adding several large layers cannot overflow.
  int64_t total = 32 * int64_t{strategy->SpsCount()} + 16 * int64_t{strategy->PpsCount()} + 128;
  int32_t largest_slice_bs = 0;
  bool dynamic = false;
  // Discards the slice count stored by PikeInitEncoderExt. From here on the value is the largest
  // count found among the layers below.
  ctx->iMaxSliceCount = 0;
  for (int32_t d = 0; d < p->iSpatialLayerNum; ++d) {
    const SSpatialLayerSetting& layer = p->sSpatialLayers[d];
    const SSliceSetting& arg = layer.sSliceArgument;
    const int32_t s = LayerBitstreamSize(layer.iVideoWidth, layer.iVideoHeight);
    total += s;
    int32_t per_slice = 0;
    int32_t count = 0;
    if (arg.uiSliceMode == SM_SIZELIMITED_SLICE) {
      // A constraint of 0 would divide by zero: take the most slices.
      const int32_t c = static_cast<int32_t>(arg.uiSliceSizeConstraint);
      // With s = 1383200 and a constraint of 1500 bytes this wants 922 + 1 = 923 slices, reduced
      // to MAX_SLICES_NUM if that is lower. The added 1 covers the remainder and keeps the count
      // above zero for the division that follows.
      count = c > 0 ? std::min(s / c + 1, MAX_SLICES_NUM) : MAX_SLICES_NUM;
      // When the slice count was capped, s / count exceeds the constraint and the larger share is
      // used, so the slices together still cover the layer's size.
      per_slice = std::max(c, s / count);
      // The separate dynamic slice buffers are planned only if some layer is size-limited and the
      // entropy coding flag is set.
      dynamic = dynamic || p->iEntropyCodingModeFlag != 0;
    } else {
      // A slice number of 0 is treated as one slice, which also avoids dividing by zero.
      count = std::max<int32_t>(static_cast<int32_t>(arg.uiSliceNum), 1);
      per_slice = s / count;
    }
    // Twice the even share plus 800 bytes, because slices can differ in size. For a 1280x720 layer
    // in 4 slices the share is 345800 and the buffer 692400.
    ctx->iSliceBufferSize[d] = 2 * per_slice + 800;
    largest_slice_bs = std::max(largest_slice_bs, ctx->iSliceBufferSize[d]);
    ctx->iMaxSliceCount = std::max(ctx->iMaxSliceCount, count);
  }
  // The total is capped so that it fits the 32-bit size fields. For one 1280x720 layer with one
  // SPS and one PPS it is 1383200 + 176 = 1383376.
  plan.frame_bs_size = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
  if (dynamic) {
    const SSpatialLayerSetting& top = p->sSpatialLayers[p->iSpatialLayerNum - 1];
    // A slice never needs more than the whole top layer, so the smaller of that size and the
    // largest slice buffer is taken.
    plan.dynamic_slice_bs_size =
        std::min(LayerBitstreamSize(top.iVideoWidth, top.iVideoHeight), largest_slice_bs);
  }
  return plan;
}

// ---- Stride tables.

constexpr char kStrideTag[] = "SStrideTables";
constexpr char kStrideBaseTag[] = "pBase";
constexpr int32_t kBlockOffsetEntries = 24;

// Cuts one allocation into the tables of every layer: first the block offset tables, then the MB
// column table, then the MB row table. The first loop measures and the second hands out, so both
// must step by the same amounts.
int32_t AllocStrideTables(SPikeEncoderContext* ctx, int32_t layers) {
  if (layers < 1 || layers > MAX_SPATIAL_LAYER_NUM) return 1;
  const SPikeSvcCodingParam* p = ctx->pSvcParam;
  // A second set of block offsets exists only with more than one temporal layer. Otherwise its
  // pointer stays null and InitLayerBlockOffsets skips it.
  const int32_t sets = p->iTemporalLayerNum > 1 ? 2 : 1;
  int64_t bytes = 0;
  for (int32_t d = 0; d < layers; ++d) {
    // Per layer this is 96 bytes for each offset table plus two 16-bit values per macroblock. At
    // 1280x720 with one set it comes to 96 + 14400 = 14496 bytes.
    bytes += sets * kBlockOffsetEntries * 4 + 2 * 2 * LayerMbCount(p->sSpatialLayers[d]);
    bytes = (bytes + 3) & ~int64_t{3};
  }
  ctx->pStrideTab = NewRecords<SStrideTables>(ctx->pMemAlign, 1, kStrideTag);
  if (ctx->pStrideTab == nullptr) return 1;
  SStrideTables* tab = ctx->pStrideTab;
  uint8_t* base = AllocArray<uint8_t>(ctx->pMemAlign, bytes, kStrideBaseTag);
  if (base == nullptr) return 1;
  // Keeps the start of the block, since base moves forward below and FreeStrideTables needs the
  // original address.
  tab->pBase = base;
  for (int32_t d = 0; d < layers; ++d) {
    const SSpatialLayerSetting& layer = p->sSpatialLayers[d];
    const int32_t mb_w = (layer.iVideoWidth + 15) >> 4;
    const int32_t mbs = LayerMbCount(layer);
    for (int32_t set = 0; set < sets; ++set) {
      tab->pBlockOffset[d][set] = reinterpret_cast<int32_t*>(base);
      base += kBlockOffsetEntries * 4;
    }
    tab->pMbIndexX[d] = reinterpret_cast<int16_t*>(base);
    tab->pMbIndexY[d] = tab->pMbIndexX[d] + mbs;
    for (int32_t i = 0; i < mbs; ++i) {
      // Macroblocks are numbered in raster order. In a layer 80 macroblocks wide, index 165 is
      // column 5 of row 2.
      tab->pMbIndexX[d][i] = static_cast<int16_t>(i % mb_w);
      tab->pMbIndexY[d][i] = static_cast<int16_t>(i / mb_w);
    }
    // Uses the rounding of the measuring loop, so the next layer's 32-bit offset tables start on a
    // 4-byte boundary and inside the block.
    base += (2 * 2 * mbs + 3) & ~3;
  }
  return 0;
}

// The per-layer pointers all lie inside pBase, so releasing that one block covers them.
void FreeStrideTables(SPikeEncoderContext* ctx) {
  if (ctx->pStrideTab == nullptr) return;
  FreeBlock(ctx->pMemAlign, ctx->pStrideTab->pBase, kStrideBaseTag);
  FreeBlock(ctx->pMemAlign, ctx->pStrideTab, kStrideTag);
}

// ---- Reference lists.

constexpr char kRefListTag[] = "pRefList";
constexpr char kRefListExtTag[] = "ppRefPicListExt";
constexpr char kDqLayerListTag[] = "ppDqLayerList";

// The pool is one picture larger than the reference limit: 4 reference frames give 5 pictures.
int32_t RefPoolSize(const SPikeSvcCodingParam* p) {
  // The list holds at most 17 pictures; a larger request would write past it.
  return std::min(p->iMaxNumRefFrame, MAX_REF_PIC_COUNT) + 1;
}

// Goes through every slot of the list, filled or not, because InitRefLists also calls this for a
// list whose allocation stopped halfway. The caller's pointer is null afterwards.
void FreeRefList(CMemoryAlign* ma, SRefList*& list) {
  if (list == nullptr) return;
  for (SPicture*& pic : list->pRef) FreePicture(ma, &pic);
  list->~SRefList();
  FreeBlock(ma, list, kRefListTag);
}

// A list enters the context only once all its pictures exist, which is why a failed one is
// released right here. Lists of earlier layers remain in the context for FreeRefLists.
int32_t InitRefLists(SPikeEncoderContext* ctx) {
  const SPikeSvcCodingParam* p = ctx->pSvcParam;
  CMemoryAlign* ma = ctx->pMemAlign;
  for (int32_t d = 0; d < p->iSpatialLayerNum; ++d) {
    const SSpatialLayerSetting& layer = p->sSpatialLayers[d];
    // Only the top layer of screen content gets pictures with feature data. InitDqLayer uses the
    // same condition for its search preparation, and the two have to stay in step.
    const int32_t feature = IsScreen(p) && d == p->iSpatialLayerNum - 1 ? kFeatureModeScreenTop : 0;
    SRefList* list = NewRecords<SRefList>(ma, 1, kRefListTag);
    if (list == nullptr) return 1;
    for (int32_t i = 0; i < RefPoolSize(p); ++i) {
      // The last argument follows the same threshold as the scratch buffer in AllocOutputBuffers,
      // a sub-pel refinement of 2 or more.
      list->pRef[i] = AllocPicture(ma, layer.iVideoWidth, layer.iVideoHeight, true, feature,
                                   p->iSubPelRefine > 1);
      if (list->pRef[i] == nullptr) {
        FreeRefList(ma, list);
        return 1;
      }
    }
    // The first picture is the first reconstruction target. RequestMemorySvc points pReconPic at
    // the same picture for the base layer.
    list->pNextRecBuffer = list->pRef[0];
    ctx->ppRefPicListExt[d] = list;
  }
  return 0;
}

// The layer count must be the one the lists were created with; a smaller one would leave the
// remaining lists allocated when the array itself goes.
void FreeRefLists(SPikeEncoderContext* ctx, int32_t layers) {
  if (ctx->ppRefPicListExt == nullptr) return;
  for (int32_t d = 0; d < layers; ++d) FreeRefList(ctx->pMemAlign, ctx->ppRefPicListExt[d]);
  FreeBlock(ctx->pMemAlign, ctx->ppRefPicListExt, kRefListExtTag);
}

// ---- DQ layers.

constexpr char kDqLayerTag[] = "pDqLayer";
constexpr char kSliceBufferTag[] = "pSliceBuffer";
constexpr char kSliceInLayerTag[] = "ppSliceInLayer";
constexpr char kFirstMbTag[] = "pFirstMbIdxOfSlice";
constexpr char kCountMbTag[] = "pCountMbNumInSlice";
constexpr char kFeaturePreparationTag[] = "pFeatureSearchPreparation";

// Also used for layers that failed partway, so it must cope with missing parts. The layer is a
// reference to its slot in the list, which ends up null and can be filled again.
void FreeDqLayer(SPikeEncoderContext* ctx, SDqLayer*& layer) {
  if (layer == nullptr) return;
  CMemoryAlign* ma = ctx->pMemAlign;
  // The slice lists are recorded inside the layer, together with the capacity needed to free them,
  // so they go before the layer does.
  for (SSliceThreadInfo& info : layer->sSliceBufferInfo) {
    FreeSliceList(&info.pSliceBuffer, info.iListCapacity, ma, kSliceBufferTag);
  }
  FreeBlock(ma, layer->ppSliceInLayer, kSliceInLayerTag);
  FreeBlock(ma, layer->pFirstMbIdxOfSlice, kFirstMbTag);
  FreeBlock(ma, layer->pCountMbNumInSlice, kCountMbTag);
  UninitSliceSegment(&layer->sSliceEncCtx, ma);
  if (layer->pFeatureSearchPreparation != nullptr) {
    // The feature data belongs to the preparation record and is released while that record can
    // still be read.
    DestroyFeatureSearchPreparation(ma, &layer->pFeatureSearchPreparation->pFeatureOfBlock);
    FreeBlock(ma, layer->pFeatureSearchPreparation, kFeaturePreparationTag);
  }
  layer->~SDqLayer();
  FreeBlock(ma, layer, kDqLayerTag);
}

// Frees the layers but keeps the array of pointers, because a resolution change fills the same
// slots again. FreeMemorySvc releases the array.
void FreeDqLayers(SPikeEncoderContext* ctx, int32_t layers) {
  if (ctx->ppDqLayerList == nullptr) return;
  for (int32_t d = 0; d < layers; ++d) FreeDqLayer(ctx, ctx->ppDqLayerList[d]);
}

// The DQ layer of d with its slice segment, slices and deblocking fields.
int32_t InitDqLayer(SPikeEncoderContext* ctx, int32_t d) {
  const SPikeSvcCodingParam* p = ctx->pSvcParam;
  const SSpatialLayerSetting& setting = p->sSpatialLayers[d];
  const SSliceSetting& arg = setting.sSliceArgument;
  CMemoryAlign* ma = ctx->pMemAlign;
  SDqLayer* layer = NewRecords<SDqLayer>(ma, 1, kDqLayerTag);
  if (layer == nullptr) return 1;
  // The layer is entered in the list before it is complete, so each failure below can release it
  // through its slot.
  ctx->ppDqLayerList[d] = layer;
  layer->iMbWidth = static_cast<int16_t>((setting.iVideoWidth + 15) / 16);
  layer->iMbHeight = static_cast<int16_t>((setting.iVideoHeight + 15) / 16);
  // At least one slice is assumed even if the settings report none.
  layer->iMaxSliceNum = std::max(GetInitialSliceNum(&arg), 1);
  // The slice ranges are taken from the segment, so the segment comes first.
  int32_t result = InitSlicePEncCtx(layer, ma, layer->iMbWidth, layer->iMbHeight, &arg);
  if (result != 0) {
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogWarning,
                        "InitDqLayers(), InitSlicePEncCtx failed(%d)!", result);
    FreeDqLayer(ctx, ctx->ppDqLayerList[d]);
    return result;
  }
  // This step takes its macroblock ranges from the segment set up above and would have nothing to
  // read if the two were swapped.
  result = InitSliceInLayer(ctx, layer, d, ma);
  if (result != 0) {
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogWarning,
                        "InitDqLayers(), InitSliceInLayer failed(%d)!", result);
    FreeDqLayer(ctx, ctx->ppDqLayerList[d]);
    return result;
  }
  layer->iLoopFilterDisableIdc = p->iLoopFilterDisableIdc;
  // The H.264 slice header carries half of each deblocking offset while the filter works with the
  // full value, so a parameter of 3 becomes 6 here.
  layer->iLoopFilterAlphaC0Offset = 2 * p->iLoopFilterAlphaC0Offset;
  layer->iLoopFilterBetaOffset = 2 * p->iLoopFilterBetaOffset;
  layer->bDeblockingParallelFlag = p->bDeblockingInSlice;
  // In H.264 the value 0 filters across slice edges and 2 leaves those edges alone. A single slice
  // has no inner edges, so 2 is reduced to 0. With several slices, 0 makes a slice depend on its
  // neighbours' pixels, so filtering in parallel is switched off.
  if (arg.uiSliceMode == SM_SINGLE_SLICE) {
    if (layer->iLoopFilterDisableIdc == 2) layer->iLoopFilterDisableIdc = 0;
    layer->bDeblockingParallelFlag = false;
  } else if (layer->iLoopFilterDisableIdc == 0) {
    layer->bDeblockingParallelFlag = false;
  }
  if (IsScreen(p) && d == p->iSpatialLayerNum - 1) {
    layer->pFeatureSearchPreparation =
        NewRecords<SFeatureSearchPreparation>(ma, 1, kFeaturePreparationTag);
    // The record is stored in the layer before its content is created, so FreeDqLayer also cleans
    // up when only the second step fails.
    if (layer->pFeatureSearchPreparation == nullptr ||
        CreateFeatureSearchPreparation(ma, setting.iVideoWidth, setting.iVideoHeight,
                                       kFeatureModeScreenTop,
                                       layer->pFeatureSearchPreparation) != 0) {
      FreeDqLayer(ctx, ctx->ppDqLayerList[d]);
      return 1;
    }
  }
  return 0;
}

// Block offsets per layer for its picture strides.
void InitLayerBlockOffsets(SPikeEncoderContext* ctx, int32_t d) {
  // Offsets depend on the picture stride rather than the visible width, so they must be derived
  // with the stride functions. The stride tables must already be allocated.
  const int32_t w = ctx->pSvcParam->sSpatialLayers[d].iVideoWidth;
  for (int32_t* table : ctx->pStrideTab->pBlockOffset[d]) {
    if (table != nullptr) InitBlockOffsetTable(table, PictureLumaStride(w), PictureChromaStride(w));
  }
}

// ---- Parameter sets.

constexpr char kSpsTag[] = "pSpsArray";
constexpr char kSubsetTag[] = "pSubsetArray";
constexpr char kPpsTag[] = "pPPSArray";
constexpr char kDqIdcTag[] = "pDqIdcMap";

// Allocates the SPS, subset SPS and PPS records and lets the strategy fill one SPS or subset SPS
// and one PPS per layer. Returns 1 when memory runs out and 2 when a layer gets no valid record.
int32_t InitParamSets(SPikeEncoderContext* ctx, const SParametersetSaved* saved) {
  SPikeSvcCodingParam* p = ctx->pSvcParam;
  CMemoryAlign* ma = ctx->pMemAlign;
  IPikeParametersetStrategy* strategy = ctx->pFuncList->pParametersetStrategy;
  const int32_t layers = p->iSpatialLayerNum;
  ctx->pSpsArray = NewRecords<SSpsRecord>(ma, strategy->SpsCount(), kSpsTag);
  if (ctx->pSpsArray == nullptr) return 1;
  // The check is needed because AllocArray reports a count of zero as a failure.
  if (strategy->SubsetSpsCount() > 0) {
    ctx->pSubsetArray = NewRecords<SSubsetSpsRecord>(ma, strategy->SubsetSpsCount(), kSubsetTag);
    if (ctx->pSubsetArray == nullptr) return 1;
  }
  // Every layer takes the next PPS index, also where the strategy counts one PPS for all
  // layers (several layers without simulcast): fewer records would be written past.
  const uint32_t pps_records = std::max<uint32_t>(strategy->PpsCount(), layers);
  ctx->pPPSArray = NewRecords<SPpsRecord>(ma, pps_records, kPpsTag);
  if (ctx->pPPSArray == nullptr) return 1;
  // Runs after the arrays exist and before the loop asks for any set, so the strategy can take
  // saved sets into account.
  strategy->RestoreFromPrevious(ctx, saved);
  ctx->pDqIdcMap = NewRecords<SDqIdc>(ma, layers, kDqIdcTag);
  if (ctx->pDqIdcMap == nullptr) return 1;
  int32_t next_sps = 0;
  int32_t next_pps = 0;
  for (int32_t d = 0; d < layers; ++d) {
    // Without simulcast, layers above the base use a subset SPS, as scalable H.264 requires. With
    // simulcast each layer is a stream of its own with a plain SPS.
    const bool subset = d > 0 && !p->bSimulcastAVC;
    // Layers past the records the strategy counted would write past the arrays.
    const uint32_t sps_room = subset ? strategy->SubsetSpsCount() : strategy->SpsCount();
    if (static_cast<uint32_t>(next_sps) >= sps_room ||
        static_cast<uint32_t>(next_pps) >= pps_records) {
      return 2;
    }
    // The strategy answers with the index of the record to use, or a negative value on failure.
    // That index, not next_sps, selects the record passed on to the PPS.
    const int32_t sps_index = strategy->ProvideSps(ctx, subset, d, layers, next_sps, ctx->pSpsArray,
                                                   ctx->pSubsetArray, d == 0 && !p->bSimulcastAVC);
    if (sps_index < 0) return 2;
    SSpsRecord* sps = subset ? nullptr : &ctx->pSpsArray[sps_index];
    SSubsetSpsRecord* subset_sps = subset ? &ctx->pSubsetArray[sps_index] : nullptr;
    const int32_t pps_index = strategy->ProvidePps(ctx, sps, subset_sps, next_pps, true, subset,
                                                   p->iEntropyCodingModeFlag != 0,
                                                   p->bEnableTransform8x8, p->iChromaQpOffset);
    // Records which PPS and SPS belong to the layer, so later code can find them by layer number.
    ctx->pDqIdcMap[d] = {static_cast<uint16_t>(pps_index), static_cast<uint8_t>(sps_index),
                         static_cast<uint8_t>(d)};
    if (subset) {
      ++ctx->iSubsetSpsNum;
    } else {
      ++ctx->iSpsNum;
    }
    ++ctx->iPpsNum;
    // The base layer without simulcast uses the SPS array and does not advance the index, so layer
    // 1 starts at 0 in the subset array and layer 2 takes 1. With simulcast, layers 0, 1 and 2 ask
    // for 0, 1 and 2 in the SPS array.
    if (subset || p->bSimulcastAVC) ++next_sps;
    ++next_pps;
  }
  strategy->PublishCounts(ctx);
  return 0;
}

void FreeParamSets(SPikeEncoderContext* ctx) {
  CMemoryAlign* ma = ctx->pMemAlign;
  FreeBlock(ma, ctx->pSpsArray, kSpsTag);
  FreeBlock(ma, ctx->pPPSArray, kPpsTag);
  FreeBlock(ma, ctx->pSubsetArray, kSubsetTag);
}

// ---- MB records.

constexpr char kMbListTag[] = "ppMbListD";
constexpr char kMbListBlockTag[] = "ppMbListD[0]";

// Puts the macroblock records of all layers into one block. Layers of 640x360 and 1280x720 have
// 920 and 3600 records, so the second starts at record 920 of 4520. The DQ layers, stride tables
// and per-MB arrays must exist beforehand.
int32_t InitMbListD(SPikeEncoderContext* ctx) {
  const SPikeSvcCodingParam* p = ctx->pSvcParam;
  const int32_t layers = p->iSpatialLayerNum;
  int64_t total = 0;
  for (int32_t d = 0; d < layers; ++d) total += LayerMbCount(p->sSpatialLayers[d]);
  ctx->ppMbListD = AllocArray<SMB*>(ctx->pMemAlign, layers, kMbListTag);
  if (ctx->ppMbListD == nullptr) return 1;
  SMB* mbs = NewRecords<SMB>(ctx->pMemAlign, static_cast<int32_t>(total), kMbListBlockTag);
  if (mbs == nullptr) return 1;
  // Stored straight away because FreeMbListD releases the block through entry 0.
  ctx->ppMbListD[0] = mbs;
  for (int32_t d = 0; d < layers; ++d) {
    SDqLayer* layer = ctx->ppDqLayerList[d];
    const int32_t count = LayerMbCount(p->sSpatialLayers[d]);
    ctx->ppMbListD[d] = mbs;
    layer->sMbDataP = mbs;
    for (int32_t i = 0; i < count; ++i) {
      SMB& mb = mbs[i];
      mb.iMbXY = i;
      mb.iMbX = ctx->pStrideTab->pMbIndexX[d][i];
      mb.iMbY = ctx->pStrideTab->pMbIndexY[d][i];
      // Layers are coded one after another, so they share the per-MB rows.
      mb.sMv = ctx->pMvUnitBlock4x4 + i * (kMvBytesPerMb / sizeof(SMVUnitXY));
      mb.pRefIndex = ctx->pRefIndexBlock4x4 + i * kRefIndexBytesPerMb;
      mb.pNonZeroCount = ctx->pNonZeroCountBlocks + i * kNonZeroCountBytesPerMb;
      mb.pIntra4x4PredMode = ctx->pIntra4x4PredModeBlocks + i * kIntra4x4ModeBytesPerMb;
      mb.pSadCost = ctx->pSadCostMb + i;
      // The position fields are set before this call, and the slice number comes from the segment
      // built in InitDqLayer. Changing the slice layout later makes the stored neighbour
      // information stale.
      UpdateMbNeighbourInfo(&layer->sSliceEncCtx, &mb, layer->iMbWidth,
                            GetMbSliceIdc(&layer->sSliceEncCtx, i));
    }
    mbs += count;
  }
  return 0;
}

// Entry 0 owns the records of every layer; the other entries only point into the block.
void FreeMbListD(SPikeEncoderContext* ctx) {
  if (ctx->ppMbListD == nullptr) return;
  FreeBlock(ctx->pMemAlign, ctx->ppMbListD[0], kMbListBlockTag);
  FreeBlock(ctx->pMemAlign, ctx->ppMbListD, kMbListTag);
}

// ---- MV cost table.

constexpr char kMvdCostTag[] = "pMvdCostTable";

// Derives the motion range from the lowest level among the layers, then sizes the cost table from
// that range. Camera content with a range of 64 gives m = 130, a table size of 520 and a stride of
// 1041, so 52 rows hold 54132 values.
int32_t InitMvdCostTable(SPikeEncoderContext* ctx) {
  const SPikeSvcCodingParam* p = ctx->pSvcParam;
  // Level numbers are ten times the level, so the search for the minimum starts from level 5.2.
  int32_t level = 52;
  for (int32_t d = 0; d < p->iSpatialLayerNum; ++d) {
    level = std::min(level, p->sSpatialLayers[d].uiLevelIdc);
  }
  const SLevelLimits* row = FindLevelRow(level);
  // A level without a row of its own uses the last row of the table.
  if (row == nullptr) row = &g_ksLevelLimits[kLevelNumber - 1];
  // The vertical limits may be uneven, so the smaller side is used and the range holds in both
  // directions.
  int32_t range = std::min(-row->iMinVmv / 4, row->iMaxVmv / 4);
  range = std::min(range, IsScreen(p) ? 504 : 64);
  // For screen content the range is at most 504, which gives 2 * 504 + 2 = 1010, exactly this
  // limit.
  const int32_t max_range = IsScreen(p) ? 1010 : (p->iSpatialLayerNum == 1 ? 162 : 243);
  const int32_t m = std::min(max_range, 2 * range + 2);
  ctx->iMvRange = range;
  ctx->iMvdCostTableSize = 4 * m;
  // Twice the table size plus one, which leaves room for differences of either sign and for zero.
  ctx->iMvdCostTableStride = 8 * m + 1;
  ctx->pMvdCostTable = AllocArray<int16_t>(
      ctx->pMemAlign, int64_t{ctx->iMvdCostTableStride} * kQpCount, kMvdCostTag);
  if (ctx->pMvdCostTable == nullptr) return 1;
  FillMvdCostTable(ctx->pMvdCostTable, ctx->iMvdCostTableStride);
  return 0;
}

// The text is passed as an argument, not as the format, so a percent sign in it is printed as it
// is.
void LogWarning(SPikeEncoderContext* ctx, const char* text) {
  PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogWarning, "%s", text);
}

// The thread resources, when the encoder codes on several threads.
int32_t RequestThreads(SPikeEncoderContext** holder, const OutputPlan& plan) {
  SPikeEncoderContext* ctx = *holder;
  // One thread needs no extra resources and counts as success. GetMultipleThreadIdc has already
  // settled the number.
  if (ctx->pSvcParam->iMultipleThreadIdc <= 1) return 0;
  if (RequestMtResource(holder, ctx->pSvcParam, plan.frame_bs_size, plan.dynamic_slice_bs_size,
                        plan.dynamic_slice_bs_size > 0) != 0) {
    LogWarning(ctx, "RequestMemorySvc(), RequestMtResource failed!");
    return 1;
  }
  return 0;
}

// The DQ layers, each after its stride tables' block offsets.
int32_t BuildLayers(SPikeEncoderContext* ctx) {
  // Stops at the first failing layer and returns its code. The layers built so far stay in the
  // list for FreeDqLayers.
  for (int32_t d = 0; d < ctx->pSvcParam->iSpatialLayerNum; ++d) {
    InitLayerBlockOffsets(ctx, d);
    const int32_t result = InitDqLayer(ctx, d);
    if (result != 0) return result;
  }
  return 0;
}

void LogDqLayersFailed(SPikeEncoderContext* ctx, int32_t result) {
  PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogWarning,
                      "RequestMemorySvc(), InitDqLayers failed(%d)!", result);
}

// The size-dependent buffers before the layers: output and frame bitstreams, thread resources,
// per-MB arrays, stride tables and the analysis record.
int32_t RequestSizeDependent(SPikeEncoderContext** holder, const OutputPlan& plan) {
  SPikeEncoderContext* ctx = *holder;
  // No step undoes the ones before it. After a failure, FreeSizeDependent releases whatever was
  // obtained.
  if (AllocOutputBuffers(ctx, plan) != 0) return 1;
  if (RequestThreads(holder, plan) != 0) return 1;
  if (AllocMbArrays(ctx) != 0) return 1;
  if (AllocStrideTables(ctx, ctx->pSvcParam->iSpatialLayerNum) != 0) {
    LogWarning(ctx, "RequestMemorySvc(), AllocStrideTables failed!");
    return 1;
  }
  return AllocVaa(ctx);
}

// Must follow BuildLayers, because InitMbListD writes into the DQ layers and reads their slice
// segments.
int32_t FinishSizeDependent(SPikeEncoderContext* ctx) {
  if (InitMbListD(ctx) != 0) {
    LogWarning(ctx, "RequestMemorySvc(), InitMbListD failed!");
    return 1;
  }
  return InitMvdCostTable(ctx);
}

// Checks and plans shared by creation and resolution change.
int32_t PlanMemory(SPikeEncoderContext** holder, OutputPlan* plan) {
  // Allocates nothing. It rejects unusable parameters first, so the helpers that run afterwards
  // can index layers and divide without checks of their own.
  SPikeEncoderContext* ctx = *holder;
  SPikeSvcCodingParam* p = ctx->pSvcParam;
  const int32_t layers = p->iSpatialLayerNum;
  // Several helpers read the layer at index count - 1, so a count of zero has to be refused here.
  if (layers < 1 || layers > MAX_SPATIAL_LAYER_NUM) {
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogWarning,
                        "RequestMemorySvc() failed due to invalid iNumDependencyLayers(%d)!",
                        layers);
    return 1;
  }
  // The zero test comes first to keep the remainder from dividing by zero. An intra period of 0 is
  // accepted; otherwise it must be a multiple of the GOP size, so with a GOP of 4 a period of 32
  // passes and 30 fails.
  if (p->uiGopSize == 0 || (p->uiIntraPeriod != 0 && p->uiIntraPeriod % p->uiGopSize != 0)) {
    PikeCommon::PikeLog(
        LogOf(&ctx->sLogCtx), kPikeLogWarning,
        "RequestMemorySvc() failed due to invalid uiIntraPeriod(%d) (=multipler of uiGopSize(%d)!",
        p->uiIntraPeriod, p->uiGopSize);
    return 1;
  }
  int32_t layer_count = 0;
  int32_t nal_count = 0;
  // This also confirms that the parameter set strategy exists, which PlanOutput then uses without
  // testing.
  const int32_t result = AcquireLayersNals(holder, p, &layer_count, &nal_count);
  if (result != 0) {
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogWarning,
                        "RequestMemorySvc(), AcquireLayersNals failed(%d)!", result);
    return 1;
  }
  *plan = PlanOutput(ctx, nal_count);
  return 0;
}

// Counterpart of RequestSizeDependent, BuildLayers and FinishSizeDependent together. The layer
// count must match the one used for building. Reference lists, parameter sets and the array of
// layer pointers are left alone.
void FreeSizeDependent(SPikeEncoderContext** holder, int32_t layers) {
  SPikeEncoderContext* ctx = *holder;
  FreeStrideTables(ctx);
  FreeOutput(ctx);
  ReleaseMtResource(holder);
  FreeFrameBuffers(ctx);
  FreeMbArrays(ctx);
  FreeMbListD(ctx);
  FreeDqLayers(ctx, layers);
  FreeVaa(ctx);
  FreeBlock(ctx->pMemAlign, ctx->pMvdCostTable, kMvdCostTag);
}

}  // namespace

// Falls back to the silent logger when no codec instance is attached, so code here can log without
// testing for one.
PikeCommon::PikeLogContext* LogOf(const SLogContext* log) {
  if (log == nullptr || log->pCodecInstance == nullptr) return &g_silent_log;
  return log->pCodecInstance->log_context();
}

// Takes the bytes of an 8-bit 4:2:0 picture, adds 800 and rounds up to a multiple of 4: 1280x720
// gives 1382400 + 800 = 1383200. The product is 64-bit, and the cap is itself a multiple of 4, so
// a huge size keeps the alignment.
int32_t LayerBitstreamSize(int32_t width, int32_t height) {
  const int64_t s = (int64_t{width} * height * 3 / 2 + 803) & ~int64_t{3};
  return static_cast<int32_t>(std::min<int64_t>(s, INT32_MAX & ~3));
}

// Finds the largest slice count of any layer and limits the thread count to it, since a thread
// without a slice has no work. With 8 threads requested and layers of 1 and 4 slices, 4 threads
// remain.
int32_t InitSliceSettings(const SLogContext* log, SPikeSvcCodingParam* param, int32_t threads,
                          int32_t cpu_count, int32_t* max_slice_count) {
  int32_t largest = 0;
  for (int32_t d = 0; d < param->iSpatialLayerNum; ++d) {
    SSpatialLayerSetting& layer = param->sSpatialLayers[d];
    SSliceSetting& arg = layer.sSliceArgument;
    int32_t count = 0;
    switch (arg.uiSliceMode) {
      case SM_FIXEDSLCNUM_SLICE:
        if (SliceArgumentValidationFixedSliceMode(LogOf(log), &arg, param->iRCMode,
                                                  layer.iVideoWidth, layer.iVideoHeight,
                                                  cpu_count) != 0) {
          // Leaves early without writing max_slice_count or changing the thread count, so the
          // caller must not use them after a failure.
          return ENC_RETURN_UNSUPPORTED_PARA;
        }
        count = static_cast<int32_t>(arg.uiSliceNum);
        break;
      case SM_SIZELIMITED_SLICE:
        // The number of slices is not known before coding in this mode, so the maximum is assumed.
        count = MAX_SLICES_NUM;
        break;
      default:
        count = static_cast<int32_t>(arg.uiSliceNum);
        break;
    }
    largest = std::max(largest, count);
  }
  *max_slice_count = largest;
  param->iMultipleThreadIdc = static_cast<uint16_t>(std::max(std::min(threads, largest), 1));
  // Filtering across slice edges would make one thread wait for another's pixels. The value 2
  // keeps the filter on inside slices but stops it at their edges.
  if (param->iMultipleThreadIdc > 1 && param->iLoopFilterDisableIdc == 0) {
    param->iLoopFilterDisableIdc = 2;
  }
  return 0;
}

// The caller must set cache_line beforehand, because it is only overwritten when the CPU reports a
// line size. PikeInitEncoderExt passes 16, which the minimum below raises to 32.
int32_t GetMultipleThreadIdc(const SLogContext* log, SPikeSvcCodingParam* param,
                             int32_t* max_slice_count, int32_t* cache_line, uint32_t* cpu_flags) {
  int32_t cpus = 0;
  const uint32_t flags = PikeCommon::PikeCPUFeatureDetect(&cpus);
  *cpu_flags = flags;
  // Tested from the largest size down, so the largest wins if several flags are set.
  if (flags & PikeCommon::kCpuCacheLine128) {
    *cache_line = 128;
  } else if (flags & PikeCommon::kCpuCacheLine64) {
    *cache_line = 64;
  } else if (flags & PikeCommon::kCpuCacheLine32) {
    *cache_line = 32;
  } else if (flags & PikeCommon::kCpuCacheLine16) {
    *cache_line = 16;
  }
  // The AVX2 kernels need 32-byte aligned planes, also where the CPU reports no line size.
  *cache_line = std::max(*cache_line, 32);

  auto yes = [flags](uint32_t bit) { return (flags & bit) ? 'Y' : 'N'; };
  using namespace PikeCommon;
  PikeLog(LogOf(log), kPikeLogInfo,
          "PIKE CPU features/capacities (0x%x) detected: \tHTT:      %c, MMX:      %c, MMXEX:    "
          "%c, SSE:      %c, SSE2:     %c, SSE3:     %c, SSSE3:    %c, SSE4.1:   %c, SSE4.2:   "
          "%c, AVX:      %c, FMA:      %c, X87-FPU:  %c, 3DNOW:    %c, 3DNOWEX:  %c, ALTIVEC:  "
          "%c, CMOV:     %c, MOVBE:    %c, AES:      %c, NUMBER OF LOGIC PROCESSORS ON CHIP: "
          "%d, CPU CACHE LINE SIZE (BYTES):        %d",
          flags, yes(kCpuHtt), yes(kCpuMmx), yes(kCpuMmxExt), yes(kCpuSse), yes(kCpuSse2),
          yes(kCpuSse3), yes(kCpuSsse3), yes(kCpuSse41), yes(kCpuSse42), yes(kCpuAvx), yes(kCpuFma),
          yes(kCpuFpu), yes(kCpu3dNow), yes(kCpu3dNowExt), yes(kCpuAltivec), yes(kCpuCmov),
          yes(kCpuMovbe), yes(kCpuAes), cpus, *cache_line);

  // The detection may not deliver a processor count, in which case it is looked up separately.
  if (cpus < 1) cpus = GetLogicalCpuCount();
  // A thread setting of 0 means one thread per processor. The cap and the slice count can still
  // lower it.
  if (param->iMultipleThreadIdc == 0) param->iMultipleThreadIdc = static_cast<uint16_t>(cpus);
  param->iMultipleThreadIdc = std::min<uint16_t>(param->iMultipleThreadIdc, MAX_THREADS_NUM);
  if (InitSliceSettings(log, param, param->iMultipleThreadIdc, cpus, max_slice_count) != 0) {
    PikeLog(LogOf(log), kPikeLogError, "GetMultipleThreadIdc(), InitSliceSettings failed.");
    return 1;
  }
  return 0;
}

// Works out an upper count of NAL units for one frame. One layer with 4 fixed slices needs 4 * 2 =
// 8, and with 2 parameter sets the result is 8 + 2 + 4 + 1 = 15. The outputs are written only on
// success.
int32_t AcquireLayersNals(SPikeEncoderContext** holder, const SPikeSvcCodingParam* param,
                          int32_t* layer_count, int32_t* nal_count) {
  if (holder == nullptr || *holder == nullptr || param == nullptr) return 1;
  SPikeEncoderContext* ctx = *holder;
  PikeCommon::PikeLogContext* log = LogOf(&ctx->sLogCtx);
  const int32_t layers = param->iSpatialLayerNum;
  int64_t count = 0;
  for (int32_t d = 0; d < layers; ++d) {
    const SSliceSetting& arg = param->sSpatialLayers[d].sSliceArgument;
    const int32_t slices = GetInitialSliceNum(&arg);
    if (slices > MAX_SLICES_NUM) {
      PikeCommon::PikeLog(log, kPikeLogError,
                          "AcquireLayersNals(), num_of_slice(%d) > MAX_SLICES_NUM(%d) per (iDid= "
                          "%d, qid= %d) settings!",
                          slices, MAX_SLICES_NUM, d, 0);
      return 1;
    }
    // In size-limited mode the slice number is not fixed in advance, so a constant takes its
    // place.
    int32_t nals = arg.uiSliceMode == SM_SIZELIMITED_SLICE ? kLayerNalsSizeLimited : slices;
    if (d == 0) nals *= 2;  // the base layer's slices may carry prefix NAL units
    if (nals > MAX_NAL_UNITS_IN_LAYER) {
      PikeCommon::PikeLog(log, kPikeLogError,
                          "AcquireLayersNals(), num_of_nals(%d) > MAX_NAL_UNITS_IN_LAYER(%d) per "
                          "(iDid= %d, qid= %d) settings!",
                          nals, MAX_NAL_UNITS_IN_LAYER, d, 0);
      return 1;
    }
    count += nals;
  }
  if (ctx->pFuncList == nullptr || ctx->pFuncList->pParametersetStrategy == nullptr) {
    PikeCommon::PikeLog(log, kPikeLogError,
                        "AcquireLayersNals(), pFuncList and pParametersetStrategy needed to be "
                        "initialized first!");
    return 1;
  }
  if (layers >= MAX_LAYER_NUM_OF_FRAME) {
    PikeCommon::PikeLog(log, kPikeLogError,
                        "AcquireLayersNals(), iCountNumLayers(%d) > MAX_LAYER_NUM_OF_FRAME(%d)!",
                        layers, MAX_LAYER_NUM_OF_FRAME);
    return 1;
  }
  // Adds the parameter sets, four further units per layer and one for the frame.
  count += ctx->pFuncList->pParametersetStrategy->TotalParamSetCount() + 4 * layers + 1;
  *layer_count = layers;
  *nal_count = static_cast<int32_t>(count);
  return 0;
}

// Fills a context that already has its allocator, parameters and function list. It does not clean
// up after a failure; the caller does that with PikeUninitEncoderExt, which accepts the partly
// filled context.
int32_t RequestMemorySvc(SPikeEncoderContext** holder, const SParametersetSaved* saved) {
  if (holder == nullptr || *holder == nullptr) return 1;
  SPikeEncoderContext* ctx = *holder;
  SPikeSvcCodingParam* p = ctx->pSvcParam;
  CMemoryAlign* ma = ctx->pMemAlign;
  OutputPlan plan;
  if (PlanMemory(holder, &plan) != 0) return 1;
  const int32_t layers = p->iSpatialLayerNum;
  p->iNumRefFrame =
      std::clamp(p->iNumRefFrame, 1, IsScreen(p) ? kMaxRefFramesScreen : kMaxRefFramesCamera);
  if (RequestSizeDependent(holder, plan) != 0) return 1;
  // Long-term references are requested only if they are enabled and the link is declared lossless.
  // The strategy comes from outside the allocator, so FreeMemorySvc deletes it separately.
  ctx->pReferenceStrategy =
      MakeReferenceStrategy(ctx, p->iUsageType, p->bEnableLongTermReference && p->bIsLosslessLink);
  if (ctx->pReferenceStrategy == nullptr) return 1;
  ctx->iGlobalQp = 26;
  ctx->pLtr = AllocArray<SLTRState>(ma, layers, kLtrTag);
  ctx->pPikeSvcRc = NewRecords<SPikeSvcRc>(ma, layers, kRcTag);
  ctx->ppRefPicListExt = AllocArray<SRefList*>(ma, layers, kRefListExtTag);
  ctx->ppDqLayerList = AllocArray<SDqLayer*>(ma, layers, kDqLayerListTag);
  if (ctx->pLtr == nullptr || ctx->pPikeSvcRc == nullptr || ctx->ppRefPicListExt == nullptr ||
      ctx->ppDqLayerList == nullptr) {
    return 1;
  }
  for (int32_t d = 0; d < layers; ++d) ResetLtrState(&ctx->pLtr[d]);
  // Each step runs only if the one before it succeeded, and a single result covers the reference
  // lists, layers and parameter sets.
  int32_t result = InitRefLists(ctx);
  if (result == 0) result = BuildLayers(ctx);
  if (result == 0) result = InitParamSets(ctx, saved);
  if (result != 0) {
    LogDqLayersFailed(ctx, result);
    return result;
  }
  if (FinishSizeDependent(ctx) != 0) return 1;
  // Safe to index because InitRefLists has succeeded and its pool holds at least this first
  // picture.
  ctx->pReconPic = ctx->ppRefPicListExt[0]->pRef[0];
  ctx->pReconPic->bSubPelReady = false;
  // The first records of the arrays serve as the active sets until another layer selects its own.
  ctx->pSps = ctx->pSpsArray;
  ctx->pPps = ctx->pPPSArray;
  return 0;
}

// Accepts a context at any stage of construction and clears the caller's pointer. Members go
// first, then the parameters and function list, then the allocator, then the context.
void FreeMemorySvc(SPikeEncoderContext** holder) {
  if (holder == nullptr || *holder == nullptr) return;
  SPikeEncoderContext* ctx = *holder;
  CMemoryAlign* ma = ctx->pMemAlign;
  // Without an allocator no block can have been obtained, so only the context itself remains to be
  // deleted.
  if (ma != nullptr) {
    // Read now because the parameters are released further down while the count is still needed
    // for the reference lists.
    const int32_t layers = ctx->pSvcParam != nullptr ? ctx->pSvcParam->iSpatialLayerNum : 0;
    FreeSizeDependent(holder, layers);
    FreeBlock(ma, ctx->pDqIdcMap, kDqIdcTag);
    delete ctx->pReferenceStrategy;
    ctx->pReferenceStrategy = nullptr;
    FreeParamSets(ctx);
    FreeBlock(ma, ctx->pLtr, kLtrTag);
    FreeBlock(ma, ctx->ppDqLayerList, kDqLayerListTag);
    FreeRefLists(ctx, layers);
    // The rate control's own layer data is reached through pPikeSvcRc and the parameters, so it
    // has to go before either of them.
    if (ctx->pSvcParam != nullptr) PikeRcFreeLayers(ctx);
    FreeBlock(ma, ctx->pPikeSvcRc, kRcTag);
    FreeBlock(ma, ctx->pSvcParam, kParamTag);
    // The strategy is held by the function list and would be lost if the list were freed first.
    if (ctx->pFuncList != nullptr) ReleaseParamSetStrategy(ctx->pFuncList);
    FreeBlock(ma, ctx->pFuncList, kFuncListTag);
    // Logged when the blocks are gone but the allocator still exists, so a figure above zero
    // points to a block that was not released.
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), kPikeLogInfo,
                        "FreeMemorySvc(), verify memory usage (%d bytes) after free..",
                        ma->PikeGetMemoryUsage());
    delete ma;
  }
  delete ctx;
  *holder = nullptr;
}

// Expects FreeMemoryForResolutionChange to have run, since the helpers overwrite the old pointers.
// The parameters must already hold the new sizes, and the array of layer pointers from
// RequestMemorySvc is reused.
int32_t RequestMemoryForResolutionChange(SPikeEncoderContext* ctx) {
  SPikeEncoderContext* holder = ctx;
  OutputPlan plan;
  if (PlanMemory(&holder, &plan) != 0 || RequestSizeDependent(&holder, plan) != 0) return 1;
  const int32_t result = BuildLayers(ctx);
  if (result != 0) {
    LogDqLayersFailed(ctx, result);
    return result;
  }
  return FinishSizeDependent(ctx);
}

// Call this while the parameters still have the old layer count; with a smaller new count the
// upper DQ layers would not be released.
void FreeMemoryForResolutionChange(SPikeEncoderContext* ctx) {
  SPikeEncoderContext* holder = ctx;
  FreeSizeDependent(&holder, ctx->pSvcParam->iSpatialLayerNum);
}

// On success the caller owns the context through out and releases it with PikeUninitEncoderExt. On
// failure out is null and nothing has to be freed. The caller's parameters may be changed by
// validation and thread selection, and the context keeps its own copy.
int32_t PikeInitEncoderExt(SPikeEncoderContext** out, SPikeSvcCodingParam* param,
                           const SLogContext* log, const SParametersetSaved* saved) {
  PikeCommon::PikeLogContext* logger = LogOf(log);
  if (out == nullptr || param == nullptr) {
    PikeCommon::PikeLog(logger, kPikeLogError,
                        "PikeInitEncoderExt(), NULL == ppCtx(0x%p) or NULL == pCodingParam(0x%p).",
                        static_cast<void*>(out), static_cast<void*>(param));
    return 1;
  }
  *out = nullptr;
  // Comes first because thread selection, the memory plan and the buffer sizes all build on the
  // checked values.
  int32_t result = ParamValidationExt(logger, param);
  if (result != 0) {
    PikeCommon::PikeLog(logger, kPikeLogError,
                        "PikeInitEncoderExt(), ParamValidationExt failed return %d.", result);
    return result;
  }
  result = DetermineTemporalSettings(param);
  if (result != 0) {
    PikeCommon::PikeLog(logger, kPikeLogError,
                        "PikeInitEncoderExt(), DetermineTemporalSettings failed return %d (check "
                        "in/out frame rate and temporal layer setting! -- in/out = 2^x, x <= "
                        "temppral_layer_num)",
                        result);
    return result;
  }
  int32_t max_slices = 1;
  int32_t cache_line = 16;
  uint32_t cpu_flags = 0;
  result = GetMultipleThreadIdc(log, param, &max_slices, &cache_line, &cpu_flags);
  if (result != 0) {
    PikeCommon::PikeLog(logger, kPikeLogError,
                        "PikeInitEncoderExt(), GetMultipleThreadIdc failed return %d.", result);
    return 1;
  }

  SPikeEncoderContext* ctx = new (std::nothrow) SPikeEncoderContext();
  if (ctx == nullptr) return 1;
  if (log != nullptr) ctx->sLogCtx = *log;
  // The line size chosen by thread selection, at least 32, becomes the alignment of the blocks
  // this allocator hands out.
  ctx->pMemAlign = new (std::nothrow) CMemoryAlign(cache_line);
  if (ctx->pMemAlign == nullptr) {
    FreeMemorySvc(&ctx);
    return 1;
  }
  ctx->pSvcParam = NewRecords<SPikeSvcCodingParam>(ctx->pMemAlign, 1, kParamTag);
  ctx->pFuncList = NewRecords<SPikeFuncPtrList>(ctx->pMemAlign, 1, kFuncListTag);
  // Either request may have failed; the release path tests each pointer, so one exit serves both
  // cases.
  if (ctx->pSvcParam == nullptr || ctx->pFuncList == nullptr) {
    PikeUninitEncoderExt(&ctx);
    return 1;
  }
  *ctx->pSvcParam = *param;
  // A missing parameter-set strategy is caught by the NAL count below.
  SetupFuncPtrList(ctx, ctx->pSvcParam, cpu_flags);
  // Taken from the context's copy, which already has the thread count reduced to the number of
  // slices.
  ctx->iActiveThreadsNum = ctx->pSvcParam->iMultipleThreadIdc;
  ctx->iMaxSliceCount = max_slices;

  result = RequestMemorySvc(&ctx, saved);
  if (result != 0) {
    PikeCommon::PikeLog(logger, kPikeLogError,
                        "PikeInitEncoderExt(), RequestMemorySvc failed return %d.", result);
    PikeUninitEncoderExt(&ctx);
    return result;
  }
  // Only the entropy mode that uses these tables pays for them. With the flag at 0 the call is
  // skipped.
  if (ctx->pSvcParam->iEntropyCodingModeFlag != 0 && InitCabacContextTables(ctx) != 0) {
    PikeCommon::PikeLog(logger, kPikeLogError,
                        "PikeInitEncoderExt(), RequestMemorySvc failed return %d.", 1);
    PikeUninitEncoderExt(&ctx);
    return 1;
  }
  // Needs the rate control records that RequestMemorySvc allocated, so it cannot move ahead of
  // that call.
  if (PikeRcInitLayers(ctx, ctx->pSvcParam->iRCMode) != 0) {
    PikeCommon::PikeLog(logger, kPikeLogError,
                        "PikeInitEncoderExt(), RequestMemorySvc failed return %d.", 1);
    PikeUninitEncoderExt(&ctx);
    return 1;
  }

  ctx->pVPP = CreatePreProcess(ctx);
  if (ctx->pVPP == nullptr) {
    PikeCommon::PikeLog(logger, kPikeLogError,
                        "PikeInitEncoderExt(), pOut of memory in case new CPikePreProcess().");
    PikeUninitEncoderExt(&ctx);
    return 1;
  }
  // On failure the preprocessor is already in the context, and PikeUninitEncoderExt releases its
  // pools and deletes it.
  result = ctx->pVPP->AllocPicturePools(ctx, ctx->pSvcParam);
  if (result != 0) {
    PikeCommon::PikeLog(logger, kPikeLogError,
                        "PikeInitEncoderExt(), pVPP alloc spatial pictures failed");
    PikeUninitEncoderExt(&ctx);
    return result;
  }

  // The size of the context is added by hand because it is created with new and the allocator does
  // not count it.
  PikeCommon::PikeLog(logger, kPikeLogInfo,
                      "PikeInitEncoderExt() exit, overall memory usage: %llu bytes",
                      static_cast<unsigned long long>(ctx->pMemAlign->PikeGetMemoryUsage() +
                                                      sizeof(SPikeEncoderContext)));
  ctx->iStatisticsLogInterval = 5000;
  ctx->iLastOutputTimestamp = -1;
  // A new context has no reference picture: its first frame is an IDR whatever the IDR period
  // (without this, a period other than 1 would make the first frame a P frame with nothing to
  // predict from).
  for (int32_t i = 0; i < ctx->pSvcParam->iSpatialLayerNum; ++i) {
    ctx->pSvcParam->sLayerInternals[i].bEncCurFrmAsIdrFlag = true;
  }
  ctx->bDeliveryFlag = true;
  *out = ctx;
  PikeCommon::PikeLog(logger, kPikeLogInfo, "PikeInitEncoderExt(), pCtx= 0x%p.",
                      static_cast<void*>(ctx));
  return 0;
}

// Ends the worker threads first, then releases the preprocessor, the entropy tables and the
// remaining memory. Also used by PikeInitEncoderExt for contexts that are only partly built, hence
// the tests for null.
void PikeUninitEncoderExt(SPikeEncoderContext** holder) {
  if (holder == nullptr || *holder == nullptr) return;
  SPikeEncoderContext* ctx = *holder;
  PikeCommon::PikeLogContext* logger = LogOf(&ctx->sLogCtx);
  const int32_t threads = ctx->pSvcParam != nullptr ? ctx->pSvcParam->iMultipleThreadIdc : 0;
  PikeCommon::PikeLog(logger, kPikeLogInfo,
                      "PikeUninitEncoderExt(), pCtx= %p, iMultipleThreadIdc= %d.",
                      static_cast<void*>(ctx), threads);
  // Threads may still use the context's buffers, so they are joined before anything is freed.
  // Slots without a thread are skipped, and a joined handle is cleared so it cannot be joined
  // twice.
  if (threads > 1 && ctx->pSliceThreading != nullptr) {
    for (int32_t t = 0; t < MAX_THREADS_NUM; ++t) {
      PikeCommon::PikeThreadHandle*& handle = ctx->pSliceThreading->pThreadHandles[t];
      if (handle == nullptr) continue;
      const int32_t result = PikeCommon::PikeThreadJoin(*handle);
      PikeCommon::PikeLog(logger, kPikeLogInfo,
                          "PikeUninitEncoderExt(), pthread_join(pThreadHandles%d) return %d..", t,
                          result);
      handle = nullptr;
    }
  }
  // The pools are released with the context as argument, so this must happen while the allocator
  // and parameters still exist.
  if (ctx->pVPP != nullptr) {
    ctx->pVPP->FreePicturePools(ctx);
    delete ctx->pVPP;
    ctx->pVPP = nullptr;
  }
  if (ctx->pMemAlign != nullptr) FreeCabacContextTables(ctx);
  // Deletes the context and sets the caller's pointer to null, so ctx must not be used after this.
  FreeMemorySvc(holder);
}

}  // namespace PikeEnc
