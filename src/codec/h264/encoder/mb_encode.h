// Macroblock coding of intra MBs: the residual of the chosen prediction is transformed and
// quantised into levels for the entropy coder (pDct), the coded-block pattern and non-zero counts
// are recorded, and the MB is rebuilt in the reconstruction exactly as a decoder will. Every
// kernel comes from the operation table. Runs on the thread that codes the slice; each call
// writes only its own MB's pixels.
#ifndef CODEC_H264_ENCODER_MB_ENCODE_H_
#define CODEC_H264_ENCODER_MB_ENCODE_H_

#include <cstdint>

namespace PikeEnc {

struct SPikeEncoderContext;
struct SMbCache;
struct SMB;
struct SDqLayer;
struct SPikeFuncPtrList;

// pDct layout: 16 luma blocks of 16, luma DC, Cb AC, Cr AC (4 x 16 each), Cb DC, Cr DC.
constexpr int32_t kDctLumaDcOffset = 256;
constexpr int32_t kDctChromaAcOffset = 272;
constexpr int32_t kDctChromaDcOffset = 400;

// Raster index in the MB's 4x4 grid of block k in 8x8-quadrant order (its own inverse).
extern const uint8_t g_kuiQuadToRaster[16];
// Position of luma block k (quadrant order), then of the Cb and Cr blocks, in the non-zero-count
// cache.
extern const uint8_t g_kuiNzCacheLuma[16];
extern const uint8_t g_kuiNzCacheChroma[8];

// Luma of an intra 16x16 MB from the luma prediction.
void EncodeLumaI16x16(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache);
// One intra 4x4 block (quadrant order) from the best 4x4 prediction.
void EncodeLumaI4x4Block(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, int32_t block);
// Both chroma planes of an intra MB from the intra chroma prediction.
void EncodeIntraChroma(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache);
// Inter MBs (prediction in the luma and inter chroma prediction buffers): transform, quantise
// and decimate the residual. The caller fills the luma reconstruction with the prediction first;
// the luma residual is added there when its test needs it (intra block copy slices: always), the
// rest by ReconstructInterMb. The chroma reconstruction is written whole (prediction + kept
// residual).
void EncodeInterMbLuma(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache);
void EncodeInterMbChroma(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache);
// True when the transformed P-skip residual in pCoeffLevel (luma; chroma plane 1 Cb, 2 Cr)
// quantises away: no level of 2 or more and a score of at most 5 (chroma 6).
bool CheckSkipLumaResidual(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache);
bool CheckSkipChromaResidual(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, int32_t plane);
// Whether the test above quantises the luma with the 8x8 transform's tables.
bool SkipLumaCheckUses8x8(const SPikeEncoderContext* ctx);
// The same tests straight from the P-skip prediction (luma at stride 16, the chroma plane's
// at stride 8), with no coefficients left behind; each decides as the one above on the
// transformed residual (luma: when SkipLumaCheckUses8x8 is false).
bool CheckSkipLuma4x4(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, const uint8_t* pred);
bool CheckSkipChroma(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, int32_t plane,
                     const uint8_t* pred);
// The P-skip prediction into the reconstruction; no coefficients.
void ReconstructSkipMb(const SDqLayer* layer, const SPikeFuncPtrList* funcs, SMB* mb,
                       SMbCache* cache);
// Adds the residual of a coded inter MB to its prediction in the reconstruction.
void ReconstructInterMb(SPikeEncoderContext* ctx, const SDqLayer* layer, SMbCache* cache,
                        const SMB* mb);
// The MB's 24 non-zero counts into the non-zero-count cache.
void CopyNonZeroCountToCache(const SMB* mb, SMbCache* cache);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_MB_ENCODE_H_
