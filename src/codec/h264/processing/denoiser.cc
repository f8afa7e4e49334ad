/*
 * Portable filters for runs of eight samples, a Gaussian for single samples, and the class that
 * applies them. The constructor selects portable or SSE2 kernels; Process then walks each enabled
 * plane in place, runs of eight first, the Gaussian for the rest of the row. The filters check no
 * bounds and rely on Process to keep their windows inside the plane.
 */
#include "codec/h264/processing/denoiser.h"

#include <cstdlib>

#include "codec/h264/common/cpu_features.h"

namespace DudoZE {

namespace {

constexpr int32_t kChromaBorder = 2;
// The weights add up to 64 (row sums 6, 10, 32, 10, 6), hence the final shift by 6.
constexpr int32_t kChromaWeights[5][5] = {
    {1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {2, 4, 20, 4, 2}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1}};

}  // namespace

void BilateralLumaFilter8_c(uint8_t* p, int32_t stride) {
  const intptr_t s = stride;
  const intptr_t offsets[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
  uint8_t out[8];
  for (int32_t i = 0; i < 8; ++i) {
    const int32_t c = p[i];
    int32_t weight_sum = 0, sample_sum = 0;
    for (intptr_t o : offsets) {
      const int32_t n = p[i + o];
      const int32_t d = std::abs(n - c);
      if (d > 32) continue;
      // The weight falls from 32 at d = 0 through 8 at d = 16 to 0 at d = 32. Eight neighbours
      // total at most 256, so the centre's share below cannot go negative.
      const int32_t w = ((32 - d) * (32 - d)) >> 5;
      weight_sum += w;
      sample_sum += w * n;
    }
    out[i] = static_cast<uint8_t>(((256 - weight_sum) * c + sample_sum) >> 8);
  }
  // Stored only after the loop, so that all eight results come from the run's unfiltered samples.
  for (int32_t i = 0; i < 8; ++i) p[i] = out[i];
}

void WaverageChromaFilter8_c(uint8_t* p, int32_t stride) {
  uint8_t out[8];
  for (int32_t i = 0; i < 8; ++i) {
    int32_t sum = 0;
    for (int32_t y = -2; y <= 2; ++y)
      for (int32_t x = -2; x <= 2; ++x)
        sum += kChromaWeights[y + 2][x + 2] * p[static_cast<intptr_t>(y) * stride + i + x];
    out[i] = static_cast<uint8_t>(sum >> 6);
  }
  for (int32_t i = 0; i < 8; ++i) p[i] = out[i];
}

// The weights total 16 and the shift truncates. The next call to the right reads this result.
void GaussianSmooth3x3(uint8_t* p, int32_t stride) {
  const intptr_t s = stride;
  p[0] = static_cast<uint8_t>((p[-s - 1] + p[-s + 1] + p[s - 1] + p[s + 1] +
                               2 * (p[-s] + p[-1] + p[1] + p[s]) + 4 * p[0]) >>
                              4);
}

CDenoiser::CDenoiser(uint32_t cpu_flags) {
  m_eMethod = VP_METHOD_DENOISE;
  const bool sse2 = (cpu_flags & PikeCommon::kCpuSse2) != 0;
  m_pfLuma = sse2 ? &BilateralLumaFilter8_sse2 : &BilateralLumaFilter8_c;
  m_pfChroma = sse2 ? &WaverageChromaFilter8_sse2 : &WaverageChromaFilter8_c;
}

VpResult CDenoiser::Process(int32_t, VpPixelMap* src, VpPixelMap*) {
  if (src->pPixel[0] == nullptr || src->pPixel[1] == nullptr || src->pPixel[2] == nullptr) {
    return VP_RET_INVALID_PARAM;
  }
  const int32_t width = src->sRect.iRectWidth;
  const int32_t height = src->sRect.iRectHeight;
  if (m_uiType & 1) {
    const int32_t r = m_uiSpaceRadius;
    const int32_t stride = src->iStride[0];
    for (int32_t y = r; y < height - r; ++y) {
      uint8_t* row = src->pPixel[0] + static_cast<intptr_t>(y) * stride;
      int32_t x = r;
      // A run's right neighbour, x + 8, must stay in the row. Width 16 with r = 1 gives one run at
      // 1..8, then the Gaussian at 9..14.
      for (; x < width - 7 - r; x += 8) m_pfLuma(row + x, stride);
      for (; x < width - r; ++x) GaussianSmooth3x3(row + x, stride);
    }
  }
  const int32_t w = width >> 1;
  const int32_t h = height >> 1;
  for (int32_t plane = 1; plane <= 2; ++plane) {
    if ((m_uiType & (1 << plane)) == 0) continue;
    const int32_t stride = src->iStride[plane];
    for (int32_t y = kChromaBorder; y < h - kChromaBorder; ++y) {
      uint8_t* row = src->pPixel[plane] + static_cast<intptr_t>(y) * stride;
      int32_t x = kChromaBorder;
      // The window reaches x + 9, which this bound keeps at most w - 1.
      for (; x < w - 9; x += 8) m_pfChroma(row + x, stride);
      for (; x < w - kChromaBorder; ++x) GaussianSmooth3x3(row + x, stride);
    }
  }
  return VP_RET_SUCCESS;
}

}  // namespace DudoZE
