/*
 * Scales the three planes of a picture to the destination's size, with portable kernels and a
 * table of faster ones chosen once in the constructor. Process tries an exact half first, then
 * either a single step or a chain of halvings that alternates between two buffer sets and ends in
 * a last half or the resampler. The buffers are made on first need, and a failed allocation
 * switches the object to single steps for good.
 */
#include "codec/h264/processing/downsampling.h"

#include <algorithm>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/processing/resample_formula.h"

namespace DudoZE {

namespace {

// Sized for the first halving of the largest accepted picture: 3841 >> 1 = 1920 and 2177 >> 1 =
// 1088, chroma 960 x 544. Both widths are multiples of 32, so rounding the strides up adds
// nothing; a source width of 3842 would need a stride of 1952 and overrun the buffer.
constexpr uint32_t kLumaBufferBytes = 1920 * 1088;
constexpr uint32_t kChromaBufferBytes = 960 * 544;
// Largest picture whose first halving fits the work buffers.
constexpr int32_t kPyramidMaxWidth = 3841;
constexpr int32_t kPyramidMaxHeight = 2177;

// Rounds up at both levels, so it can exceed the true mean: 0, 1, 0, 0 gives pairs 1 and 0, then
// 1.
inline uint8_t HalfAverage(int32_t a, int32_t b, int32_t c, int32_t d) {
  return static_cast<uint8_t>((((a + b + 1) >> 1) + ((c + d + 1) >> 1) + 1) >> 1);
}

// Decimation: out[i][j] = the half formula on rows (n i, n i + 1) and columns (n j, n j + 1).
void Decimate(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
              int32_t out_width, int32_t out_rows, int32_t n) {
  for (int32_t i = 0; i < out_rows; ++i) {
    const uint8_t* top = src + static_cast<intptr_t>(n * i) * src_stride;
    const uint8_t* bottom = top + src_stride;
    uint8_t* out = dst + static_cast<intptr_t>(i) * dst_stride;
    for (int32_t j = 0; j < out_width; ++j)
      out[j] = HalfAverage(top[n * j], top[n * j + 1], bottom[n * j], bottom[n * j + 1]);
  }
}

}  // namespace

void DownsampleHalf_c(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                      int32_t width, int32_t height) {
  if (width < 2 || height < 2) return;
  Decimate(dst, dst_stride, src, src_stride, width >> 1, height >> 1, 2);
}

void DownsampleQuarter_c(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                         int32_t width, int32_t height) {
  if (width < 4 || height < 4) return;
  Decimate(dst, dst_stride, src, src_stride, width >> 2, height >> 2, 4);
}

// The last parameter counts output rows, unlike in the half and quarter kernels, so the source
// must hold at least 3 x rows - 1 rows.
void DownsampleThird_c(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride,
                       int32_t width, int32_t rows) {
  if (width < 3 || rows <= 0) return;
  Decimate(dst, dst_stride, src, src_stride, width / 3, rows, 3);
}

void ResampleBilinearLuma_c(uint8_t* dst, int32_t dst_stride, int32_t dw, int32_t dh,
                            const uint8_t* src, int32_t src_stride, int32_t sw, int32_t sh) {
  // A group size of 0 keeps the driver on its one-sample rule, so the empty lambda only fills the
  // parameter.
  ResampleBilinear<true>(
      dst, dst_stride, dw, dh, src, src_stride, sw, sh, 0, 0,
      [](uint8_t*, int64_t, int64_t, const uint8_t*, const uint8_t*, uint32_t, int32_t) {});
}

void ResampleBilinearChroma_c(uint8_t* dst, int32_t dst_stride, int32_t dw, int32_t dh,
                              const uint8_t* src, int32_t src_stride, int32_t sw, int32_t sh) {
  ResampleBilinear<false>(
      dst, dst_stride, dw, dh, src, src_stride, sw, sh, 0, 0,
      [](uint8_t*, int64_t, int64_t, const uint8_t*, const uint8_t*, uint32_t, int32_t) {});
}

CDownsampling::CDownsampling(uint32_t cpu_flags) {
  m_eMethod = VP_METHOD_DOWNSAMPLE;
  using namespace PikeCommon;
  m_pfHalfW32 = m_pfHalfW16 = &DownsampleHalf_c;
  m_pfThird = &DownsampleThird_c;
  m_pfQuarter = &DownsampleQuarter_c;
  m_pfResampleLuma = &ResampleBilinearLuma_c;
  m_pfResampleChroma = &ResampleBilinearChroma_c;
  // Later blocks overwrite earlier choices, so their order matters. A kernel without a newer
  // member keeps the older one: with all these flags set, halving stays at SSSE3, thirds and
  // quarters at SSE4.1, and both resamplers use AVX2.
  if (cpu_flags & kCpuSse) {
    m_pfHalfW32 = &DownsampleHalfW32_sse;
    m_pfHalfW16 = &DownsampleHalfW16_sse;
    m_pfQuarter = &DownsampleQuarter_sse;
  }
  if (cpu_flags & kCpuSse2) {
    m_pfResampleLuma = &ResampleBilinearLuma_sse2;
    m_pfResampleChroma = &ResampleBilinearChroma_sse2;
  }
  if (cpu_flags & kCpuSsse3) {
    m_pfResampleLuma = &ResampleBilinearLuma_ssse3;
    m_pfHalfW32 = &DownsampleHalfW32_ssse3;
    m_pfHalfW16 = &DownsampleHalfW16_ssse3;
    m_pfThird = &DownsampleThird_ssse3;
    m_pfQuarter = &DownsampleQuarter_ssse3;
  }
  if (cpu_flags & kCpuSse41) {
    m_pfThird = &DownsampleThird_sse41;
    m_pfQuarter = &DownsampleQuarter_sse41;
    m_pfResampleChroma = &ResampleBilinearChroma_sse41;
  }
  if (cpu_flags & kCpuAvx2) {
    m_pfResampleLuma = &ResampleBilinearLuma_avx2;
    m_pfResampleChroma = &ResampleBilinearChroma_avx2;
  }
}

CDownsampling::~CDownsampling() { FreeBuffers(); }

// The first pointer stands for all six because a failed allocation releases the whole group. The
// failure is remembered, so later calls take the one-step path instead of trying again.
bool CDownsampling::EnsureBuffers() {
  if (m_bBuffersMissing) return false;
  if (m_pBuffers[0] != nullptr) return true;
  const uint32_t sizes[6] = {kLumaBufferBytes, kChromaBufferBytes, kChromaBufferBytes,
                             kLumaBufferBytes, kChromaBufferBytes, kChromaBufferBytes};
  for (int32_t i = 0; i < 6; ++i) {
    m_pBuffers[i] = static_cast<uint8_t*>(VpAlignedAlloc(sizes[i]));
    if (m_pBuffers[i] == nullptr) {
      FreeBuffers();
      m_bBuffersMissing = true;
      return false;
    }
  }
  return true;
}

void CDownsampling::FreeBuffers() {
  for (uint8_t*& buffer : m_pBuffers) {
    VpAlignedFree(buffer);
    buffer = nullptr;
  }
}

void CDownsampling::DropBuffersForTest() {
  FreeBuffers();
  m_bBuffersMissing = true;
}

void CDownsampling::HalfStep(const Planes& from, int32_t width, int32_t height,
                             const Planes& to) const {
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t w = p == 0 ? width : width >> 1;
    const int32_t h = p == 0 ? height : height >> 1;
    // Only the source stride decides. Work buffer strides are multiples of 32, so halvings after
    // the first take the W32 kernel.
    const PDownsampleFixedFunc half = from.stride[p] % 32 == 0 ? m_pfHalfW32 : m_pfHalfW16;
    // The even width itself: rounding it up to whole vector steps would read past the source
    // rows and write past the destination rows.
    half(to.pixel[p], to.stride[p], from.pixel[p], from.stride[p], w & ~1, h);
  }
}

void CDownsampling::Resample(const Planes& from, int32_t sw, int32_t sh, const Planes& to,
                             int32_t dw, int32_t dh) const {
  m_pfResampleLuma(to.pixel[0], to.stride[0], dw, dh, from.pixel[0], from.stride[0], sw, sh);
  for (int32_t p = 1; p < 3; ++p) {
    m_pfResampleChroma(to.pixel[p], to.stride[p], dw >> 1, dh >> 1, from.pixel[p], from.stride[p],
                       sw >> 1, sh >> 1);
  }
}

VpResult CDownsampling::Process(int32_t, VpPixelMap* src, VpPixelMap* dst) {
  Planes from, to;
  for (int32_t p = 0; p < 3; ++p) {
    if (src->pPixel[p] == nullptr || dst->pPixel[p] == nullptr) return VP_RET_INVALID_PARAM;
    from.pixel[p] = src->pPixel[p];
    from.stride[p] = src->iStride[p];
    to.pixel[p] = dst->pPixel[p];
    to.stride[p] = dst->iStride[p];
  }
  const int32_t sw = src->sRect.iRectWidth;
  const int32_t sh = src->sRect.iRectHeight;
  const int32_t dw = dst->sRect.iRectWidth;
  const int32_t dh = dst->sRect.iRectHeight;
  if (dw == sw >> 1 && dh == sh >> 1) {
    HalfStep(from, sw, sh, to);
    return VP_RET_SUCCESS;
  }
  // The steps need the work buffers, made at the first scale that takes one.
  const bool steps = (sw >> 1) > dw && (sh >> 1) > dh;
  // EnsureBuffers is tested last, so oversized pictures and scales without a halving step allocate
  // nothing.
  if (sw > kPyramidMaxWidth || sh > kPyramidMaxHeight || m_bBuffersMissing ||
      (steps && !EnsureBuffers())) {
    if (dw == sw >> 2 && dh == sh >> 2) {
      for (int32_t p = 0; p < 3; ++p) {
        m_pfQuarter(to.pixel[p], to.stride[p], from.pixel[p], from.stride[p], p ? sw >> 1 : sw,
                    p ? sh >> 1 : sh);
      }
    } else if (dw == sw / 3 && dh == sh / 3) {
      // This kernel takes output rows, hence dh. The chroma output width (sw >> 1) / 3 equals dw
      // >> 1, both being sw / 6 rounded down.
      for (int32_t p = 0; p < 3; ++p) {
        m_pfThird(to.pixel[p], to.stride[p], from.pixel[p], from.stride[p], p ? sw >> 1 : sw,
                  p ? dh >> 1 : dh);
      }
    } else {
      Resample(from, sw, sh, to, dw, dh);
    }
    return VP_RET_SUCCESS;
  }
  Planes current = from;
  int32_t cw = sw, ch = sh;
  int32_t next = 0;  // buffer set A, then B, A, ...
  // For 1280 x 720 to 200 x 112, set A receives 640 x 360 and set B 320 x 180; then 160 is below
  // 200, so the loop stops and the resampler finishes from B.
  while ((cw >> 1) > dw && (ch >> 1) > dh) {
    Planes buffer;
    for (int32_t p = 0; p < 3; ++p) {
      buffer.pixel[p] = m_pBuffers[3 * next + p];
      buffer.stride[p] = p == 0 ? ((cw >> 1) + 31) & ~31 : ((cw >> 2) + 31) & ~31;
    }
    HalfStep(current, cw, ch, buffer);
    current = buffer;
    cw >>= 1;
    ch >>= 1;
    // The set just written is the next source, so the next step must write to the other one.
    next ^= 1;
    // An exact half goes straight to the destination: 1280 x 720 to 320 x 180 passes through 640 x
    // 360 in set A and ends here.
    if ((cw >> 1) == dw && (ch >> 1) == dh) {
      HalfStep(current, cw, ch, to);
      return VP_RET_SUCCESS;
    }
  }
  // When no halving step was taken, as in 1280 x 720 to 960 x 540, current is still the source
  // picture.
  Resample(current, cw, ch, to, dw, dh);
  return VP_RET_SUCCESS;
}

}  // namespace DudoZE
