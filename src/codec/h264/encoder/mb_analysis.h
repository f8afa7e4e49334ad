// Small per-macroblock operations of P-slice mode decision: loading the four neighbours' motion
// into the MB cache, writing one MV into all 16 motion slots of an MB, and two source measures
// that let mode decision skip work (the texture of a 16x16 block for the fast intra decision,
// and which 8x8 quadrants stand out for the partition decision).
#ifndef CODEC_H264_ENCODER_MB_ANALYSIS_H_
#define CODEC_H264_ENCODER_MB_ANALYSIS_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {

struct SPikeFuncPtrList;
struct SMbCache;
struct SMB;

// `mb` points into the MB array (neighbours at -1 and -mb_width); the cache's pEncSad points at
// this MB's skip SAD. The plain variant ignores `background_flag`; the background variant reads
// the MB's entry of the background map and its neighbours' entries beside it.
void LoadNeighbourMotion(SMbCache* cache, const SMB* mb, int32_t mb_width,
                         const int8_t* background_flag);
void LoadNeighbourMotionBgd(SMbCache* cache, const SMB* mb, int32_t mb_width,
                            const int8_t* background_flag);
void UpdateMbMv_c(SMVUnitXY* mvs, uint32_t packed_mv);
// Σ m_k² − ((Σ m_k)² >> 4) over the 16 4x4 means m_k of a 16x16 block.
uint32_t AnalysisVaaInfoIntra_c(const uint8_t* src, int32_t stride);
// 15 when the four 8x8 SADs are close, else the bits (8, 4, 2, 1) of those above the mean.
uint8_t MdInterAnalysisVaaInfo_c(const int32_t* sad8x8);

void SetupNeighbourMotionFunc(SPikeFuncPtrList* funcs, bool background_detection);
void SetupMbAnalysisFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_MB_ANALYSIS_H_
