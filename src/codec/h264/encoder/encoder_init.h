// Creation and release of an encoder context: validation of the parameters, the GOP maps, the
// CPU features and the number of slice threads, then every buffer the frame driver touches
// (output and frame bitstreams, per-MB arrays, stride tables, analysis arrays, reference lists
// and pictures, DQ layers with their slices, parameter sets, MB records and the MV cost table),
// all from one aligned allocator with the cache-line size as alignment, plus rate control and
// the pre-processing object. A resolution change frees and rebuilds only the size-dependent
// part. Runs on the caller's thread.
#ifndef CODEC_H264_ENCODER_ENCODER_INIT_H_
#define CODEC_H264_ENCODER_ENCODER_INIT_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeCommon {
struct PikeLogContext;
}

namespace PikeEnc {

struct SParametersetSaved;

// The encoder's log context; messages go nowhere without a trace object.
PikeCommon::PikeLogContext* LogOf(const SLogContext* log);

constexpr int32_t MAX_NAL_UNITS_IN_LAYER = 128;

// Feature-mode word of the block-feature store of a screen-content top layer's references.
constexpr int32_t kFeatureModeScreenTop = 775;

// Bytes per MB of the context's per-MB arrays.
constexpr int32_t kMvBytesPerMb = 128;
constexpr int32_t kRefIndexBytesPerMb = 8;
constexpr int32_t kNonZeroCountBytesPerMb = 24;
constexpr int32_t kIntra4x4ModeBytesPerMb = 8;

// Per-layer MB coordinates and the block offsets for the layer's picture strides.
struct SStrideTables {
  int32_t* pBlockOffset[MAX_SPATIAL_LAYER_NUM][2] = {};  // the second with temporal layers
  int16_t* pMbIndexX[MAX_SPATIAL_LAYER_NUM] = {};
  int16_t* pMbIndexY[MAX_SPATIAL_LAYER_NUM] = {};
  void* pBase = nullptr;  // the one block holding the tables
};

// The bitstream budget of a w x h layer: (w x h x 3 / 2 + 803) rounded down to 4.
int32_t LayerBitstreamSize(int32_t width, int32_t height);

// On success *ctx holds the new context (0); otherwise the first failing step's result and
// *ctx null. `saved` carries a listing strategy's state across re-creation, or null.
int32_t PikeInitEncoderExt(SPikeEncoderContext** ctx, SPikeSvcCodingParam* param,
                           const SLogContext* log, const SParametersetSaved* saved);
// Releases everything and clears *ctx; null is ignored.
void PikeUninitEncoderExt(SPikeEncoderContext** ctx);

// Detects the CPU (feature word, cache line of at least 32 bytes) and fixes iMultipleThreadIdc
// (0 = one per logical processor; 1..4) and the slice settings. 0, or 1 on failure.
int32_t GetMultipleThreadIdc(const SLogContext* log, SPikeSvcCodingParam* param,
                             int32_t* max_slice_count, int32_t* cache_line, uint32_t* cpu_flags);
// The largest slice count of the layers and iMultipleThreadIdc = min(threads, it); with several
// threads the loop filter stops at slice edges. `cpu_count` stands for the logical processors
// where a fixed slice count is 0. 0, or 2 when a fixed-count layer is refused.
int32_t InitSliceSettings(const SLogContext* log, SPikeSvcCodingParam* param, int32_t threads,
                          int32_t cpu_count, int32_t* max_slice_count);

// The context's memory for its parameters; 0, 1 or 2 (DQ layers).
int32_t RequestMemorySvc(SPikeEncoderContext** ctx, const SParametersetSaved* saved);
// Frees the context's memory, the allocator and the context; *ctx becomes null.
void FreeMemorySvc(SPikeEncoderContext** ctx);
// The layer count and the NAL units a frame may hold. 0 or 1.
int32_t AcquireLayersNals(SPikeEncoderContext** ctx, const SPikeSvcCodingParam* param,
                          int32_t* layer_count, int32_t* nal_count);

// The size-dependent half of the memory, freed before and rebuilt after the layer sizes change.
// 0, 1 or 2.
int32_t RequestMemoryForResolutionChange(SPikeEncoderContext* ctx);
void FreeMemoryForResolutionChange(SPikeEncoderContext* ctx);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_ENCODER_INIT_H_
