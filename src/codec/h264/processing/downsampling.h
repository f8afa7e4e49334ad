// Down-sampler (method 5): scales an I420 picture to the size of the destination picture. Up to
// 3841 x 2177 it halves repeatedly through two sets of work buffers while the halved picture
// stays larger than the target and finishes with a fixed-point bilinear resampler; larger
// pictures, or a strategy whose buffers failed to allocate, are scaled in one step (exact half,
// quarter or third decimation where the sizes match, else the resampler). Every kernel reads and
// writes only inside the planes' sizes. Runs under the framework's mutex; the work buffers make
// it non-reentrant.
#ifndef CODEC_H264_PROCESSING_DOWNSAMPLING_H_
#define CODEC_H264_PROCESSING_DOWNSAMPLING_H_

#include <cstdint>

#include "codec/h264/processing/vp_frame_work.h"

namespace DudoZE {

// Half and quarter kernels: (dst, dst stride, src, src stride, source width, source height).
// Third kernel: the same with the number of output rows in place of the height.
typedef void (*PDownsampleFixedFunc)(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                                     int32_t src_stride, int32_t width, int32_t height);
// General kernels: (dst, dst stride, dst width, dst height, src, src stride, src width, height).
typedef void (*PResampleFunc)(uint8_t* dst, int32_t dst_stride, int32_t dst_width,
                              int32_t dst_height, const uint8_t* src, int32_t src_stride,
                              int32_t src_width, int32_t src_height);

#define PIKE_DOWNSAMPLE_FIXED(name)                                                   \
  void name(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, \
            int32_t width, int32_t height);
#define PIKE_RESAMPLE(name)                                                          \
  void name(uint8_t* dst, int32_t dst_stride, int32_t dst_width, int32_t dst_height, \
            const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height);

// Averages of 2x2 blocks: horizontal pairs first, except the SSSE3 members (vertical first,
// which can differ by one).
PIKE_DOWNSAMPLE_FIXED(DownsampleHalf_c)
PIKE_DOWNSAMPLE_FIXED(DownsampleHalfW32_sse)
PIKE_DOWNSAMPLE_FIXED(DownsampleHalfW16_sse)
PIKE_DOWNSAMPLE_FIXED(DownsampleHalfW32_ssse3)
PIKE_DOWNSAMPLE_FIXED(DownsampleHalfW16_ssse3)
// The half formula on samples (4j, 4i), (4j + 1, 4i), (4j, 4i + 1), (4j + 1, 4i + 1).
PIKE_DOWNSAMPLE_FIXED(DownsampleQuarter_c)
PIKE_DOWNSAMPLE_FIXED(DownsampleQuarter_sse)
PIKE_DOWNSAMPLE_FIXED(DownsampleQuarter_ssse3)
PIKE_DOWNSAMPLE_FIXED(DownsampleQuarter_sse41)
// The half formula on samples (3j, 3i), (3j + 1, 3i), (3j, 3i + 1), (3j + 1, 3i + 1).
PIKE_DOWNSAMPLE_FIXED(DownsampleThird_c)
PIKE_DOWNSAMPLE_FIXED(DownsampleThird_ssse3)
PIKE_DOWNSAMPLE_FIXED(DownsampleThird_sse41)
// Bilinear resampling in fixed point; the last row and column take the nearest samples.
PIKE_RESAMPLE(ResampleBilinearLuma_c)
PIKE_RESAMPLE(ResampleBilinearChroma_c)
// Vector members: one sample per step (SSE2), eight (SSSE3, SSE4.1, AVX2); the same samples as
// the portable members.
PIKE_RESAMPLE(ResampleBilinearLuma_sse2)
PIKE_RESAMPLE(ResampleBilinearChroma_sse2)
PIKE_RESAMPLE(ResampleBilinearLuma_ssse3)
PIKE_RESAMPLE(ResampleBilinearChroma_sse41)
PIKE_RESAMPLE(ResampleBilinearLuma_avx2)
PIKE_RESAMPLE(ResampleBilinearChroma_avx2)

#undef PIKE_DOWNSAMPLE_FIXED
#undef PIKE_RESAMPLE

class CDownsampling : public IStrategy {
 public:
  explicit CDownsampling(uint32_t cpu_flags);
  ~CDownsampling() override;
  // 0; -2 when a plane of either picture is missing (nothing written).
  VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* dst) override;

  // Scales with the one-step path only (tests).
  void DropBuffersForTest();
  // Whether the work buffers of the halving steps exist (tests).
  bool HasBuffersForTest() const { return m_pBuffers[0] != nullptr; }
  // The installed general kernels (tests).
  PResampleFunc ResampleLumaForTest() const { return m_pfResampleLuma; }
  PResampleFunc ResampleChromaForTest() const { return m_pfResampleChroma; }

 private:
  struct Planes {
    uint8_t* pixel[3];
    int32_t stride[3];
  };
  void HalfStep(const Planes& from, int32_t width, int32_t height, const Planes& to) const;
  void Resample(const Planes& from, int32_t sw, int32_t sh, const Planes& to, int32_t dw,
                int32_t dh) const;
  // Makes the work buffers once; false when they could not be made (then never again).
  bool EnsureBuffers();
  void FreeBuffers();

  PDownsampleFixedFunc m_pfHalfW32 = nullptr;
  PDownsampleFixedFunc m_pfHalfW16 = nullptr;
  PDownsampleFixedFunc m_pfThird = nullptr;
  PDownsampleFixedFunc m_pfQuarter = nullptr;
  PResampleFunc m_pfResampleLuma = nullptr;
  PResampleFunc m_pfResampleChroma = nullptr;
  // Luma, chroma, chroma of set A, then of set B: 6 MB, so made only when a scale first
  // takes halving steps (most encoders never do).
  uint8_t* m_pBuffers[6] = {};
  bool m_bBuffersMissing = false;
};

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_DOWNSAMPLING_H_
