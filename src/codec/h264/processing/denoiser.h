// Denoiser (method 2): smooths an I420 picture in place, an edge-preserving bilateral filter on
// luma (border 1) and a fixed 5x5 weighted average on both chroma planes (border 2), with a 3x3
// Gaussian for the columns at a row's right end that the 8-sample filters do not reach. Rows go
// top to bottom on the picture itself, so each run reads filtered samples above and to its left.
// No parameters, no state; runs under the framework's mutex.
#ifndef CODEC_H264_PROCESSING_DENOISER_H_
#define CODEC_H264_PROCESSING_DENOISER_H_

#include <cstdint>

#include "codec/h264/processing/vp_frame_work.h"

namespace DudoZE {

// Filters the 8 samples p[0..7] of one row in place.
typedef void (*PDenoiseFilterFunc)(uint8_t* p, int32_t stride);

// Reads rows -1..1 and columns -1..8 around the run.
void BilateralLumaFilter8_c(uint8_t* p, int32_t stride);
void BilateralLumaFilter8_sse2(uint8_t* p, int32_t stride);
// Reads rows -2..2 and columns -2..9 around the run.
void WaverageChromaFilter8_c(uint8_t* p, int32_t stride);
void WaverageChromaFilter8_sse2(uint8_t* p, int32_t stride);
// Replaces p[0] by its 3x3 Gaussian.
void GaussianSmooth3x3(uint8_t* p, int32_t stride);

class CDenoiser : public IStrategy {
 public:
  explicit CDenoiser(uint32_t cpu_flags);
  // -2 when a plane is missing (nothing filtered), else 0.
  VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* dst) override;

 private:
  uint16_t m_uiSpaceRadius = 1;  // luma border
  uint16_t m_uiType = 7;         // planes: bit 0 luma, bits 1 and 2 chroma
  PDenoiseFilterFunc m_pfLuma = nullptr;
  PDenoiseFilterFunc m_pfChroma = nullptr;
};

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_DENOISER_H_
